# A whole class (devcloud, a teacher, two students and a staff member, each a process of its own) against
# the same processes idle in empty channels and against a reference per member that does the same drawing
# (bench_class_reference_tool): CPU and memory per process. The members are the class test's launcher.
include(${PROJECT_SOURCE_DIR}/tests/e2e/class/classclient.cmake)
find_package(Qt5 5.15 REQUIRED COMPONENTS Quick WebEngineWidgets)
# The reference: bare views on the media library's frame path (which it keeps hidden, so its objects are
# linked) and a bare web view; built from the few program sources it needs rather than whole libraries.
add_executable(bench_class_reference_tool bench_class_reference.cpp
    ${PROJECT_SOURCE_DIR}/core/view/classroom/KLClassRoomLayout.cpp
    ${PROJECT_SOURCE_DIR}/core/utils/KLUnzipThread.cpp
    ${PROJECT_SOURCE_DIR}/core/utils/KLDeployConfig.cpp
    ${PROJECT_SOURCE_DIR}/core/view/courseware/KLPageCompositing.cpp)
target_include_directories(bench_class_reference_tool PRIVATE ${CMAKE_CURRENT_LIST_DIR}/common ${PROJECT_SOURCE_DIR}/tests/support
    ${PROJECT_SOURCE_DIR}/core/view/classroom ${PROJECT_SOURCE_DIR}/core/utils ${PROJECT_SOURCE_DIR}/core/view/courseware)
target_link_libraries(bench_class_reference_tool PRIVATE StageLinkObjects Platform::Rtc QuaZip::QuaZip named_files
    Qt5::WebEngineWidgets Qt5::Quick Qt5::Widgets Qt5::Network)
tolvane_target_defaults(bench_class_reference_tool)
add_dependencies(bench_class_reference_tool tolvane_html)

tolvane_add_bench(bench_class bench_class.cpp)
target_link_libraries(bench_class PRIVATE Qt5::Core)
target_compile_definitions(bench_class PRIVATE
    TOLVANE_DEVCLOUD_EXE="$<TARGET_FILE:tolvane-devcloud>"
    TOLVANE_CLASSCLIENT_EXE="$<TARGET_FILE:e2e_classclient>"
    TOLVANE_CLASS_REFERENCE_EXE="$<TARGET_FILE:bench_class_reference_tool>")
add_dependencies(bench_class tolvane-devcloud e2e_classclient bench_class_reference_tool)

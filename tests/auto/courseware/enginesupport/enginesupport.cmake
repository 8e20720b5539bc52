# What the suites running the real web engine share (see EngineSuite.h and SamplePackage.h).
include_guard(GLOBAL)
find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets WebEngineWidgets)

# Both compiled once for every suite that uses them.
tolvane_add_test_objects(courseware_enginesuite
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineSuite.h ${CMAKE_CURRENT_LIST_DIR}/EngineSuite.cpp
    LIBS Qt5::Test Qt5::Widgets Qt5::WebEngineWidgets)
target_include_directories(courseware_enginesuite PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(courseware_enginesuite PRIVATE TOLVANE_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
tolvane_add_test_objects(courseware_samplepackage
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SamplePackage.h ${CMAKE_CURRENT_LIST_DIR}/SamplePackage.cpp
    LIBS Qt5::Core QuaZip::QuaZip)

# The shared main, process set-up and waits; screenshots go to the build's screenshot folder.
function(tolvane_use_engine_suite name)
    set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    target_link_libraries(${name} PRIVATE courseware_enginesuite)
    target_include_directories(${name} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(${name} PRIVATE Qt5::Widgets Qt5::WebEngineWidgets)
    target_compile_definitions(${name} PRIVATE TOLVANE_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
endfunction()

# A sample package of devcloud with the program's presentation runtime copied over it. QuaZip::QuaZip is
# found once, by the program's file services.
function(tolvane_use_sample_package name)
    set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    target_include_directories(${name} PRIVATE ${dir})
    target_link_libraries(${name} PRIVATE courseware_samplepackage QuaZip::QuaZip)
    # The runtime is the program's html folder, built beside the suite.
    add_dependencies(${name} tolvane_html)
endfunction()

# The class member launcher: one member of a class in a process of its own (classclient.cpp). Included
# by the class test and by bench_class, which is built without the tests too.
if(NOT TARGET e2e_classclient)
    find_package(Qt5 5.15 REQUIRED COMPONENTS Core Widgets WebEngineWidgets Test)
    add_executable(e2e_classclient ${CMAKE_CURRENT_LIST_DIR}/classclient.cpp)
    target_link_libraries(e2e_classclient PRIVATE tolvane_classwindow tolvane_classroom tolvane_courseware
        tolvane_core StageLink Platform::QtAV Platform::ScreenRec Qt5::Widgets Qt5::WebEngineWidgets Qt5::Test)
    target_include_directories(e2e_classclient PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    tolvane_target_defaults(e2e_classclient)
    # The pages run the presentation runtime from the program's html folder, built beside the clients.
    add_dependencies(e2e_classclient tolvane_html)
endif()

# The presentation runtime (core/html) playing devcloud's sample packages under the real web engine,
# with the program's overlay model reading their descriptions.
# QuaZip::QuaZip is found once, by the program's file services.
find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel)
tolvane_add_test(tst_presentationruntime LABEL courseware DISPLAY TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_presentationruntime.cpp
    LIBS devcloud_school tolvane_courseware QuaZip::QuaZip Qt5::Widgets Qt5::WebEngineWidgets Qt5::WebChannel)
# The suite plays the runtime from the program's html folder, built beside it.
add_dependencies(tst_presentationruntime tolvane_html)
target_compile_definitions(tst_presentationruntime PRIVATE
    TOLVANE_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")

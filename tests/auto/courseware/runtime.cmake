# The presentation runtime (core/html) playing devcloud's sample packages under the real web engine,
# with the program's overlay model reading their descriptions.
include(${CMAKE_CURRENT_LIST_DIR}/enginesupport/enginesupport.cmake)
find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel)
tolvane_add_test(tst_presentationruntime LABEL courseware DISPLAY TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_presentationruntime.cpp
    LIBS devcloud_school tolvane_courseware Qt5::Widgets Qt5::WebEngineWidgets Qt5::WebChannel)
tolvane_use_engine_suite(tst_presentationruntime)
tolvane_use_sample_package(tst_presentationruntime)

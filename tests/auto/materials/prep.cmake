# Suites: prep. The material manager on fake steps; preparation end to end against devcloud's school
# services in this process; the audio conversion with a fake ffmpeg and with the system's.
add_library(materials_prep_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/FakeMaterialSteps.h
    ${CMAKE_CURRENT_LIST_DIR}/support/FakeMaterialSteps.cpp)
target_include_directories(materials_prep_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(materials_prep_support PUBLIC tolvane_materials tolvane_courseware)
set_target_properties(materials_prep_support PROPERTIES AUTOMOC ON)
tolvane_target_defaults(materials_prep_support)

tolvane_add_test(tst_klmaterialmanager LABEL materials
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klmaterialmanager.cpp
    LIBS materials_prep_support tolvane_materials)

# More than 100 s beside other suites on a loaded machine: it runs the system's ffmpeg, and the media
# judge on crafted videos that cost it its limits.
tolvane_add_test(tst_klmaterialtrans LABEL materials TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klmaterialtrans.cpp
    LIBS tolvane_materials tolvane_courseware)
target_compile_definitions(tst_klmaterialtrans PRIVATE FAKE_FFMPEG="${CMAKE_CURRENT_LIST_DIR}/support/fake-ffmpeg.sh")

tolvane_add_test(tst_packagepreparation LABEL materials TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_packagepreparation.cpp
    LIBS shell_devcloud tolvane_materials tolvane_courseware)
target_compile_definitions(tst_packagepreparation PRIVATE FAKE_FFMPEG="${CMAKE_CURRENT_LIST_DIR}/support/fake-ffmpeg.sh")
target_include_directories(tst_packagepreparation PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
# The player files copied over every package come from the "html" folder beside the executables.
add_dependencies(tst_packagepreparation tolvane_html)

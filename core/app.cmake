# The program: the application object, the login window, the images and the translation catalogues
# (tolvane_shell, an object library so the suites link exactly what the program runs, resources
# included), and the executable `tolvane` with its entry point.
find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets WebEngineWidgets LinguistTools)
find_package(Qt5Keychain REQUIRED)

add_library(tolvane_shell OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/KLApp.h
    ${CMAKE_CURRENT_LIST_DIR}/KLApp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resources/resources.qrc)
target_include_directories(tolvane_shell PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_shell PUBLIC tolvane_core FacadeKit Qt5::Widgets PRIVATE qt5keychain named_files)
tolvane_target_defaults(tolvane_shell)
include(${CMAKE_CURRENT_LIST_DIR}/view/main/main.cmake)

# The catalogues are compiled from the .ts files and built into the program as ":/language_EN.qm" and
# ":/language_CN.qm".
set(tolvane_ts
    ${CMAKE_CURRENT_LIST_DIR}/translations/language_EN.ts
    ${CMAKE_CURRENT_LIST_DIR}/translations/language_CN.ts)
set_source_files_properties(${tolvane_ts} PROPERTIES OUTPUT_LOCATION ${CMAKE_CURRENT_BINARY_DIR}/translations)
qt5_add_translation(tolvane_qm ${tolvane_ts})
set(tolvane_translations_qrc ${CMAKE_CURRENT_BINARY_DIR}/translations/translations.qrc)
file(WRITE ${tolvane_translations_qrc}.in [=[<!DOCTYPE RCC>
<RCC version="1.0">
    <qresource prefix="/">
        <file>language_EN.qm</file>
        <file>language_CN.qm</file>
    </qresource>
</RCC>
]=])
configure_file(${tolvane_translations_qrc}.in ${tolvane_translations_qrc} COPYONLY)
qt5_add_resources(tolvane_translations_src ${tolvane_translations_qrc} OPTIONS ${CMAKE_AUTORCC_OPTIONS})
target_sources(tolvane_shell PRIVATE ${tolvane_ts} ${tolvane_qm} ${tolvane_translations_src})

add_executable(tolvane ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tolvane PRIVATE tolvane_shell tolvane_classroom Qt5::WebEngineWidgets media_limits)
tolvane_target_defaults(tolvane)

# The login window's icon is looked up as "Tolvane.ico" in the working directory, which start-up makes
# the executable's folder.
add_custom_command(TARGET tolvane POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_LIST_DIR}/resources/Tolvane.ico
            $<TARGET_FILE_DIR:tolvane>/Tolvane.ico
    VERBATIM)

include(${CMAKE_CURRENT_LIST_DIR}/html/html.cmake)
add_dependencies(tolvane tolvane_html)

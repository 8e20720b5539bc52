# The materials and recordings window that hosts both tabs. An object library of its own, linked into the
# program here; a target that links it needs the recordings, materials and courseware objects too (object
# libraries hand their objects only to the targets that link them directly).
add_library(tolvane_materialswindow OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialMode.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialWidget.ui)
target_include_directories(tolvane_materialswindow PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_materialswindow PUBLIC tolvane_records tolvane_materials tolvane_core Qt5::Widgets)
tolvane_target_defaults(tolvane_materialswindow)

target_link_libraries(tolvane PRIVATE tolvane_materialswindow tolvane_records tolvane_materials tolvane_courseware)

# The materials tab: its rows and the cache deletion dialog.
target_sources(tolvane_materials PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewareInfo.h
    ${CMAKE_CURRENT_LIST_DIR}/KLDownNodes.h
    ${CMAKE_CURRENT_LIST_DIR}/KLDownNodes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialRowTexts.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialRowTexts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialItemProgress.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialItemProgress.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialItem.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialItem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialItem.ui
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialDelegate.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialDelegate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLFileDeleteWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/KLFileDeleteWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLFileDeleteWidget.ui
    ${CMAKE_CURRENT_LIST_DIR}/../../resources/materials.qrc)
# The rows and the dialog are widgets; the window's form (ui_KLMaterialWidget.h) is generated here too,
# from the form beside these files, for the tab that fills it.
target_link_libraries(tolvane_materials PUBLIC Qt5::Widgets)

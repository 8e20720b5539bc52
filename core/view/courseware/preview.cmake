# The courseware preview dialogs (outside the class) and the images of their title bar.
target_sources(tolvane_courseware PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialPreviewView.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialPreviewView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialPreviewView.ui
    ${CMAKE_CURRENT_LIST_DIR}/KLLessPreviewWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/KLLessPreviewWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLLessPreviewWidget.ui
    ${CMAKE_CURRENT_LIST_DIR}/../../resources/preview.qrc)

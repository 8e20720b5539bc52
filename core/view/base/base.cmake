# Dialog and widget bases, the message box and the tooltip view.
target_sources(tolvane_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLCommonDialog.h
    ${CMAKE_CURRENT_LIST_DIR}/KLCommonDialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLCommonWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/KLCommonWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLNetworkImagerViewer.h
    ${CMAKE_CURRENT_LIST_DIR}/KLNetworkImagerViewer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLToolTipView.h
    ${CMAKE_CURRENT_LIST_DIR}/KLToolTipView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLToolTipView.ui
    ${CMAKE_CURRENT_LIST_DIR}/KLMessageBox.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMessageBox.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMessageBox.ui)

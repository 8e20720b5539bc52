# The participant tile with its form, the award animation and its picture.
target_sources(tolvane_classroom PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoItem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoContent.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoContent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoContent.ui
    ${CMAKE_CURRENT_LIST_DIR}/KLTileOverlay.h
    ${CMAKE_CURRENT_LIST_DIR}/KLTileOverlay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLPrizeWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPrizeWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../resources/reward.qrc)

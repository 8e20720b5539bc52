# The connection banner laid over the courseware pane while the live class is cut off.
target_sources(tolvane_courseware PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLNetworkDisconnectView.h
    ${CMAKE_CURRENT_LIST_DIR}/KLNetworkDisconnectView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLNetworkDisconnectView.ui)

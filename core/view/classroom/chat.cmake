# The chat window: its form, list model, delegate and line record.
target_sources(tolvane_classroom PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLChatInfo.h
    ${CMAKE_CURRENT_LIST_DIR}/KLChatInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLChatModel.h
    ${CMAKE_CURRENT_LIST_DIR}/KLChatModel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLChatDelegate.h
    ${CMAKE_CURRENT_LIST_DIR}/KLChatDelegate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLChatView.h
    ${CMAKE_CURRENT_LIST_DIR}/KLChatView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLChatView.ui)

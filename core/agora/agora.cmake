# The live-class control: the media and signalling sides over libStageLink and libChatLink, the
# classroom message envelope and its duplicate filter, and the handler registry.
target_sources(tolvane_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLiveUserInfo.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLiveDeviceType.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLiveDevice.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraEnvelope.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraEnvelope.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLogText.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLogText.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraDuplicateFilter.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraDuplicateFilter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMessageFields.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMessageFields.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraSenderBudget.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraSenderBudget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraTrafficLog.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraTrafficLog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLClassControlPolicy.h
    ${CMAKE_CURRENT_LIST_DIR}/KLClassControlPolicy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLSwitchOrder.h
    ${CMAKE_CURRENT_LIST_DIR}/KLSwitchOrder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLiveMessageHandler.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLiveMessageHandler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLiveNotify.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLiveNotify.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraVideoManager.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraVideoManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraMessageManager.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraMessageManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLiveManager.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAgoraLiveManager.cpp)
target_include_directories(tolvane_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_core PUBLIC StageLink ChatLink)

# Login and room state, settings and data folders, deployment configuration, platform permissions.
target_sources(tolvane_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLAppUserInfo.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAppRoomInfo.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAppVersionInfo.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAppConfig.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAppConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLConfig.h
    ${CMAKE_CURRENT_LIST_DIR}/KLConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLDeployConfig.h
    ${CMAKE_CURRENT_LIST_DIR}/KLDeployConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMacHelper.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMacHelper.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMacHelperBackend.h)

# The permission back end of the platform (macOS would bring its own AppKit/AVFoundation file).
if(NOT APPLE)
    target_sources(tolvane_core PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/KLMacHelperLinux.h
        ${CMAKE_CURRENT_LIST_DIR}/KLMacHelperLinux.cpp)
endif()

# Login window, password reset pages, the remembered-password store and the link opener.
target_sources(tolvane_shell PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLLoginViewMode.h
    ${CMAKE_CURRENT_LIST_DIR}/KLLoginWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/KLLoginWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLLoginWidget.ui
    ${CMAKE_CURRENT_LIST_DIR}/KLPasswordStore.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPasswordStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLKeychainPasswordStore.h
    ${CMAKE_CURRENT_LIST_DIR}/KLKeychainPasswordStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLExternalLink.h
    ${CMAKE_CURRENT_LIST_DIR}/KLExternalLink.cpp)
target_include_directories(tolvane_shell PUBLIC ${CMAKE_CURRENT_LIST_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/profile.cmake)

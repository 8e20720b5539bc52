# The school API client: requests, endpoint catalogue and resumable downloads.
target_sources(tolvane_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLHttpManager.h
    ${CMAKE_CURRENT_LIST_DIR}/KLHttpManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLHttpRequest.h
    ${CMAKE_CURRENT_LIST_DIR}/KLHttpRequest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLHttpFileRequest.h
    ${CMAKE_CURRENT_LIST_DIR}/KLHttpFileRequest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLHttpApi.h
    ${CMAKE_CURRENT_LIST_DIR}/KLHttpApi.cpp)

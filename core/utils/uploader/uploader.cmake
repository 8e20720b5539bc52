# The cloud-storage upload front and its workers (object storage through our storage client library,
# Upyun over a kept connection of its own), and the resumable Upyun upload thread.
target_sources(tolvane_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/OssSignalObject.h
    ${CMAKE_CURRENT_LIST_DIR}/OssAliUploader.h
    ${CMAKE_CURRENT_LIST_DIR}/OssAliUploader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OssClientSlot.h
    ${CMAKE_CURRENT_LIST_DIR}/OssClientSlot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OssContentCheck.h
    ${CMAKE_CURRENT_LIST_DIR}/OssContentCheck.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OssSigleObjectUploader.h
    ${CMAKE_CURRENT_LIST_DIR}/OssSigleObjectUploader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OssMutipartUploader.h
    ${CMAKE_CURRENT_LIST_DIR}/OssMutipartUploader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OssAppendUploader.h
    ${CMAKE_CURRENT_LIST_DIR}/OssAppendUploader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpyunAuth.h
    ${CMAKE_CURRENT_LIST_DIR}/UpyunAuth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpyunConnection.h
    ${CMAKE_CURRENT_LIST_DIR}/UpyunConnection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpyunMutipartUploader.h
    ${CMAKE_CURRENT_LIST_DIR}/UpyunMutipartUploader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpyunUploader.h
    ${CMAKE_CURRENT_LIST_DIR}/UpyunUploader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UploadThread.h
    ${CMAKE_CURRENT_LIST_DIR}/UploadThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OssUploadThread.h
    ${CMAKE_CURRENT_LIST_DIR}/OssUploadThread.cpp)
target_include_directories(tolvane_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The storage SDK stand-in, linked as the vendor's library would be; none of its headers is in ours.
target_link_libraries(tolvane_core PRIVATE Platform::Oss)

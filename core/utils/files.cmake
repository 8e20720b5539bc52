# Logging, log upload, the file worker threads and the connections' send mode.
find_package(spdlog REQUIRED)
find_package(QuaZip-Qt5 REQUIRED)

target_sources(tolvane_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLDirDeleteThread.h
    ${CMAKE_CURRENT_LIST_DIR}/KLDirDeleteThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMountBoundDelete.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMountBoundDelete.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLUniqueFd.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWriterLock.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWriterLock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordingFile.h
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordingFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LowDelaySockets.h
    ${CMAKE_CURRENT_LIST_DIR}/LowDelaySockets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLUnzipThread.h
    ${CMAKE_CURRENT_LIST_DIR}/KLUnzipThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLUploadWorker.h
    ${CMAKE_CURRENT_LIST_DIR}/KLLogUploader.h
    ${CMAKE_CURRENT_LIST_DIR}/KLLogUploader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLLogFileSink.h
    ${CMAKE_CURRENT_LIST_DIR}/KLLogFileSink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLLogger.h
    ${CMAKE_CURRENT_LIST_DIR}/KLLogger.cpp)

target_link_libraries(tolvane_core PRIVATE spdlog::spdlog QuaZip::QuaZip named_files)
# Every log line names its function and line, in release builds too.
target_compile_definitions(tolvane_core PUBLIC QT_MESSAGELOGCONTEXT)

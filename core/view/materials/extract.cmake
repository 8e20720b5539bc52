# In-process audio extraction to MP3, and the queue that extracts with the ffmpeg tool. Nothing in the
# running program starts them, so the executable does not link them; the suites and the benchmark do.
find_package(Qt5 5.15 REQUIRED COMPONENTS Core)
find_package(PkgConfig REQUIRED)
pkg_check_modules(EXTRACT_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)

add_library(tolvane_extract OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/KLAudioMuxer.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAudioMuxer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAudioTransThread.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAudioTransThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAudioTransManager.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAudioTransManager.cpp)
target_include_directories(tolvane_extract PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_extract PUBLIC Qt5::Core PRIVATE PkgConfig::EXTRACT_FFMPEG tolvane_mediainput)
tolvane_target_defaults(tolvane_extract)

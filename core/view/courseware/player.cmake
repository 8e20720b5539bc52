# The local media player: demuxing, decoding, output and clock, and the overlay that plays on it. Nothing
# in the running program starts it, so the executable does not link it; the suites and the benchmark do.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLAYER_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale libswresample)
pkg_check_modules(PLAYER_OPENAL REQUIRED IMPORTED_TARGET openal)

add_library(tolvane_player OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/KLSyncQueue.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPauseSwitch.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoFrame.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoFrame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAudioFrame.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAudioFrame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLPcmFactory.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPcmFactory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoDemuxer.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoDemuxer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLAudioRender.h
    ${CMAKE_CURRENT_LIST_DIR}/KLAudioRender.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoRenderThread.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoRenderThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoRender.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoRender.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoPlayer.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoPlayer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLWebVideoItemAL.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWebVideoItemAL.cpp)
target_include_directories(tolvane_player PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The headers name FFmpeg's sample formats and OpenAL's types from the system's include folder; callers
# need no more of either than the link.
target_link_libraries(tolvane_player PUBLIC tolvane_courseware Qt5::Widgets
    PRIVATE PkgConfig::PLAYER_FFMPEG PkgConfig::PLAYER_OPENAL tolvane_mediainput)
tolvane_target_defaults(tolvane_player)

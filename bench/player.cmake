# The local player's decoding and the in-process audio extraction against the ffmpeg command. Our side
# runs as a process of its own, built from the player's and the extraction's sources alone, timed like
# the command it is compared with.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_PLAYER_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale
    libswresample)
add_executable(bench_player_tool bench_player.cpp
    ${PROJECT_SOURCE_DIR}/core/view/courseware/KLVideoDemuxer.cpp
    ${PROJECT_SOURCE_DIR}/core/view/courseware/KLPcmFactory.cpp
    ${PROJECT_SOURCE_DIR}/core/view/courseware/KLVideoFrame.cpp
    ${PROJECT_SOURCE_DIR}/core/view/courseware/KLAudioFrame.cpp
    ${PROJECT_SOURCE_DIR}/core/view/materials/KLAudioMuxer.cpp)
target_compile_definitions(bench_player_tool PRIVATE TOLVANE_PLAYER_TOOL)
target_include_directories(bench_player_tool PRIVATE ${PROJECT_SOURCE_DIR}/core/view/courseware
    ${PROJECT_SOURCE_DIR}/core/view/materials)
target_link_libraries(bench_player_tool PRIVATE tolvane_mediainput PkgConfig::BENCH_PLAYER_FFMPEG Qt5::Gui Qt5::Core)
tolvane_target_defaults(bench_player_tool)
tolvane_add_bench(bench_player bench_player.cpp)
target_link_libraries(bench_player PRIVATE Qt5::Core)
target_compile_definitions(bench_player PRIVATE TOLVANE_PLAYER_TOOL_PATH="$<TARGET_FILE:bench_player_tool>")
add_dependencies(bench_player bench_player_tool)

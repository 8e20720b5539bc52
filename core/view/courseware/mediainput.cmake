# The one way package media are opened, shared by the poster capture, the local player and the audio
# extraction and conversion, and the check a page medium passes before a player or mixer of its own gets
# it. A static library, so every program that links any of them gets it once. The limits themselves are
# platform/medialimits', shared with the media engine stand-in's audio mixing.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MEDIAINPUT_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavutil)

add_library(tolvane_mediainput STATIC
    ${CMAKE_CURRENT_LIST_DIR}/KLMediaInput.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMediaInput.cpp)
target_include_directories(tolvane_mediainput PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The descriptor owner shared with the folder deletion.
target_include_directories(tolvane_mediainput PRIVATE ${PROJECT_SOURCE_DIR}/core/utils)
target_link_libraries(tolvane_mediainput PUBLIC Qt5::Core PRIVATE PkgConfig::MEDIAINPUT_FFMPEG media_limits named_files)
tolvane_target_defaults(tolvane_mediainput)

# Recordings left behind by a recorder, recovered by the Video page, against a bare FFmpeg-open and
# rename loop over the same files.
tolvane_add_bench(bench_recordings bench_recordings.cpp)
set_property(TARGET bench_recordings PROPERTY AUTOUIC_SEARCH_PATHS ${PROJECT_SOURCE_DIR}/core/view/materials)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_RECORDINGS_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavutil)
target_link_libraries(bench_recordings PRIVATE tolvane_records tolvane_materials tolvane_courseware
    PkgConfig::BENCH_RECORDINGS_FFMPEG Qt5::Widgets)

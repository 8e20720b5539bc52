# Package preparation and the rows' progress: courseware packages through the material manager against
# devcloud's school services in this process, compared with curl + unzip + ffmpeg, and the main thread's
# cost of 100 rows following a download. The school is started by the suites' own helper, compiled in
# here so the benchmark builds without the suites.
tolvane_add_bench(bench_materials bench_materials.cpp
    ${PROJECT_SOURCE_DIR}/tests/auto/shell/DevcloudSchool.h
    ${PROJECT_SOURCE_DIR}/tests/auto/shell/DevcloudSchool.cpp)
target_include_directories(bench_materials PRIVATE ${PROJECT_SOURCE_DIR}/tests/auto/shell)
target_link_libraries(bench_materials PRIVATE devcloud_school devcloud_live tolvane_materials tolvane_courseware
    Platform::QtAV Qt5::Widgets Qt5::Network)
# The player files copied over every package come from the "html" folder beside the executables.
add_dependencies(bench_materials tolvane_html)

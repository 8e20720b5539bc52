# Package preparation and the rows' progress: courseware packages through the material manager against
# devcloud's school services in this process, compared with curl + unzip + ffmpeg, and the main thread's
# cost of 100 rows following a download.
if(TARGET shell_devcloud)
    tolvane_add_bench(bench_materials bench_materials.cpp)
    target_link_libraries(bench_materials PRIVATE shell_devcloud tolvane_materials tolvane_courseware Platform::QtAV
        Qt5::Widgets Qt5::Network)
    # The player files copied over every package come from the "html" folder beside the executables.
    add_dependencies(bench_materials tolvane_html)
endif()

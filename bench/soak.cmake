# devcloud's live service under four classes of thirteen members for ten minutes (--duration=SECONDS for a
# shorter run), against a bare QtWebSockets relay: memory and CPU of either server process.
tolvane_add_bench(bench_soak bench_soak.cpp)
target_link_libraries(bench_soak PRIVATE devcloud_live liveproto Qt5::Core Qt5::WebSockets)
target_compile_definitions(bench_soak PRIVATE TOLVANE_DEVCLOUD_EXE="$<TARGET_FILE:tolvane-devcloud>")
add_dependencies(bench_soak tolvane-devcloud)

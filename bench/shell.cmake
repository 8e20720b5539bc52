# Region list parsing.
tolvane_add_bench(bench_shell bench_shell.cpp)
target_link_libraries(bench_shell PRIVATE tolvane_profile tolvane_shell Qt5::Core)

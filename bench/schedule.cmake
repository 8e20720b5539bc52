# Staff course list and lesson rows.
tolvane_add_bench(bench_schedule bench_schedule.cpp)
target_link_libraries(bench_schedule PRIVATE tolvane_schedule tolvane_profile tolvane_shell Qt5::Widgets)

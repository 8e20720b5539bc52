# A whole class (devcloud and three members, each a process of its own) for 30 s against the same
# processes idle in empty channels: CPU and peak memory per process. The members are the class test's
# launcher.
include(${PROJECT_SOURCE_DIR}/tests/e2e/class/classclient.cmake)
tolvane_add_bench(bench_class bench_class.cpp)
target_link_libraries(bench_class PRIVATE Qt5::Core)
target_compile_definitions(bench_class PRIVATE
    TOLVANE_DEVCLOUD_EXE="$<TARGET_FILE:tolvane-devcloud>"
    TOLVANE_CLASSCLIENT_EXE="$<TARGET_FILE:e2e_classclient>")
add_dependencies(bench_class tolvane-devcloud e2e_classclient)

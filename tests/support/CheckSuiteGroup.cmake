# Checks a suite group's program (cmake/TolvaneSuiteGroups.cmake) and the small programs of its suites:
#   cmake -DGROUP=<group program> -DSUITES=<suite program,...> -P CheckSuiteGroup.cmake
# Started under a name of none of its suites, the group's program runs none of them: it says so, names
# exactly its suites and ends with 2. Its first two suites, each started by its own name, run test classes
# of their own: not the same one, as when the program ran one suite for every name.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" suites "${SUITES}")
set(names "")
foreach(suite IN LISTS suites)
    get_filename_component(name "${suite}" NAME)
    list(APPEND names ${name})
endforeach()
list(SORT names)

execute_process(COMMAND "${GROUP}" RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
if(NOT result EQUAL 2)
    message(FATAL_ERROR "${GROUP} under its own name ended with ${result}, not 2:\n${out}${err}")
endif()
if(NOT err MATCHES "no suite of this name")
    message(FATAL_ERROR "${GROUP} under its own name did not say that it has no such suite:\n${err}")
endif()
string(REGEX MATCHALL "\n  [^\n]+" listed "${err}")
string(REGEX REPLACE "\n  " "" listed "${listed}")
list(SORT listed)
if(NOT listed STREQUAL names)
    message(FATAL_ERROR "${GROUP} lists the suites \"${listed}\", not \"${names}\"")
endif()

set(seen "")
list(SUBLIST suites 0 2 firsts)
foreach(suite IN LISTS firsts)
    # A test function by a name no suite has: Qt Test names the suite's test class and ends, running none.
    execute_process(COMMAND "${suite}" tolvane_no_such_test_function RESULT_VARIABLE result OUTPUT_VARIABLE out
                    ERROR_VARIABLE err TIMEOUT 300)
    if(NOT out MATCHES "Start testing of ([A-Za-z0-9_:]+) ")
        message(FATAL_ERROR "${suite} did not name its test class (it ended with ${result}):\n${out}${err}")
    endif()
    set(class ${CMAKE_MATCH_1})
    if(class IN_LIST seen)
        message(FATAL_ERROR "${suite} ran ${class}, as another suite of its group did")
    endif()
    list(APPEND seen ${class})
endforeach()

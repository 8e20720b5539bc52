# Checks a suite group's program (cmake/TolvaneSuiteGroups.cmake) and the small programs of its suites:
#   cmake -DGROUP=<group program> -DSUITES=<suite program,...> -P CheckSuiteGroup.cmake
# Started under a name of none of its suites, the group's program runs none of them: it says so, names
# exactly its suites and ends with 2. Its first two suites, each started by its own name, list test
# functions of their own: not the same list, as when the program ran one suite for every name.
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
    execute_process(COMMAND "${suite}" -functions RESULT_VARIABLE result OUTPUT_VARIABLE functions
                    ERROR_VARIABLE err TIMEOUT 300)
    if(NOT result EQUAL 0 OR functions STREQUAL "")
        message(FATAL_ERROR "${suite} -functions ended with ${result} and listed \"${functions}\":\n${err}")
    endif()
    string(SHA1 digest "${functions}")
    if(digest IN_LIST seen)
        message(FATAL_ERROR "${suite} lists the same test functions as another suite of its group:\n${functions}")
    endif()
    list(APPEND seen ${digest})
endforeach()

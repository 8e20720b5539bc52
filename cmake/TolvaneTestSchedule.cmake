# The order in which CTest starts the suites. It starts those with the highest COST first, and takes
# the cost from the times of the last run in the same build folder; a fresh folder has none, so
# without these figures a long suite could start last and hold the run on one core at its end.
# Seconds each took in the sanitizer build, all suites run four at a time on two cores; only the
# order matters. Listed are the suites that mostly wait on a recorder and the suites that take turns
# (below), whose chain is the longest; the suites that keep a core busy in their own process are left
# in the order they are declared, among short ones: started all at once at the front, four of them
# on two cores ran past their two-minute limits.
#
# tolvane_test_cost(<suite> <seconds> [PROGRAMS])
#   PROGRAMS: the suite starts the program or several web-engine clients of its own. Two such suites at
#   once on two cores starve each other's windows past their waits, so they take turns (one lock),
#   while the other slots go on with the rest. (A suite that asked ctest for several slots instead would
#   wait until that many were free at once, which with short suites starting in between is the end.)
macro(tolvane_test_cost name seconds)
    set(TOLVANE_TEST_COST_${name} ${seconds})
    if("${ARGN}" STREQUAL "PROGRAMS")
        set(TOLVANE_TEST_PROGRAMS_${name} ON)
    endif()
endmacro()

tolvane_test_cost(tst_screenrecrecording 290)
tolvane_test_cost(tst_klrecordingprogramend 100)
tolvane_test_cost(tst_klvideorecordwhilerecording 120)
tolvane_test_cost(tst_e2eschedule 149 PROGRAMS)
tolvane_test_cost(tst_tolvaneprocess 110 PROGRAMS)
tolvane_test_cost(tst_classe2e 106 PROGRAMS)
tolvane_test_cost(tst_klappstartup 95 PROGRAMS)
tolvane_test_cost(tst_coursewaree2e 55 PROGRAMS)
tolvane_test_cost(tst_e2elogin 40 PROGRAMS)
tolvane_test_cost(tst_displayloss 160 PROGRAMS)
tolvane_test_cost(tst_klloguploader 100)
# Waits on shell runs and devcloud starts, with little of a core: early, beside the others.
tolvane_test_cost(tst_runscripts 120)
tolvane_test_cost(tst_livenonreaders 35)

# Called by tolvane_add_test for each suite.
function(tolvane_schedule_test name)
    if(DEFINED TOLVANE_TEST_COST_${name})
        set_tests_properties(${name} PROPERTIES COST ${TOLVANE_TEST_COST_${name}})
    endif()
    if(TOLVANE_TEST_PROGRAMS_${name})
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK tolvane_program_clients)
    endif()
endfunction()

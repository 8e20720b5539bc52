# The order in which CTest starts the suites. It starts those with the highest COST first, and takes
# the cost from the times of the last run in the same build folder; a fresh folder has none, so
# without these figures a long suite could start last and hold the run on one core at its end.
#
# tolvane_test_cost(<suite> <seconds> [<slots>])
#   <seconds>: its time in the sanitizer build, roughly; only the order matters.
#   <slots>: how many of ctest's -j slots it takes: suites that start devcloud and several clients
#            of their own keep more than one core busy.
macro(tolvane_test_cost name seconds)
    set(TOLVANE_TEST_COST_${name} ${seconds})
    if(${ARGC} GREATER 2)
        set(TOLVANE_TEST_SLOTS_${name} ${ARGV2})
    endif()
endmacro()

tolvane_test_cost(tst_screenrecrecording 122)
tolvane_test_cost(tst_e2eschedule 105 2)
tolvane_test_cost(tst_classe2e 97 3)
tolvane_test_cost(tst_coursewaree2e 56 2)
tolvane_test_cost(tst_storageoss 54)
tolvane_test_cost(tst_coursewarepackages 51)
tolvane_test_cost(tst_qtavframecapture 39)
tolvane_test_cost(tst_e2elogin 33)

# Called by tolvane_add_test for each suite.
function(tolvane_schedule_test name)
    if(DEFINED TOLVANE_TEST_COST_${name})
        set_tests_properties(${name} PROPERTIES COST ${TOLVANE_TEST_COST_${name}})
    endif()
    if(DEFINED TOLVANE_TEST_SLOTS_${name})
        set_tests_properties(${name} PROPERTIES PROCESSORS ${TOLVANE_TEST_SLOTS_${name}})
    endif()
endfunction()

# Suites of the classroom window.
tolvane_add_test(tst_klclassroomlayout LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klclassroomlayout.cpp
    LIBS tolvane_classwindow tolvane_courseware tolvane_classroom)
tolvane_add_test(tst_klclassroomhelplink LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klclassroomhelplink.cpp
    LIBS tolvane_classwindow tolvane_courseware tolvane_classroom)

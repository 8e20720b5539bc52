# Suites of the device dialog and of what the classroom's forms take from the system (fonts).
tolvane_add_test(tst_klvideosetting LABEL classroom SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideosetting.cpp
    LIBS tolvane_classroom agora_testsupport Qt5::Widgets)
tolvane_add_test(tst_classroomassets LABEL classroom SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_classroomassets.cpp
    LIBS tolvane_classroom Qt5::Widgets)

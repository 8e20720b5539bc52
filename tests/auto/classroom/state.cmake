# Suites of the per-lesson class state and the class recording.
tolvane_add_test(tst_klclassstate LABEL classroom SOURCES tst_klclassstate.cpp LIBS tolvane_classroom)

# On an X server of its own: one test records a real window, which no other suite's window may cover.
tolvane_add_test(tst_klclassrecorder LABEL classroom OWN_DISPLAY TIMEOUT 600
    SOURCES tst_klclassrecorder.cpp
    LIBS tolvane_classroom agora_testsupport screenrec_standin Qt5::Widgets)

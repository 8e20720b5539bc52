# Suites of the per-lesson class state and the class recording. They build the two classes from their
# sources rather than linking the whole classroom library, so they do not wait for its other pieces.
set(TOLVANE_CLASSROOM_DIR ${PROJECT_SOURCE_DIR}/core/view/classroom)

tolvane_add_test(tst_klclassstate LABEL classroom
    SOURCES tst_klclassstate.cpp ${TOLVANE_CLASSROOM_DIR}/KLClassState.cpp
    LIBS tolvane_core)
target_include_directories(tst_klclassstate PRIVATE ${TOLVANE_CLASSROOM_DIR})

# On an X server of its own: one test records a real window, which no other suite's window may cover.
tolvane_add_test(tst_klclassrecorder LABEL classroom OWN_DISPLAY TIMEOUT 600
    SOURCES tst_klclassrecorder.cpp ${TOLVANE_CLASSROOM_DIR}/KLClassRecorder.cpp
    LIBS tolvane_core agora_testsupport screenrec_standin Qt5::Widgets)
target_include_directories(tst_klclassrecorder PRIVATE ${TOLVANE_CLASSROOM_DIR})

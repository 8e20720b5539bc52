# Suites of the per-lesson class state and the class recording. They build the two classes from their
# sources rather than linking the whole classroom library, so they do not wait for its other pieces.
set(TOLVANE_CLASSROOM_DIR ${PROJECT_SOURCE_DIR}/core/view/classroom)

tolvane_add_test(tst_klclassstate LABEL classroom
    SOURCES tst_klclassstate.cpp ${TOLVANE_CLASSROOM_DIR}/KLClassState.cpp
    LIBS tolvane_core)
target_include_directories(tst_klclassstate PRIVATE ${TOLVANE_CLASSROOM_DIR})

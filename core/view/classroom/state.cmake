# Per-lesson class state and the class recording.
target_sources(tolvane_classroom PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLClassState.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLClassRecorder.cpp)

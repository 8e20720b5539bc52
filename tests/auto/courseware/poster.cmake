# Poster frames: fixture videos are made with the ffmpeg command at test time.
tolvane_add_test(tst_qtavframecapture LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtavframecapture.cpp ${CMAKE_CURRENT_LIST_DIR}/mediasupport/MediaFixtures.h
    LIBS tolvane_courseware)
tolvane_add_test(tst_qtavframemanager LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtavframemanager.cpp ${CMAKE_CURRENT_LIST_DIR}/mediasupport/MediaFixtures.h
    LIBS tolvane_courseware)

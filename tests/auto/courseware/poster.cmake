# Poster frames: fixture videos are made with the ffmpeg command at test time. About 60 s alone, and 114 s
# beside other suites on a loaded machine.
tolvane_add_test(tst_qtavframecapture LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtavframecapture.cpp ${CMAKE_CURRENT_LIST_DIR}/mediasupport/MediaFixtures.h
    LIBS tolvane_courseware TIMEOUT 400)
tolvane_add_test(tst_qtavframemanager LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtavframemanager.cpp ${CMAKE_CURRENT_LIST_DIR}/mediasupport/MediaFixtures.h
    LIBS tolvane_courseware)

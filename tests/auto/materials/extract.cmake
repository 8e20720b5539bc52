# Suites of the audio extraction. Fixture videos are made with the ffmpeg command at test time and the
# results read back with ffprobe.
tolvane_add_test(tst_klaudiomuxer LABEL materials
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klaudiomuxer.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../courseware/playersupport/PlayerFixtures.h
    LIBS tolvane_extract TIMEOUT 300)
# More than 100 s beside other suites on a loaded machine: it runs the system's ffmpeg, and the media
# judge on crafted videos that cost it its limits.
tolvane_add_test(tst_klaudiotransmanager LABEL materials TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klaudiotransmanager.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../courseware/playersupport/PlayerFixtures.h
    LIBS tolvane_extract tolvane_mediainput)

# The check a page medium passes before a player or mixer of its own gets it. Hostile media are written
# by the suite; good ones are made with ffmpeg at test time.
# Some 50 s alone; beside other suites on a loaded machine more than 100 s (it makes a 3-hour
# fragmented movie and judges crafted ones that cost the judge its limits).
tolvane_add_test(tst_klmediainput LABEL courseware TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klmediainput.cpp ${CMAKE_CURRENT_LIST_DIR}/mediasupport/MediaFixtures.h
            ${PROJECT_SOURCE_DIR}/tests/support/PackageMedia.h ${PROJECT_SOURCE_DIR}/tests/support/TaggedMedia.h
    LIBS tolvane_mediainput media_limits)
target_include_directories(tst_klmediainput PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)

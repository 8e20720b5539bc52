# Overlays: the package's overlay description and the overlay items. The video items run on the player
# library's fake back end; fixture pictures and videos are made by the tests (videos with ffmpeg).
tolvane_add_test(tst_klwebdecoratormodel LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klwebdecoratormodel.cpp
    LIBS tolvane_courseware)
tolvane_add_test(tst_klwebitems LABEL courseware TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klwebitems.cpp
            ${CMAKE_CURRENT_LIST_DIR}/mediasupport/GuiTurnWatch.h
    LIBS tolvane_courseware tolvane_mediainput media_limits Platform::QtAV agora_testsupport)
target_include_directories(tst_klwebitems PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
# Video overlays on the real player: files that name others are never opened; fixture videos are made
# with ffmpeg at test time.
tolvane_add_test(tst_klwebvideoitem_playback LABEL courseware TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klwebvideoitem_playback.cpp
            ${CMAKE_CURRENT_LIST_DIR}/mediasupport/MediaFixtures.h ${PROJECT_SOURCE_DIR}/tests/support/PackageMedia.h
            ${PROJECT_SOURCE_DIR}/tests/support/TaggedMedia.h
    LIBS tolvane_courseware tolvane_mediainput Platform::QtAV agora_testsupport)
target_include_directories(tst_klwebvideoitem_playback PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
# The same overlays on a machine without sound: the sound server refuses and is playbin's own sound output.
add_test(NAME tst_klwebvideoitem_playback_nosound COMMAND tst_klwebvideoitem_playback)
set_tests_properties(tst_klwebvideoitem_playback_nosound PROPERTIES LABELS courseware TIMEOUT 300 ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tolvane-test-bus;TOLVANE_TEST_DEVCLOUD_FILES=${TOLVANE_TEST_DEVCLOUD_FILES};PULSE_SERVER=unix:/nonexistent/tolvane-test-pulse;ALSOFT_DRIVERS=tolvane-none;QT_GSTREAMER_PLAYBIN_AUDIOSINK=pulsesink")

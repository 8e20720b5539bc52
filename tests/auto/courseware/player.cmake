# Suites of the local media player. Sound goes to OpenAL Soft's null back end, which plays in real time
# without a sound card; the "nodevice" runs use a back end that does not exist, as on a machine without
# an audio device. Fixture media are made with the ffmpeg command at test time.
set(PLAYER_FIXTURES ${CMAKE_CURRENT_LIST_DIR}/playersupport/PlayerFixtures.h
    ${CMAKE_CURRENT_LIST_DIR}/mediasupport/MediaFixtures.h)

function(tolvane_player_test name)
    tolvane_add_test(${name} LABEL courseware SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp ${PLAYER_FIXTURES}
        LIBS tolvane_player tolvane_courseware ${ARGN})
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "ALSOFT_DRIVERS=null")
endfunction()

# The same suite on a machine without an audio device.
function(tolvane_player_nodevice_test name)
    add_test(NAME ${name}_nodevice COMMAND ${name})
    set_tests_properties(${name}_nodevice PROPERTIES LABELS courseware TIMEOUT 120 ENVIRONMENT
        "QT_QPA_PLATFORM=offscreen;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tolvane-test-bus;ALSOFT_DRIVERS=tolvane-none")
endfunction()

tolvane_player_test(tst_klsyncqueue)
tolvane_player_test(tst_klpcmfactory)
tolvane_player_test(tst_klvideodemuxer)
# Makes some twenty clips with the ffmpeg command and decodes each whole, some twice: under the sanitizers
# on a loaded machine that came near two minutes.
set_tests_properties(tst_klvideodemuxer PROPERTIES TIMEOUT 300)
tolvane_player_test(tst_klvideorenderthread)
tolvane_player_test(tst_klaudiorender)
tolvane_player_nodevice_test(tst_klaudiorender)
tolvane_player_test(tst_klvideoplayer)
tolvane_player_nodevice_test(tst_klvideoplayer)
tolvane_player_test(tst_klwebvideoitemal)

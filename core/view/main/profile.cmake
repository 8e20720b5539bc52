# Profile page, avatar upload, device test window and update dialog: an object library linked into the
# program, with their pictures, the region list ":/city.txt" and the speaker test's sound "test.mp3".
add_library(tolvane_profile OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/KLArea.h
    ${CMAKE_CURRENT_LIST_DIR}/KLCity.h
    ${CMAKE_CURRENT_LIST_DIR}/KLProvicty.h
    ${CMAKE_CURRENT_LIST_DIR}/KLProvicty.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLUserInfoDelegate.h
    ${CMAKE_CURRENT_LIST_DIR}/KLUserInfoDelegate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLModifyAvatarWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/KLModifyAvatarWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLModifyAvatarWidget.ui
    ${CMAKE_CURRENT_LIST_DIR}/KLMicphoneRender.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMicphoneRender.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QTestMainWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/QTestMainWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLTestMainWidget.ui
    ${CMAKE_CURRENT_LIST_DIR}/KLUpdateWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/KLUpdateWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLUpdateWidget.ui
    ${CMAKE_CURRENT_LIST_DIR}/../../resources/profile.qrc
    ${CMAKE_CURRENT_LIST_DIR}/../../resources/regions.qrc)
target_include_directories(tolvane_profile PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# tolvane_core carries the upload workers (core/utils/uploader) and the live-class control.
target_link_libraries(tolvane_profile PUBLIC tolvane_shell tolvane_core Qt5::Widgets)
tolvane_target_defaults(tolvane_profile)

# The speaker test's sound beside the executable: a two-second 880 Hz tone made at build time.
find_program(TOLVANE_FFMPEG ffmpeg REQUIRED)
# The program's folder is the runtime output directory every executable of the build shares.
set(tolvane_test_sound ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/test.mp3)
add_custom_command(OUTPUT ${tolvane_test_sound}
    COMMAND ${TOLVANE_FFMPEG} -hide_banner -loglevel error -y -f lavfi -i sine=frequency=880:duration=2
            -ac 1 -ar 44100 -c:a libmp3lame -b:a 64k ${tolvane_test_sound}
    VERBATIM)
add_custom_target(tolvane_test_sound DEPENDS ${tolvane_test_sound})
function(tolvane_profile_link_program)
    target_link_libraries(tolvane PRIVATE tolvane_profile)
    add_dependencies(tolvane tolvane_test_sound)
endfunction()
# The program is defined after this file is read; link it once the folder is done.
cmake_language(DEFER CALL tolvane_profile_link_program)

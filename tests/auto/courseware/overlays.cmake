# Overlays: the package's overlay description and the overlay items. The video items run on the player
# library's fake back end; fixture pictures and videos are made by the tests (videos with ffmpeg).
tolvane_add_test(tst_klwebdecoratormodel LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klwebdecoratormodel.cpp
    LIBS tolvane_courseware)
tolvane_add_test(tst_klwebitems LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klwebitems.cpp
    LIBS tolvane_courseware Platform::QtAV agora_testsupport)
target_include_directories(tst_klwebitems PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)

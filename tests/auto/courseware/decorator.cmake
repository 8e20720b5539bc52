# Media decorator: the live class runs on the recording fake engines; the page view is
# support/FakeWebView (usable by any courseware suite that needs a page view without a web engine).
tolvane_add_test(tst_klwebdecorator LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klwebdecorator.cpp
            ${CMAKE_CURRENT_LIST_DIR}/mediasupport/GuiTurnWatch.h
    LIBS courseware_fakewebview courseware_panefixture tolvane_courseware media_limits agora_testsupport Platform::QtAV
         Qt5::Widgets)
target_include_directories(tst_klwebdecorator PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support ${PROJECT_SOURCE_DIR}/tests/support)

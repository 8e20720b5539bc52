# Suites of the chat window.
# Their shared helpers, compiled once.
tolvane_add_test_objects(classroom_chatsupport
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/support/ChatSupport.h ${CMAKE_CURRENT_LIST_DIR}/support/ChatSupport.cpp
    LIBS tolvane_classroom agora_testsupport Qt5::Widgets)
foreach(suite tst_klchatview tst_klchatlogpull tst_klchatrows tst_klchatflood)
    tolvane_add_test(${suite} LABEL classroom SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}.cpp
        LIBS classroom_chatsupport tolvane_classroom agora_testsupport Qt5::Widgets)
endforeach()

# Suites of the chat window. They build the window's own sources rather than linking the whole
# classroom library, so they do not wait for its other pieces.
set(chat_dir ${PROJECT_SOURCE_DIR}/core/view/classroom)
add_library(chat_under_test OBJECT
    ${chat_dir}/KLChatInfo.h
    ${chat_dir}/KLChatInfo.cpp
    ${chat_dir}/KLChatModel.h
    ${chat_dir}/KLChatModel.cpp
    ${chat_dir}/KLChatDelegate.h
    ${chat_dir}/KLChatDelegate.cpp
    ${chat_dir}/KLChatView.h
    ${chat_dir}/KLChatView.cpp)
# The form is not listed: uic finds it beside KLChatView.cpp through its include, inside this target's
# own generated folder (a listed form from another folder would be generated once per suite, in one place).
target_include_directories(chat_under_test PUBLIC ${chat_dir})
target_link_libraries(chat_under_test PUBLIC tolvane_core Qt5::Widgets)
tolvane_target_defaults(chat_under_test)

tolvane_add_test(tst_klchatview LABEL classroom SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klchatview.cpp
    LIBS chat_under_test agora_testsupport Qt5::Widgets)
tolvane_add_test(tst_klchatlogpull LABEL classroom SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klchatlogpull.cpp
    LIBS chat_under_test agora_testsupport Qt5::Widgets)
tolvane_add_test(tst_klchatrows LABEL classroom SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klchatrows.cpp
    LIBS chat_under_test Qt5::Widgets)

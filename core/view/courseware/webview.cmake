# The courseware page view, its web-channel bridge and the rules for what the page may load.
find_package(Qt5 5.15 REQUIRED COMPONENTS Quick WebEngineWidgets WebChannel)
target_sources(tolvane_courseware PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLWebViewBase.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWebViewBase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QtCourseWebView.h
    ${CMAKE_CURRENT_LIST_DIR}/QtCourseWebView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QtCourseWebViewHandler.h
    ${CMAKE_CURRENT_LIST_DIR}/QtCourseWebViewHandler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLCourseUrlPolicy.h
    ${CMAKE_CURRENT_LIST_DIR}/KLCourseUrlPolicy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLCourseUrlInterceptor.h
    ${CMAKE_CURRENT_LIST_DIR}/KLCourseUrlInterceptor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLPageMediaGate.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPageMediaGate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLPageCompositing.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPageCompositing.cpp)
target_link_libraries(tolvane_courseware PUBLIC Qt5::WebEngineWidgets Qt5::WebChannel PRIVATE Qt5::Quick)

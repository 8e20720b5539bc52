# Overlays of courseware pages: the package's overlay description and the picture, animation and video
# items laid over the page; the videos share one player of the player library.
target_sources(tolvane_courseware PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLWebDecoratorItemInfo.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWebDecoratorItemInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLWebDecoratorModel.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWebDecoratorModel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLWebItem.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWebItem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLWebImageItem.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWebImageItem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLWebGifItem.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWebGifItem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLPageMediaCheck.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPageMediaCheck.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLWebVideoItem.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWebVideoItem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoManager.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoManager.cpp)
# The headers name the player only by forward declarations. Page media are judged on the global pool.
find_package(Qt5 5.15 REQUIRED COMPONENTS Concurrent)
target_link_libraries(tolvane_courseware PRIVATE Platform::QtAV Qt5::Concurrent)

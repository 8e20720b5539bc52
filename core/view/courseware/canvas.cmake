# The drawing canvas and the drawing layer over the courseware page, with the point codec peers share.
target_sources(tolvane_courseware PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLPaintShapeType.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPaintShape.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPaintShape.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLPaintPoints.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPaintPoints.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewareCanvas.h
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewareCanvas.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewarePaintView.h
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewarePaintView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../resources/canvas.qrc)

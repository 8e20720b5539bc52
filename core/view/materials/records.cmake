# Recordings: the upload nodes, the upload queue of the Video page, the uploader and the player. An
# object library of its own, linked into the program here. The player plays on the courseware's shared
# player (KLVideoManager) and the Video page's rows are the materials tab's (tolvane_materials): a target
# that links this library links those objects too, since object libraries hand their objects only to the
# targets that link them directly. The window's form (ui_KLMaterialWidget.h) is generated from the form
# beside the sources.
add_library(tolvane_records OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialMode.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoUploadStates.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoRecordInfo.h
    ${CMAKE_CURRENT_LIST_DIR}/OssUploadNode.h
    ${CMAKE_CURRENT_LIST_DIR}/OssUploadNode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoRecordUploader.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoRecordUploader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoListWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoListWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoListWidget.ui
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoViewer.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoViewer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoViewer.ui
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordingRecovery.h
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordingRecovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordingRecoveryRunner.h
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordingRecoveryRunner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoRecordDelegate.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoRecordDelegate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../resources/records.qrc)
target_include_directories(tolvane_records PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_records PUBLIC tolvane_core tolvane_courseware tolvane_materials Qt5::Widgets PRIVATE Platform::QtAV named_files)
tolvane_target_defaults(tolvane_records)
# A recording a recorder left behind is judged whole by FFmpeg before it is listed.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RECORDS_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavutil)
# MediaInputLimits: FFmpeg reads the locked file itself, once its sample tables were found to fit it.
target_link_libraries(tolvane_records PRIVATE PkgConfig::RECORDS_FFMPEG media_limits)

target_link_libraries(tolvane PRIVATE tolvane_records tolvane_materials tolvane_courseware)

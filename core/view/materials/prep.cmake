# Material records, package preparation and audio conversion. This defines tolvane_materials, the object
# library of teaching materials and recordings; the other pieces of this folder add their sources to it.
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Widgets)

add_library(tolvane_materials OBJECT)
target_include_directories(tolvane_materials PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_materials PUBLIC tolvane_core tolvane_courseware Qt5::Core Qt5::Network)
tolvane_target_defaults(tolvane_materials)
target_sources(tolvane_materials PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialInfo.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialAddress.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialAddress.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialStep.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialStep.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialRealSteps.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialRealSteps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialManager.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialTrans.h
    ${CMAKE_CURRENT_LIST_DIR}/KLMaterialTrans.cpp)

# The conversion looks into a video for a sound stream before it runs the tool.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MATERIALS_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavutil)
target_link_libraries(tolvane_materials PRIVATE PkgConfig::MATERIALS_FFMPEG tolvane_mediainput)

# The manager empties the poster-frame cache of the courseware library, so its objects go in too.
target_link_libraries(tolvane PRIVATE tolvane_materials tolvane_courseware)

# The audio conversion runs the "ffmpeg" beside the executable: a link to the system's tool.
find_program(TOLVANE_FFMPEG_TOOL ffmpeg PATHS /usr/bin NO_DEFAULT_PATH)
if(TOLVANE_FFMPEG_TOOL)
    add_custom_command(TARGET tolvane POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E create_symlink ${TOLVANE_FFMPEG_TOOL} $<TARGET_FILE_DIR:tolvane>/ffmpeg
        VERBATIM)
else()
    message(WARNING "ffmpeg not found: courseware audio conversion will fail until it is installed")
endif()

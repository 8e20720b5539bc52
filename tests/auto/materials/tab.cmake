# Suites: the materials tab, its rows and the cache deletion dialog. The rows and the tab follow a material
# manager of their own on fake preparation steps (tabsupport/).
tolvane_add_test(tst_klmaterialrowtexts LABEL materials
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klmaterialrowtexts.cpp
    LIBS tolvane_materials tolvane_courseware Platform::QtAV)
tolvane_add_test(tst_klfiledeletewidget LABEL materials
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klfiledeletewidget.cpp
    LIBS tolvane_materials tolvane_courseware Platform::QtAV Qt5::Widgets)
add_library(materials_tabsupport STATIC
    ${CMAKE_CURRENT_LIST_DIR}/tabsupport/TabFakeSteps.h
    ${CMAKE_CURRENT_LIST_DIR}/tabsupport/TabFixture.h
    ${CMAKE_CURRENT_LIST_DIR}/tabsupport/TabFixture.cpp)
target_include_directories(materials_tabsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tabsupport)
target_link_libraries(materials_tabsupport PUBLIC tolvane_materials tolvane_courseware Platform::QtAV)
tolvane_target_defaults(materials_tabsupport)
foreach(suite tst_klmaterialitem tst_klmaterialdelegate)
    tolvane_add_test(${suite} LABEL materials
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}.cpp
        LIBS materials_tabsupport Qt5::Widgets)
endforeach()
# The tab fills the window's form, generated beside the tab's sources.
set_property(TARGET tst_klmaterialdelegate PROPERTY AUTOUIC_SEARCH_PATHS ${PROJECT_SOURCE_DIR}/core/view/materials)

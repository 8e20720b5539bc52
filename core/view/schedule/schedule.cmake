# The main window, schedules for each role, the staged class entry and lesson evaluations.
find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets Multimedia)

add_library(tolvane_schedule OBJECT)
set(tolvane_schedule_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(tolvane_schedule PRIVATE
    ${tolvane_schedule_dir}/KLAppLessonInfo.h
    ${tolvane_schedule_dir}/KLLessonClock.h ${tolvane_schedule_dir}/KLLessonClock.cpp
    ${tolvane_schedule_dir}/KLWeekCalendar.h ${tolvane_schedule_dir}/KLWeekCalendar.cpp
    ${tolvane_schedule_dir}/KLScheduleReply.h ${tolvane_schedule_dir}/KLScheduleReply.cpp
    ${tolvane_schedule_dir}/KLScheduleMaterials.h ${tolvane_schedule_dir}/KLScheduleMaterials.cpp
    ${tolvane_schedule_dir}/KLScheduleServices.h ${tolvane_schedule_dir}/KLScheduleServices.cpp
    ${tolvane_schedule_dir}/KLScheduleLinks.h ${tolvane_schedule_dir}/KLScheduleLinks.cpp
    ${tolvane_schedule_dir}/KLRowModalScope.h ${tolvane_schedule_dir}/KLRowModalScope.cpp
    ${tolvane_schedule_dir}/KLLessonProgressWidget.h ${tolvane_schedule_dir}/KLLessonProgressWidget.cpp
    ${tolvane_schedule_dir}/KLLessonListItem.h ${tolvane_schedule_dir}/KLLessonListItem.cpp
    ${tolvane_schedule_dir}/KLLessonListItem.ui
    ${tolvane_schedule_dir}/KLLessonDateItem.h ${tolvane_schedule_dir}/KLLessonDateItem.cpp
    ${tolvane_schedule_dir}/KLLessonDateItem.ui
    ${tolvane_schedule_dir}/KLLessonDateDelegate.h ${tolvane_schedule_dir}/KLLessonDateDelegate.cpp
    ${tolvane_schedule_dir}/KLLessonListDelegate.h
    ${tolvane_schedule_dir}/KLLessonRows.h ${tolvane_schedule_dir}/KLLessonRows.cpp
    ${tolvane_schedule_dir}/KLStudentLessonListDelegate.h ${tolvane_schedule_dir}/KLStudentLessonListDelegate.cpp
    ${tolvane_schedule_dir}/KLTeacherLessonListDelegate.h ${tolvane_schedule_dir}/KLTeacherLessonListDelegate.cpp
    ${tolvane_schedule_dir}/KLSuperUserInfo.h
    ${tolvane_schedule_dir}/KLSuperCourseInfo.h ${tolvane_schedule_dir}/KLSuperCourseInfo.cpp
    ${tolvane_schedule_dir}/KLSuperCourseModel.h ${tolvane_schedule_dir}/KLSuperCourseModel.cpp
    ${tolvane_schedule_dir}/KLSuperCourseDelegate.h ${tolvane_schedule_dir}/KLSuperCourseDelegate.cpp
    ${tolvane_schedule_dir}/KLSuperLessonListDelegate.h ${tolvane_schedule_dir}/KLSuperLessonListDelegate.cpp
    ${tolvane_schedule_dir}/KLLessonCommentService.h ${tolvane_schedule_dir}/KLLessonCommentService.cpp
    ${tolvane_schedule_dir}/KLLessonEnvalueNormal.h ${tolvane_schedule_dir}/KLLessonEnvalueNormal.cpp
    ${tolvane_schedule_dir}/KLLessonEnvalueNormal.ui
    ${tolvane_schedule_dir}/KLLessonEnvalueDemo.h ${tolvane_schedule_dir}/KLLessonEnvalueDemo.cpp
    ${tolvane_schedule_dir}/KLLessonEnvalueDemo.ui
    ${tolvane_schedule_dir}/KLTeacherUnSyncAction.h
    ${tolvane_schedule_dir}/KLVersionCheck.h ${tolvane_schedule_dir}/KLVersionCheck.cpp
    ${tolvane_schedule_dir}/KLMainWidgetManager.h ${tolvane_schedule_dir}/KLMainWidgetManager.cpp
    ${tolvane_schedule_dir}/KLMainWidget.h ${tolvane_schedule_dir}/KLMainWidget.cpp
    ${tolvane_schedule_dir}/KLMainWidget.ui
    ${tolvane_schedule_dir}/schedule.qrc)
target_include_directories(tolvane_schedule PUBLIC ${tolvane_schedule_dir})
# The main window builds the profile page's controller on its form. Object libraries hand their objects only
# to the targets that link them directly: whatever links tolvane_schedule links tolvane_profile and
# tolvane_shell too.
target_link_libraries(tolvane_schedule PUBLIC tolvane_profile tolvane_core FacadeKit Qt5::Widgets PRIVATE Qt5::Multimedia)
tolvane_target_defaults(tolvane_schedule)
target_link_libraries(tolvane PRIVATE tolvane_schedule)

# The program's own pieces behind the seams above: the classroom window, the material manager, the
# materials window and the dialogs of other areas. Only the program links this; the suites use fakes.
add_library(tolvane_schedule_program OBJECT
    ${tolvane_schedule_dir}/KLScheduleMaterialManager.h ${tolvane_schedule_dir}/KLScheduleMaterialManager.cpp
    ${tolvane_schedule_dir}/KLScheduleProgram.h ${tolvane_schedule_dir}/KLScheduleProgram.cpp)
target_include_directories(tolvane_schedule_program PUBLIC ${tolvane_schedule_dir})
target_link_libraries(tolvane_schedule_program PUBLIC tolvane_schedule tolvane_classwindow tolvane_materialswindow
    tolvane_materials tolvane_courseware)
tolvane_target_defaults(tolvane_schedule_program)
target_link_libraries(tolvane PRIVATE tolvane_schedule_program)

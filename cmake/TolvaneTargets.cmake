# Helpers shared by every target of the project.

# Where the build makes devcloud's sample files for the suites (tests/support/DevcloudFilesSeed.h).
set(TOLVANE_TEST_DEVCLOUD_FILES ${CMAKE_BINARY_DIR}/test-fixtures/devcloud-files)

# mold links the many test programs several times faster than the default linker.
find_program(TOLVANE_MOLD mold)

# Warnings as errors, the sanitizer flags and the linker, for our own targets only.
function(tolvane_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    target_compile_definitions(${target} PRIVATE QT_DEPRECATED_WARNINGS)
    if(TOLVANE_MOLD)
        target_link_options(${target} PRIVATE -fuse-ld=mold)
    endif()
    if(TOLVANE_SANITIZE)
        target_compile_options(${target} PRIVATE
            -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
        target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
endfunction()

# Qt's test library hands every target that links it the build folder, an absolute path, as
# QT_TESTCASE_BUILDDIR on the compile line. ccache takes paths on the compile line relative to the
# checkout but not inside a definition, so with it no object of a suite could be reused in another
# clone of the same sources. Only QFINDTESTDATA looks at it: a suite that uses it asks for it with
# tolvane_test_builddir. Called once, at the top, right after looking Qt's test library up there and
# before any folder below does, so that every folder sees this one target.
function(tolvane_drop_test_builddir)
    get_target_property(definitions Qt5::Test INTERFACE_COMPILE_DEFINITIONS)
    if(definitions)
        list(FILTER definitions EXCLUDE REGEX "^QT_TESTCASE_BUILDDIR=")
        set_target_properties(Qt5::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${definitions}")
    endif()
endfunction()

# For a suite that finds its files with QFINDTESTDATA: the build folder it searches besides its own.
function(tolvane_test_builddir target)
    target_compile_definitions(${target} PRIVATE QT_TESTCASE_BUILDDIR="${CMAKE_BINARY_DIR}")
endfunction()

# Compile options for the code that only tests the program: the suites, their helpers and support
# libraries, the benchmarks and the suites' precompiled headers. Empty by default; the sanitizer run of
# scripts/test.sh gives -O1, as that code is most of a cold build (a suite's own file costs about a third less
# to compile at -O1 than at -O2) while the program's own libraries and programs keep the build's -O2.
set(TOLVANE_TEST_CODE_OPTIONS "" CACHE STRING "Compile options for test and benchmark code only")

# Sets out_var to the libraries and programs compiled in <dir> and the folders below it.
function(tolvane_compiled_targets_below dir out_var)
    set(found "")
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            list(APPEND found ${target})
        endif()
    endforeach()
    get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(folder IN LISTS folders)
        tolvane_compiled_targets_below(${folder} below)
        list(APPEND found ${below})
    endforeach()
    set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# Sets out_var to the C++ sources of <target> that exist, as absolute paths.
function(tolvane_cxx_sources target out_var)
    set(found "")
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
            continue()
        endif()
        if(NOT IS_ABSOLUTE "${source}")
            set(source ${source_dir}/${source})
        endif()
        if(EXISTS "${source}")
            list(APPEND found ${source})
        endif()
    endforeach()
    set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# Gives TOLVANE_TEST_CODE_OPTIONS to every target compiled in <dir> and the folders below it. Placed
# after the build type's flags on the compile line, so an -O level given here wins.
function(tolvane_test_code_options dir)
    if(NOT TOLVANE_TEST_CODE_OPTIONS)
        return()
    endif()
    tolvane_compiled_targets_below(${dir} targets)
    foreach(target IN LISTS targets)
        target_compile_options(${target} PRIVATE ${TOLVANE_TEST_CODE_OPTIONS})
    endforeach()
endfunction()

include(TolvaneTestSchedule)
include(TolvaneTestHeaders)
include(TolvaneSuiteGroups)

# tolvane_add_test(<name> LABEL <area> SOURCES <files...> [LIBS <libs...>] [DISPLAY | OWN_DISPLAY]
#                  [TIMEOUT <s>] [ALONE])
#
# One Qt Test suite. Suites run with the offscreen platform; DISPLAY suites (web engine,
# OpenGL) run on an X server instead: the one scripts/test.sh started, or one of their own
# through xvfb-run. OWN_DISPLAY suites always get an X server of their own, for what reads the
# screen back (screen capture), where another suite's window must never show. Suites share programs
# with others of their folder (cmake/TolvaneSuiteGroups.cmake), unless given ALONE.
function(tolvane_add_test name)
    cmake_parse_arguments(T "DISPLAY;OWN_DISPLAY;ALONE" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT T_LABEL)
        message(FATAL_ERROR "tolvane_add_test(${name}): LABEL is required")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
    tolvane_target_defaults(${name})

    set(labels ${T_LABEL})
    if(T_OWN_DISPLAY)
        add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display.sh --own $<TARGET_FILE:${name}>)
    elseif(T_DISPLAY)
        add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display.sh $<TARGET_FILE:${name}>)
    endif()
    if(T_DISPLAY OR T_OWN_DISPLAY)
        list(APPEND labels display)
        set(env "QT_QPA_PLATFORM=xcb" "QTWEBENGINE_DISABLE_SANDBOX=1")
    else()
        add_test(NAME ${name} COMMAND ${name})
        set(env "QT_QPA_PLATFORM=offscreen")
    endif()
    # No session bus: without an address, libdbus forks a bus launcher from whatever thread asks first
    # (the web engine does), and under the sanitizer that child can block for good on an allocator lock
    # held at the fork, keeping the test's output open.
    list(APPEND env "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tolvane-test-bus")
    list(APPEND env "TOLVANE_TEST_DEVCLOUD_FILES=${TOLVANE_TEST_DEVCLOUD_FILES}")
    # devcloud keeps the user's record of lesson ids there: a suite's devclouds never touch the real one.
    list(APPEND env "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
    tolvane_schedule_test(${name})
    set_property(GLOBAL APPEND PROPERTY TOLVANE_TEST_PCH_SUITES ${name})
    if(NOT T_ALONE)
        tolvane_offer_suite_to_group(${name})
    endif()
endfunction()

# tolvane_add_test_objects(<name> SOURCES <files...> [LIBS <libs...>])
#
# Helper code that several suites share, compiled once as an object library: a suite that links it gets
# its objects (all of them, as when the suite listed the sources itself) and the libraries it names.
# Without meta-object code: a helper that needs moc belongs in a support library.
function(tolvane_add_test_objects name)
    cmake_parse_arguments(O "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} OBJECT ${O_SOURCES})
    target_link_libraries(${name} PUBLIC ${O_LIBS})
    tolvane_target_defaults(${name})
    set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
endfunction()

# moc without the system's include folders (cmake/moc-own-includes.sh.in says why and what it costs), for
# every target compiled in <dir> and the folders below it that runs moc: the suites and benchmarks only.
function(tolvane_moc_own_includes dir)
    if(NOT TARGET Qt5::moc)
        return()
    endif()
    set(wrapper ${CMAKE_BINARY_DIR}/moc-own-includes.sh)
    get_target_property(TOLVANE_REAL_MOC Qt5::moc IMPORTED_LOCATION)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/moc-own-includes.sh.in ${wrapper} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                    WORLD_EXECUTE)
    tolvane_compiled_targets_below(${dir} targets)
    foreach(target IN LISTS targets)
        get_target_property(automoc ${target} AUTOMOC)
        if(automoc)
            set_target_properties(${target} PROPERTIES AUTOMOC_EXECUTABLE ${wrapper})
        endif()
    endforeach()
endfunction()

# Unity builds of the program's own libraries and programs: most of their sources are small, and each
# parsed Qt's headers again on its own; a batch of them compiled as one source parses them once.
# Sources are batched so that no two in a batch define the same name at file scope (a constant or helper
# in an anonymous namespace, a static function): such names are read from each source's lines that start
# in the first column, and a source shares a batch only with sources whose names differ from its own.
# Off with -DTOLVANE_UNITY_BUILD=OFF.
option(TOLVANE_UNITY_BUILD "Compile the program's sources in batches" ON)
set(TOLVANE_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")

# The names a source defines or declares at file scope, as read from its lines that start in the first
# column: every name there that a "(", "=", "{", "[" or ";" follows and that is not a member's (after "::",
# "." or "->"), the names of types, aliases and macros. More than it defines: a name too many only keeps two
# sources apart, one too few is a compile error of the batch.
function(_tolvane_file_scope_names source out_var)
    file(STRINGS "${source}" lines REGEX "^[A-Za-z_#]")
    set(names "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^# *define +([A-Za-z_][A-Za-z0-9_]*)")
            list(APPEND names ${CMAKE_MATCH_1})
            continue()
        elseif(line MATCHES "^#")
            continue()
        endif()
        if(line MATCHES "^(class|struct|union|enum class|enum struct|enum) +([A-Za-z_][A-Za-z0-9_]*)")
            list(APPEND names ${CMAKE_MATCH_2})
        endif()
        if(line MATCHES "^using +([A-Za-z_][A-Za-z0-9_]*) *=")
            list(APPEND names ${CMAKE_MATCH_1})
        endif()
        string(REGEX MATCHALL "(^|[^:.>A-Za-z0-9_])[A-Za-z_][A-Za-z0-9_]* *[(={[;]" found "${line}")
        foreach(match IN LISTS found)
            string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*" name "${match}")
            list(APPEND names ${name})
        endforeach()
    endforeach()
    list(FILTER names EXCLUDE REGEX "^(namespace|extern|template|typedef|return|operator|static_assert|sizeof|decltype|alignas|noexcept|if|for|while|switch)$")
    list(REMOVE_DUPLICATES names)
    set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# Puts the sources of <target> into batches (UNITY_GROUP) as above. A source with a using-directive at
# file scope stays alone: in a batch the directive would reach the sources after it and could change which
# function a call of theirs picks, with no error.
function(_tolvane_unity_groups target)
    tolvane_cxx_sources(${target} sources)
    set(group_count 0)
    foreach(source IN LISTS sources)
        file(STRINGS "${source}" directives REGEX "^using namespace ")
        if(directives)
            continue()
        endif()
        _tolvane_file_scope_names("${source}" names)
        set(chosen "")
        set(index 0)
        while(index LESS group_count)
            if(size_${index} LESS TOLVANE_UNITY_BATCH_SIZE)
                set(clash FALSE)
                foreach(name IN LISTS names)
                    if(name IN_LIST names_${index})
                        set(clash TRUE)
                        break()
                    endif()
                endforeach()
                if(NOT clash)
                    set(chosen ${index})
                    break()
                endif()
            endif()
            math(EXPR index "${index} + 1")
        endwhile()
        if(chosen STREQUAL "")
            set(chosen ${group_count})
            set(size_${chosen} 0)
            set(names_${chosen} "")
            math(EXPR group_count "${group_count} + 1")
        endif()
        math(EXPR size_${chosen} "${size_${chosen}} + 1")
        list(APPEND names_${chosen} ${names})
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "batch_${chosen}")
    endforeach()
endfunction()

# Gives every library and program compiled in <dir> and the folders below it a unity build.
function(tolvane_unity_build dir)
    if(NOT TOLVANE_UNITY_BUILD)
        return()
    endif()
    tolvane_compiled_targets_below(${dir} targets)
    foreach(target IN LISTS targets)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
        # A class of a source that holds a type from that source's anonymous namespace: with the source
        # included into a batch, GCC takes that type for one of a header, shared by several sources, and
        # warns.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        _tolvane_unity_groups(${target})
    endforeach()
endfunction()

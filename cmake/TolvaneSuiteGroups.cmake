# Suite groups: the suites of a folder compiled together into one program.
#
# Each suite is one large source that parses Qt's and the project's headers on its own; compiling a
# dozen suites of a folder as one source parses them once, and most of a cold build's time is the
# suites'. The suites of a folder that are compiled alike (the same Qt modules, definitions, include
# folders and options) become one program, compiled from sources of up to TOLVANE_SUITE_GROUP_BATCH_SIZE
# suites each, every suite in a namespace of its own; the headers the suites include are included once
# before them all. Each suite keeps a small program of its own name, which starts the group's program
# in its place under that name (tests/support/SuiteGroupEntry.cpp): CTest, scripts and people run a
# suite as before.
#
# A suite stays alone, compiled as before, when it could not share a program: when it has sources
# besides its own, defines its own main, declares things that must stay at file scope (a specialisation
# of another's template, a function with C linkage, which in one program would replace another suite's),
# holds preprocessor conditions or definitions of its own, or starts its own program again; when what it
# does before main would reach the other suites (the environment, a startup function); when a function it
# defines at file scope would no longer be found, or would hide Qt's, in a namespace; or when it is given
# ALONE (tolvane_add_test), for what a look at its source misses. Suites whose libraries compile the same
# sources (a library and another build of it) never share a program. A suite's meta-type
# declarations and a main of its own macro (tests/support/SuiteMain.h) are taken care of.
#
# Off with -DTOLVANE_SUITE_GROUPS=OFF: every suite is its own program.
option(TOLVANE_SUITE_GROUPS "Compile the suites of a folder into shared programs" ON)
set(TOLVANE_SUITE_GROUP_BATCH_SIZE 8 CACHE STRING "Suites per compiled source of a suite group")

set(_TOLVANE_SUITE_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/../tests/support)

# The properties of the suites of a group that must be alike, which the group's program takes from them.
set(_TOLVANE_SUITE_ALIKE_PROPERTIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES INCLUDE_DIRECTORIES LINK_OPTIONS
    LINK_DIRECTORIES AUTOMOC AUTOUIC AUTORCC AUTOUIC_SEARCH_PATHS AUTOUIC_OPTIONS AUTOMOC_MACRO_NAMES AUTOMOC_MOC_OPTIONS
    AUTORCC_OPTIONS RUNTIME_OUTPUT_DIRECTORY CXX_STANDARD)

# Called by tolvane_add_test for each suite that may share a program: the folder's suites are grouped
# once the folder has given them everything (at the end of its CMakeLists.txt).
function(tolvane_offer_suite_to_group name)
    if(NOT TOLVANE_SUITE_GROUPS)
        return()
    endif()
    set_property(DIRECTORY APPEND PROPERTY TOLVANE_SUITE_GROUP_OFFERS ${name})
    get_property(deferred DIRECTORY PROPERTY TOLVANE_SUITE_GROUP_DEFERRED)
    if(NOT deferred)
        set_property(DIRECTORY PROPERTY TOLVANE_SUITE_GROUP_DEFERRED ON)
        cmake_language(DEFER CALL _tolvane_group_suites)
    endif()
endfunction()

# Sets out_var to the suite's one C++ source when it can share a program, else to "".
function(_tolvane_groupable_source suite out_var)
    set(${out_var} "" PARENT_SCOPE)
    get_target_property(sources ${suite} SOURCES)
    get_target_property(source_dir ${suite} SOURCE_DIR)
    set(main "")
    foreach(source IN LISTS sources)
        if(source MATCHES "\\$<")
            return()
        endif()
        if(NOT IS_ABSOLUTE "${source}")
            set(source ${source_dir}/${source})
        endif()
        if(source MATCHES "\\.(h|hh|hpp)$")
            continue()
        endif()
        get_filename_component(file_name "${source}" NAME)
        if(main OR NOT file_name STREQUAL "${suite}.cpp")
            return()
        endif()
        set(main ${source})
    endforeach()
    if(NOT main)
        return()
    endif()
    # Compiled with options of its own, a source would be left out of the group's sources.
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION
                     SKIP_AUTOGEN SKIP_AUTOMOC SKIP_PRECOMPILE_HEADERS)
        get_source_file_property(value ${main} ${property})
        if(value)
            return()
        endif()
    endforeach()
    file(STRINGS "${main}" mains REGEX "^(QTEST_(MAIN|GUILESS_MAIN|APPLESS_MAIN)|TOLVANE_[A-Z_]+_TEST_MAIN)\\(")
    if(NOT mains)
        return()
    endif()
    file(STRINGS "${main}" apart REGEX
        "^(namespace QTest|namespace std|template *<>|[ \t]*#[ \t]*(define|undef|if|pragma)|int main *\\()|extern \"C\"|applicationFilePath")
    if(apart)
        return()
    endif()
    # Qt's declarations other than Q_DECLARE_METATYPE that specialise Qt's templates: they must be made
    # outside any namespace (SuiteGroup.h leaves the suite's namespace for Q_DECLARE_METATYPE only).
    file(STRINGS "${main}" apart REGEX
        "^Q_DECLARE_(TYPEINFO|SHARED|SHARED_NOT_COMPARABLE_TO_BOOL|MOVABLE_CONTAINER|INTERFACE|OPAQUE_POINTER|SEQUENTIAL_CONTAINER_METATYPE|ASSOCIATIVE_CONTAINER_METATYPE|SMART_POINTER_METATYPE|METATYPE_TEMPLATE_[12]ARG|BUILTIN_METATYPE) *\\(")
    if(apart)
        return()
    endif()
    # What runs before main in every suite of the program, not only in this one: a startup function, or a
    # file-scope initialiser that sets the environment, registers a meta type by a name another suite may
    # give its own type, or installs a message handler.
    file(STRINGS "${main}" apart REGEX
        "^Q_(COREAPP_STARTUP|CONSTRUCTOR|DESTRUCTOR)_FUNCTION *\\(|^[A-Za-z_].*[=({] *(::)?(qputenv|qunsetenv|setenv|putenv|unsetenv|qRegisterMetaType|qInstallMessageHandler|qSetMessagePattern|QLoggingCategory::setFilterRules)")
    if(apart)
        return()
    endif()
    # A free function at file scope that templates elsewhere find by the namespace of its argument's type
    # (an operator, qHash, toString, swap): in the suite's namespace it is no longer found for a type of
    # the program's, and the template takes another one without a word (a comparison by a conversion).
    # Nor one by the name of one of Qt's (qFuzzyCompare for points): in the namespace it hides Qt's.
    file(STRINGS "${main}" apart REGEX "^[A-Za-z_][A-Za-z0-9_<>, *&]*[ *&](operator[^A-Za-z0-9_]|(toString|swap|q[A-Z][A-Za-z0-9_]*) *\\()")
    if(apart)
        return()
    endif()
    set(${out_var} ${main} PARENT_SCOPE)
endfunction()

# Sets out_var to how the suite gets the objects of the object libraries among everything it links:
# "direct:<library>" for an object library it links, "within:<library>" for one whose objects come
# inside another library it links (StageLink's shared library holds StageLinkObjects). A program that
# got both would hold two copies of each of those objects. Sets libraries_var to the libraries of this
# project that it links, at any depth.
function(_tolvane_linked_objects target out_var libraries_var)
    set(result "")
    set(libraries "")
    set(seen "")
    set(pending ${target})
    while(pending)
        list(POP_FRONT pending item)
        if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
            set(item ${CMAKE_MATCH_1})
        endif()
        if(NOT TARGET ${item} OR item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${item})
        get_target_property(aliased ${item} ALIASED_TARGET)
        if(aliased)
            list(APPEND pending ${aliased})
            continue()
        endif()
        get_target_property(type ${item} TYPE)
        if(type STREQUAL "OBJECT_LIBRARY")
            list(APPEND result direct:${item})
        endif()
        get_target_property(imported ${item} IMPORTED)
        if(NOT imported AND type MATCHES "_LIBRARY$" AND NOT type STREQUAL "INTERFACE_LIBRARY")
            list(APPEND libraries ${item})
        endif()
        if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(sources ${item} SOURCES)
            string(REGEX MATCHALL "\\$<TARGET_OBJECTS:[^>]+>" within "${sources}")
            foreach(objects IN LISTS within)
                string(REGEX REPLACE "^\\$<TARGET_OBJECTS:([^>]+)>$" "within:\\1" objects "${objects}")
                list(APPEND result ${objects})
            endforeach()
        endif()
        set(properties INTERFACE_LINK_LIBRARIES)
        if(item STREQUAL target)
            set(properties LINK_LIBRARIES)
        elseif(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
            list(APPEND properties LINK_LIBRARIES)
        endif()
        foreach(property IN LISTS properties)
            get_target_property(links ${item} ${property})
            if(links)
                list(APPEND pending ${links})
            endif()
        endforeach()
    endwhile()
    list(REMOVE_DUPLICATES result)
    list(SORT result)
    set(${out_var} ${result} PARENT_SCOPE)
    set(${libraries_var} ${libraries} PARENT_SCOPE)
endfunction()

# Sets out_var to the compiled sources of a library of this project, as paths: two libraries that
# compile one source (FacadeKit and a build of it with other definitions) define the same symbols, and
# a program that links both runs the first one's wherever either is called, its suites' too.
function(_tolvane_library_sources library out_var)
    get_target_property(sources ${library} SOURCES)
    get_target_property(source_dir ${library} SOURCE_DIR)
    set(result "")
    foreach(source IN LISTS sources)
        if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(c|cc|cpp|cxx)$")
            continue()
        endif()
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${source_dir}")
        list(APPEND result "${source}")
    endforeach()
    set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# What must be alike for suites to share a program. Their libraries need not be: the program links
# them all (what an object library brings is looked at apart, _tolvane_group_suites).
function(_tolvane_suite_group_key suite out_var)
    _tolvane_qt_definitions(${suite} key)
    foreach(property IN LISTS _TOLVANE_SUITE_ALIKE_PROPERTIES)
        get_target_property(value ${suite} ${property})
        string(APPEND key "|${property}=${value}")
    endforeach()
    string(SHA1 key "${key}")
    set(${out_var} ${key} PARENT_SCOPE)
endfunction()

# The include lines of a suite's source, for the header included before a group's suites: a quoted
# name found beside the source is given as that file's path, so it names the same file from anywhere.
function(_tolvane_suite_includes source out_var)
    get_filename_component(dir "${source}" DIRECTORY)
    # Indented lines too: an include left out of the header would be included inside the suite's namespace.
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    set(result "")
    foreach(line IN LISTS lines)
        if(line MATCHES "\\.moc\"" OR line MATCHES "\"moc_")
            continue()
        endif()
        if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
            set(name ${CMAKE_MATCH_1})
            if(EXISTS "${dir}/${name}")
                get_filename_component(path "${dir}/${name}" ABSOLUTE)
                set(line "#include \"${path}\"")
            endif()
        endif()
        list(APPEND result "${line}")
    endforeach()
    set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# Deferred to the end of each folder that has suites: groups them.
function(_tolvane_group_suites)
    get_property(offers DIRECTORY PROPERTY TOLVANE_SUITE_GROUP_OFFERS)
    # Suites alike go to the first group of theirs that gets no object library's objects in the other
    # way from theirs; a suite that fits none starts a group.
    set(groups "")
    foreach(suite IN LISTS offers)
        _tolvane_groupable_source(${suite} source)
        if(NOT source)
            continue()
        endif()
        _tolvane_suite_group_key(${suite} key)
        _tolvane_linked_objects(${suite} objects libraries)
        set(other_ways "")
        foreach(way IN LISTS objects)
            string(REGEX REPLACE "^direct:" "within:" other "${way}")
            if(other STREQUAL way)
                string(REGEX REPLACE "^within:" "direct:" other "${way}")
            endif()
            list(APPEND other_ways ${other})
        endforeach()
        set(chosen "")
        foreach(group IN LISTS groups)
            if(NOT key_${group} STREQUAL key)
                continue()
            endif()
            set(clash FALSE)
            foreach(other IN LISTS other_ways)
                if(other IN_LIST objects_${group})
                    set(clash TRUE)
                    break()
                endif()
            endforeach()
            # Nor a library that compiles a source another library of the group compiles.
            foreach(library IN LISTS libraries)
                if(clash)
                    break()
                endif()
                if(library IN_LIST libraries_${group})
                    continue()
                endif()
                _tolvane_library_sources(${library} library_sources)
                foreach(source IN LISTS library_sources)
                    string(MAKE_C_IDENTIFIER "${source}" id)
                    if(DEFINED compiled_${group}_${id})
                        set(clash TRUE)
                        break()
                    endif()
                endforeach()
            endforeach()
            if(NOT clash)
                set(chosen ${group})
                break()
            endif()
        endforeach()
        if(chosen STREQUAL "")
            list(LENGTH groups chosen)
            list(APPEND groups ${chosen})
            set(key_${chosen} ${key})
            set(objects_${chosen} "")
            set(members_${chosen} "")
            set(libraries_${chosen} "")
        endif()
        foreach(library IN LISTS libraries)
            if(NOT library IN_LIST libraries_${chosen})
                list(APPEND libraries_${chosen} ${library})
                _tolvane_library_sources(${library} library_sources)
                foreach(source IN LISTS library_sources)
                    string(MAKE_C_IDENTIFIER "${source}" id)
                    set(compiled_${chosen}_${id} ${library})
                endforeach()
            endif()
        endforeach()
        list(APPEND objects_${chosen} ${objects})
        list(APPEND members_${chosen} ${suite})
    endforeach()
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" folder "${folder}")
    set(index 0)
    foreach(group IN LISTS groups)
        list(LENGTH members_${group} count)
        if(count LESS 2)
            continue()
        endif()
        math(EXPR index "${index} + 1")
        _tolvane_make_suite_group(suites_${folder}_${index} "${members_${group}}")
    endforeach()
endfunction()

function(_tolvane_make_suite_group group members)
    set(sources "")
    set(libraries "")
    set(dependencies "")
    set(includes "")
    foreach(suite IN LISTS members)
        get_target_property(suite_sources ${suite} SOURCES)
        get_target_property(source_dir ${suite} SOURCE_DIR)
        foreach(source IN LISTS suite_sources)
            if(NOT IS_ABSOLUTE "${source}")
                set(source ${source_dir}/${source})
            endif()
            list(APPEND sources ${source})
            if(source MATCHES "\\.cpp$")
                _tolvane_suite_includes(${source} suite_includes)
                list(APPEND includes ${suite_includes})
            endif()
        endforeach()
        get_target_property(suite_libraries ${suite} LINK_LIBRARIES)
        if(suite_libraries)
            list(APPEND libraries ${suite_libraries})
        endif()
        get_target_property(suite_dependencies ${suite} MANUALLY_ADDED_DEPENDENCIES)
        if(suite_dependencies)
            list(APPEND dependencies ${suite_dependencies})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES libraries)
    list(REMOVE_DUPLICATES includes)

    set(prelude ${CMAKE_CURRENT_BINARY_DIR}/${group}_prelude.h)
    get_filename_component(support ${_TOLVANE_SUITE_SUPPORT} ABSOLUTE)
    string(REPLACE ";" "\n" include_lines "${includes}")
    file(WRITE ${prelude}.in "// What the suites of ${group} include, included once before them all.\n#pragma once\n"
                             "${include_lines}\n#include \"${support}/SuiteGroup.h\"\n")
    configure_file(${prelude}.in ${prelude} COPYONLY)

    add_executable(${group} ${sources} ${support}/SuiteGroupMain.cpp)
    list(GET members 0 first)
    foreach(property IN LISTS _TOLVANE_SUITE_ALIKE_PROPERTIES)
        get_target_property(value ${first} ${property})
        if(NOT value STREQUAL "value-NOTFOUND")
            set_property(TARGET ${group} PROPERTY ${property} "${value}")
        endif()
    endforeach()
    target_link_libraries(${group} PRIVATE ${libraries})
    if(dependencies)
        list(REMOVE_DUPLICATES dependencies)
        add_dependencies(${group} ${dependencies})
    endif()
    # A class of a suite that holds a type from the suite's anonymous namespace: GCC takes that type for
    # one of a header, as the suite is included into a larger source, and warns.
    target_compile_options(${group} PRIVATE -Wno-subobject-linkage)
    set_target_properties(${group} PROPERTIES
        UNITY_BUILD ON
        UNITY_BUILD_MODE BATCH
        UNITY_BUILD_BATCH_SIZE ${TOLVANE_SUITE_GROUP_BATCH_SIZE}
        UNITY_BUILD_UNIQUE_ID TOLVANE_SUITE_ID
        UNITY_BUILD_CODE_BEFORE_INCLUDE "#include \"${prelude}\"\nnamespace TOLVANE_SUITE_ID {"
        UNITY_BUILD_CODE_AFTER_INCLUDE "}")
    set_source_files_properties(${support}/SuiteGroupMain.cpp TARGET_DIRECTORY ${group}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON SKIP_AUTOGEN ON)
    set_property(GLOBAL APPEND PROPERTY TOLVANE_TEST_PCH_SUITES ${group})

    # Each suite becomes the small program that starts the group's under the suite's name.
    get_property(pch_suites GLOBAL PROPERTY TOLVANE_TEST_PCH_SUITES)
    list(REMOVE_ITEM pch_suites ${members})
    set_property(GLOBAL PROPERTY TOLVANE_TEST_PCH_SUITES ${pch_suites})
    foreach(suite IN LISTS members)
        set_property(TARGET ${suite} PROPERTY SOURCES ${support}/SuiteGroupEntry.cpp)
        set_property(TARGET ${suite} PROPERTY LINK_LIBRARIES "")
        set_property(TARGET ${suite} PROPERTY INCLUDE_DIRECTORIES "")
        set_property(TARGET ${suite} PROPERTY COMPILE_DEFINITIONS "TOLVANE_SUITE_GROUP=\"$<TARGET_FILE_NAME:${group}>\"")
        set_target_properties(${suite} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
        add_dependencies(${suite} ${group})
    endforeach()
    set(programs "")
    foreach(suite IN LISTS members)
        list(APPEND programs $<TARGET_FILE:${suite}>)
    endforeach()
    string(REPLACE ";" "," programs "${programs}")
    add_test(NAME ${group} COMMAND ${CMAKE_COMMAND} -DGROUP=$<TARGET_FILE:${group}> -DSUITES=${programs}
                                   -P ${support}/CheckSuiteGroup.cmake)
    # No leak check: the programs only start and end, and the check at the end would double their time.
    set_tests_properties(${group} PROPERTIES LABELS suitegroups TIMEOUT 600 ENVIRONMENT
        "QT_QPA_PLATFORM=offscreen;QTWEBENGINE_DISABLE_SANDBOX=1;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tolvane-test-bus;ASAN_OPTIONS=detect_leaks=0")
    message(VERBOSE "Suite group ${group}: ${members}")
endfunction()

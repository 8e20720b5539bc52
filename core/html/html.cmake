# The presentation runtime: this folder is copied beside the program as "html" and, when a courseware
# package is prepared, over the unpacked package. Only the runtime's files go; this build file stays.
file(GLOB tolvane_html_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/*.js
    ${CMAKE_CURRENT_LIST_DIR}/*.css)
set(tolvane_html_outputs)
foreach(source IN LISTS tolvane_html_sources)
    get_filename_component(name ${source} NAME)
    set(output ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/html/${name})
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/html
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${output}
        DEPENDS ${source}
        COMMENT "Copying the presentation runtime: ${name}"
        VERBATIM)
    list(APPEND tolvane_html_outputs ${output})
endforeach()
add_custom_target(tolvane_html ALL DEPENDS ${tolvane_html_outputs})

# Teaching materials and recordings. Each piece lists its own sources; the material records define the
# library the others add to.
include(${CMAKE_CURRENT_LIST_DIR}/prep.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tab.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/records.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/window.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/extract.cmake)

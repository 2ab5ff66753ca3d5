# The library's sources for the programs that compile them directly (the
# native tests and the fuzz targets), read from the object list of
# src/Makevars.in, so the package build and these builds cannot drift apart:
# every "dir/name.o" there stands for src/dir/name.cpp.  Sets
# KORVESSA_SOURCES; CMake reconfigures when Makevars.in changes.
set(KORVESSA_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/../../src)
set(korvessa_makevars ${KORVESSA_SRC_DIR}/Makevars.in)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${korvessa_makevars})
file(STRINGS ${korvessa_makevars} korvessa_makevars_lines)
set(KORVESSA_SOURCES)
foreach(line IN LISTS korvessa_makevars_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(REGEX MATCHALL "[^ \t\\\\=]+" words "${line}")
  foreach(word IN LISTS words)
    if(word MATCHES "^[A-Za-z0-9_/]+\\.o$")
      string(REGEX REPLACE "\\.o$" ".cpp" source "${word}")
      if(NOT EXISTS ${KORVESSA_SRC_DIR}/${source})
        message(FATAL_ERROR "src/Makevars.in lists ${word}, but src/${source} does not exist")
      endif()
      list(APPEND KORVESSA_SOURCES ${KORVESSA_SRC_DIR}/${source})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES KORVESSA_SOURCES)
if(NOT KORVESSA_SOURCES)
  message(FATAL_ERROR "no object found in src/Makevars.in")
endif()

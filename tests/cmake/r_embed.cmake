# R's home, headers and shared library, for the programs that embed a real R
# (the native tests and the fuzz targets): sets R_HOME, R_INCLUDE and R_LIB.
execute_process(COMMAND R RHOME OUTPUT_VARIABLE R_HOME OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND R CMD config --cppflags OUTPUT_VARIABLE R_CPPFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^-I" "" R_INCLUDE "${R_CPPFLAGS}")
find_library(R_LIB R PATHS ${R_HOME}/lib NO_DEFAULT_PATH)

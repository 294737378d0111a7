# zelmor_build_stamp(<header>): writes a header with the build date and time
# in the form of the compiler's __DATE__ ("Oct  9 2024") and __TIME__
# ("08:21:46"), and the project version, without the compiler's own macros
# (they make every build differ). The time is the configuration time in UTC,
# or SOURCE_DATE_EPOCH when the environment sets it (string(TIMESTAMP) reads
# it), so that the same sources give the same binary.
function(zelmor_build_stamp header)
  string(TIMESTAMP month "%m" UTC)
  string(TIMESTAMP day "%d" UTC)
  string(TIMESTAMP year "%Y" UTC)
  string(TIMESTAMP clock "%H:%M:%S" UTC)
  # Month names without the locale's help; the day right-aligned in two.
  set(names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  string(REGEX REPLACE "^0" "" month "${month}")
  math(EXPR index "${month} - 1")
  list(GET names ${index} monthName)
  string(REGEX REPLACE "^0" " " day "${day}")
  set(ZELMOR_BUILD_DATE "${monthName} ${day} ${year}")
  set(ZELMOR_BUILD_TIME "${clock}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildStamp.h.in ${header} @ONLY)
endfunction()

# Build-speed settings for the test command's builds; a default build is unchanged.
#
# TOLVANE_LINKER (e.g. lld): the linker the compiler driver is told to use. The test
# builds link some sixty programs, several of them large with the sanitizers' runtime;
# lld links them several times faster than the default bfd linker.
set(TOLVANE_LINKER "" CACHE STRING "Linker for the compiler driver's -fuse-ld= (empty: the default)")
if(TOLVANE_LINKER)
  add_link_options(-fuse-ld=${TOLVANE_LINKER})
endif()

# TOLVANE_DEBUG_INFO (e.g. -g1): the debug information of Debug builds. The sanitized test
# build reads its debug information only to put file and line into a report's stack trace,
# which -g1's line tables give; full -g makes the objects and links several times larger.
set(TOLVANE_DEBUG_INFO "" CACHE STRING "Debug information flag for Debug builds (empty: -g)")
if(TOLVANE_DEBUG_INFO)
  string(REGEX REPLACE "(^| )-g[0-9a-z-]*( |$)" " " CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
  string(APPEND CMAKE_CXX_FLAGS_DEBUG " ${TOLVANE_DEBUG_INFO}")
endif()

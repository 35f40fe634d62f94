# Included by cpack for each package (CPACK_PROJECT_CONFIG_FILE). The DEB generator
# stamps every member of the package with SOURCE_DATE_EPOCH when it is set; without
# it, with the time of the build, and two builds of one commit differ. The time is
# the last commit's, or, outside a git checkout, the changelog's latest entry; a
# SOURCE_DATE_EPOCH given by the caller wins.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  return()
endif()
set(tolvane_epoch "")
find_program(TOLVANE_GIT git)
if(TOLVANE_GIT)
  execute_process(COMMAND ${TOLVANE_GIT} -C "${CPACK_TOLVANE_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE tolvane_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE tolvane_status)
  if(NOT tolvane_status EQUAL 0)
    set(tolvane_epoch "")
  endif()
endif()
if(NOT tolvane_epoch MATCHES "^[0-9]+$")
  # The trailer line of the newest entry: " -- Name <address>  Mon, 04 Jan 2027 12:00:00 +0000".
  file(STRINGS "${CPACK_TOLVANE_SOURCE_DIR}/packaging/changelog" tolvane_trailer
       REGEX "^ -- .*>  " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" tolvane_date "${tolvane_trailer}")
  if(tolvane_date)
    execute_process(COMMAND date -d "${tolvane_date}" +%s OUTPUT_VARIABLE tolvane_epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(tolvane_epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} "${tolvane_epoch}")
else()
  message(WARNING "no commit time or changelog date found: the packages carry the build's time")
endif()

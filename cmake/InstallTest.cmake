# The install test: install the build into a scratch prefix, move the prefix
# (so that nothing found through the build or source tree can serve), then run
# the installed tools from there. Arguments: BUILD_DIR, WORK_DIR, SANITIZED.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/first
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(RENAME ${WORK_DIR}/first ${WORK_DIR}/moved)
set(prefix ${WORK_DIR}/moved)

foreach(file IN ITEMS bin/fvshadow-sim bin/fvimage bin/fvshadow-te share/fvshadow/fvshadow.ffs
        share/fvshadow/fvshadow.te share/fvshadow/fvshadow.map share/fvshadow/fvshadow.stack
        share/fvshadow/fvshadow.config share/fvshadow/sample.json share/fvshadow/demo.json
        share/man/man1/fvshadow-sim.1 share/man/man1/fvimage.1 share/man/man1/fvshadow-te.1
        share/doc/fvshadow/REPORT.md share/doc/fvshadow/INTEGRATION.md)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installation lacks ${file}")
  endif()
endforeach()

file(READ ${prefix}/share/man/man1/fvshadow-sim.1 page)
if(NOT page MATCHES "Exit status")
  message(FATAL_ERROR "the manual page of fvshadow-sim lacks the exit status")
endif()

if(NOT SANITIZED)
  foreach(tool IN ITEMS fvshadow-sim fvimage fvshadow-te)
    file(STRINGS ${prefix}/bin/${tool} asan REGEX "__asan_init" LIMIT_COUNT 1)
    if(asan)
      message(FATAL_ERROR "${tool} is built with a sanitizer")
    endif()
  endforeach()
endif()

# The demo runs from the moved prefix in a directory of its own, and prints
# only its JSON report.
file(MAKE_DIRECTORY ${WORK_DIR}/run)
execute_process(COMMAND ${prefix}/bin/fvshadow-sim demo --json --dump dump
  WORKING_DIRECTORY ${WORK_DIR}/run
  RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed demo exited ${result}: ${errors}")
endif()
string(JSON sound GET "${report}" sound)
string(JSON image GET "${report}" platform image)
string(JSON boots LENGTH "${report}" boots)
if(NOT sound OR NOT image STREQUAL "sample" OR NOT boots EQUAL 4)
  message(FATAL_ERROR "the installed demo's report is not the demo's: ${sound} ${image} ${boots}")
endif()
execute_process(COMMAND ${prefix}/bin/fvshadow-sim record dump/boot1-saved-page.bin
  WORKING_DIRECTORY ${WORK_DIR}/run RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed record decoder exited ${result}: ${errors}")
endif()
# The installed tool gives the same report on both CPUs, but for each boot's
# "cpu" field, on the demo and on scenarios of other courses. Under the
# sanitizers the emulated runs take minutes: only unsanitized builds (the
# release package) run them.
function(run_installed name)
  execute_process(COMMAND ${prefix}/bin/fvshadow-sim ${ARGN} --json
    WORKING_DIRECTORY ${WORK_DIR}/run
    RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE errors)
  if(NOT result MATCHES "^[01]$")
    message(FATAL_ERROR "the installed fvshadow-sim ${ARGN} exited ${result}: ${errors}")
  endif()
  string(JSON boots LENGTH "${report}" boots)
  math(EXPR last "${boots} - 1")
  foreach(i RANGE ${last})
    string(JSON report REMOVE "${report}" boots ${i} cpu)
  endforeach()
  set(${name} "${report}" PARENT_SCOPE)
  set(${name}_result ${result} PARENT_SCOPE)
endfunction()
if(NOT SANITIZED)
  file(WRITE ${WORK_DIR}/run/s3-first.json [[{ "boots": [
    { "mode": "S3", "expect": { "course": "s3-no-record" } },
    { "mode": "FULL", "expect": { "course": "fresh" } },
    { "mode": "S3", "expect": { "course": "s3" } } ] }]])
  file(WRITE ${WORK_DIR}/run/changed-copy.json [[{ "digestVariable": true,
    "cmos": { "0x84": 1, "0xF0": 1 },
    "variables": { "Setup": { "size": 402, "bytes": { "246": 0, "247": 1, "258": 1 } } },
    "boots": [
    { "mode": "FULL", "corrupt": [ { "fv": 1, "offset": "0x100", "xor": 1 } ] },
    { "mode": "FULL", "expect": { "course": "fresh" } },
    { "mode": "FULL", "digestVariable": "corrupt" },
    { "mode": "S3" } ] }]])
  file(WRITE ${WORK_DIR}/run/failures.json [[{ "layout": "synthesize", "boots": [
    { "mode": "FULL", "fail": [ { "service": "AllocatePages", "call": 2, "status": "EFI_OUT_OF_RESOURCES" } ] },
    { "mode": "FULL" },
    { "mode": "RECOVERY" } ] }]])
  foreach(scenario IN ITEMS demo s3-first changed-copy failures)
    if(scenario STREQUAL "demo")
      set(arguments demo)
    else()
      set(arguments run ${scenario}.json)
    endif()
    run_installed(native ${arguments} --cpu native)
    run_installed(emulated ${arguments} --cpu emulated)
    if(NOT native_result EQUAL emulated_result OR NOT native STREQUAL emulated)
      message(FATAL_ERROR "the installed tool's reports of ${scenario} differ between the CPUs "
                          "(exit ${native_result} and ${emulated_result}):\n${native}\n${emulated}")
    endif()
  endforeach()
endif()

execute_process(COMMAND ${prefix}/bin/fvimage --version OUTPUT_VARIABLE version RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT version MATCHES "^fvimage [0-9]")
  message(FATAL_ERROR "fvimage --version: ${version}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})

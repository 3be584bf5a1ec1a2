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
        share/man/man1/fvshadow-sim.1.gz share/man/man1/fvimage.1.gz
        share/man/man1/fvshadow-te.1.gz share/fvshadow/fvshadow.depex include/fvshadow/HobRomImage.h
        share/doc/fvshadow/REPORT.md share/doc/fvshadow/INTEGRATION.md
        share/doc/fvshadow/SCENARIO.md share/doc/fvshadow/copyright share/doc/fvshadow/changelog.gz)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installation lacks ${file}")
  endif()
endforeach()

# Each manual page has every subcommand with its options and the sections a
# user looks for; fvshadow-sim's lists the scenario keys.
foreach(check IN ITEMS
        "fvshadow-sim|plan|run|demo|record|\\-\\-boot\\-fv|\\-\\-dump|\\-\\-at|SCENARIO KEYS|digestVariable|modeAtEndOfPei"
        "fvimage|build|list|\\-\\-base|\\-\\-quiet"
        "fvshadow-te|rebase\\-peim|check\\-xip|\\-\\-file\\-address|\\-\\-xip\\-address|\\-\\-erase\\-polarity")
  string(REPLACE "|" ";" words "${check}")
  list(POP_FRONT words tool)
  execute_process(COMMAND gzip -dc ${prefix}/share/man/man1/${tool}.1.gz OUTPUT_VARIABLE page
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the manual page of ${tool} is not gzip data")
  endif()
  foreach(word IN LISTS words ITEMS "SH COMMANDS" "SH \"EXIT STATUS\"" "SH FILES" "SH EXAMPLES"
          "SH \"SEE ALSO\"")
    string(FIND "${page}" "${word}" at)
    if(at LESS 0)
      message(FATAL_ERROR "the manual page of ${tool} lacks '${word}'")
    endif()
  endforeach()
  execute_process(COMMAND man --warnings -l -Tutf8 ${prefix}/share/man/man1/${tool}.1.gz
    OUTPUT_QUIET ERROR_VARIABLE warnings RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR warnings)
    message(FATAL_ERROR "man ${tool}.1.gz: ${result} ${warnings}")
  endif()
endforeach()

# The writer's header compiles on its own as C99 and as C++, as installed.
foreach(language IN ITEMS "c;-std=c99" "c++;-std=c++11")
  list(GET language 0 name)
  list(GET language 1 standard)
  execute_process(COMMAND gcc -x ${name} ${standard} -pedantic -Wall -Wextra -Werror
                          -fsyntax-only -I${prefix}/include ${prefix}/include/fvshadow/HobRomImage.h
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the installed HobRomImage.h does not compile as ${name} ${standard}: ${errors}")
  endif()
endforeach()

# The dependency expression file is the FFS file's PEI_DEPEX section body:
# after the 24-byte file header, a 4-byte section header of size 6, type 0x1B.
file(READ ${prefix}/share/fvshadow/fvshadow.depex depex HEX)
file(READ ${prefix}/share/fvshadow/fvshadow.ffs section HEX OFFSET 24 LIMIT 6)
if(NOT depex STREQUAL "0608" OR NOT section STREQUAL "0600001b0608")
  message(FATAL_ERROR "fvshadow.depex (${depex}) is not the PEIM's depex section (${section})")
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

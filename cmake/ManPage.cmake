# Writes a tool's manual page, gzip-compressed: help2man from its --help, with
# a COMMANDS section made of each subcommand's --help, the static sections of
# docs/man/TOOL.h2m (EXIT STATUS, FILES, EXAMPLES, SEE ALSO) and, when given,
# a document shown as preformatted text in a section of its own.
# Arguments: TOOL (the program), NAME (its one-line description), STATIC (the
# .h2m file), EXTRA_SECTION and EXTRA_FILE (optional), WORK_DIR, OUTPUT (.1.gz),
# HELP2MAN.
function(roff_text text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help exited ${result}")
endif()
# The subcommands are the first words of the lines CLI11 lists under
# "Subcommands:", up to the blank line after them.
string(REGEX MATCH "Subcommands:\n((  [^\n]*\n)+)" listed "${help}")
if(NOT listed)
  message(FATAL_ERROR "${TOOL} --help lists no subcommands")
endif()
string(REGEX MATCHALL "\n  ([a-z][a-z0-9-]*)" words "\n${CMAKE_MATCH_1}")
# CLI11 repeats the program's footer under each subcommand's help: kept once.
string(FIND "${help}" "${listed}" at)
string(LENGTH "${listed}" length)
math(EXPR at "${at} + ${length}")
string(SUBSTRING "${help}" ${at} -1 footer)
string(STRIP "${footer}" footer)
set(include "[COMMANDS]\n")
foreach(word IN LISTS words)
  string(STRIP "${word}" command)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${command} --help exited ${result}")
  endif()
  if(footer)
    string(REPLACE "${footer}" "" text "${text}")
  endif()
  string(STRIP "${text}" text)
  roff_text("${text}\n" text)
  string(APPEND include ".SS ${command}\n.nf\n${text}.fi\n")
endforeach()
if(EXTRA_FILE)
  file(READ ${EXTRA_FILE} extra)
  roff_text("${extra}" extra)
  string(APPEND include "\n[${EXTRA_SECTION}]\n.nf\n${extra}\n.fi\n")
endif()
file(READ ${STATIC} static)
string(APPEND include "\n${static}")
get_filename_component(name ${TOOL} NAME)
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/${name}.h2m "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --source=fvshadow
                        "--name=${NAME}" --include=${WORK_DIR}/${name}.h2m
                        --output=${WORK_DIR}/${name}.1 ${TOOL}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man ${name} exited ${result}")
endif()
# -n: no name or time stamp, so the package is reproducible.
execute_process(COMMAND gzip -9nf ${WORK_DIR}/${name}.1 RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip ${name}.1 exited ${result}")
endif()
file(RENAME ${WORK_DIR}/${name}.1.gz ${OUTPUT})

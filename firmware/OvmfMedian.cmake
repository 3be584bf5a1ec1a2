# Prints the median size of the PE32 sections of the PEIMs in the OVMF IA32
# PEI FV, for comparison with the module's TE image. Extracts the firmware
# image afresh into WORK_DIR and reads UEFIExtract's report.
#   cmake -DFD=... -DWORK_DIR=... -DFIGURES_TOOL=... -P OvmfMedian.cmake
find_program(UEFIEXTRACT UEFIExtract)
if(NOT UEFIEXTRACT OR NOT EXISTS "${FD}")
  message(STATUS "OVMF comparison skipped: needs UEFIExtract and ${FD}")
  return()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
get_filename_component(name "${FD}" NAME)
file(COPY "${FD}" DESTINATION "${WORK_DIR}")
execute_process(COMMAND "${UEFIEXTRACT}" "${name}" all
  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK_DIR}/${name}.report.txt")
  message(FATAL_ERROR "UEFIExtract failed on ${FD} (${rc})")
endif()
execute_process(COMMAND "${FIGURES_TOOL}" ovmf-median "${WORK_DIR}/${name}.report.txt"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ovmf-median failed (${rc})")
endif()

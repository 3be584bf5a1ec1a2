# Run by cpack for the .deb once the files are staged: compresses every
# document in usr/share/doc/fvshadow larger than 4 KiB, as Debian keeps them.
file(GLOB_RECURSE docs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/fvshadow/*.md"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/share/doc/fvshadow/*.md")
foreach(doc IN LISTS docs)
  file(SIZE ${doc} size)
  if(size GREATER 4096)
    execute_process(COMMAND gzip -9n ${doc} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "gzip ${doc} exited ${result}")
    endif()
  endif()
endforeach()

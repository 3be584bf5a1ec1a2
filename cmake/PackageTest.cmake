# The package test: cpack into a scratch directory, then lintian on the .deb
# (no error allowed) and the layout of both packages. Arguments: BUILD_DIR,
# WORK_DIR, VERSION.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack exited ${result}: ${output}")
endif()
set(name fvshadow-${VERSION}-i386)

find_program(LINTIAN lintian REQUIRED)
execute_process(COMMAND ${LINTIAN} --fail-on error ${WORK_DIR}/${name}.deb
  RESULT_VARIABLE result OUTPUT_VARIABLE tags ERROR_VARIABLE errors)
message(STATUS "lintian: ${tags}")
if(NOT result EQUAL 0 OR tags MATCHES "(^|\n)E: ")
  message(FATAL_ERROR "lintian finds errors in ${name}.deb:\n${tags}${errors}")
endif()

execute_process(COMMAND dpkg-deb -c ${WORK_DIR}/${name}.deb OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c exited ${result}")
endif()
foreach(file IN ITEMS ./usr/share/doc/fvshadow/copyright ./usr/share/doc/fvshadow/changelog.gz
        ./usr/share/doc/fvshadow/INTEGRATION.md.gz ./usr/share/man/man1/fvshadow-sim.1.gz
        ./usr/include/fvshadow/HobRomImage.h ./usr/share/fvshadow/fvshadow.depex)
  string(FIND "${listing}" " ${file}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "${name}.deb lacks ${file}:\n${listing}")
  endif()
endforeach()

# The tarball: one top directory holding the installation as it is (bin/,
# include/, share/), no usr/ level.
execute_process(COMMAND tar tzf ${WORK_DIR}/${name}.tar.gz OUTPUT_VARIABLE entries
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "tar tzf exited ${result}")
endif()
string(REGEX REPLACE "\n$" "" entries "${entries}")
string(REPLACE "\n" ";" entries "${entries}")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^${name}/(bin|include|share)(/|$)")
    message(FATAL_ERROR "${name}.tar.gz holds ${entry} outside bin/, include/ and share/")
  endif()
endforeach()
foreach(entry IN ITEMS bin/fvshadow-sim share/fvshadow/fvshadow.ffs share/doc/fvshadow/INTEGRATION.md)
  list(FIND entries ${name}/${entry} at)
  if(at LESS 0)
    message(FATAL_ERROR "${name}.tar.gz lacks ${entry}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

# Run by cpack once the files are staged (CPACK_PRE_BUILD_SCRIPTS), for what a Debian package build does last:
# the program stripped as Debian ships programs (its symbols stay in the build folder), and the changelog of the
# version being packed, so that "cpack -D CPACK_PACKAGE_VERSION=..." packs another version consistently.
set(doc_dir "${CPACK_TEMPORARY_DIRECTORY}/usr/share/doc/bedsore-server")
execute_process(COMMAND "${CPACK_BEDSORE_STRIP}" --remove-section=.comment --remove-section=.note
                        "${CPACK_TEMPORARY_DIRECTORY}/usr/lib/bedsore-server/bedsore-server" COMMAND_ERROR_IS_FATAL ANY)

set(source_dir "${CPACK_BEDSORE_SOURCE_DIR}")

set(origin "Built from the project's sources.")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(git_program git)
if(git_program AND EXISTS "${source_dir}/.git")
  execute_process(COMMAND "${git_program}" -C "${source_dir}" log -1 "--format=%h%n%aD"
                  OUTPUT_VARIABLE head RESULT_VARIABLE git_result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(git_result EQUAL 0 AND head MATCHES "^([0-9a-f]+)\n(.+)$")
    set(origin "Built from the project's sources at commit ${CMAKE_MATCH_1}; the changes are\n    the project's history there.")
    set(date "${CMAKE_MATCH_2}")
  endif()
endif()

file(MAKE_DIRECTORY "${doc_dir}")
file(WRITE "${doc_dir}/changelog"
     "bedsore-server (${CPACK_PACKAGE_VERSION}) stable; urgency=medium\n\n  * ${origin}\n\n -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
execute_process(COMMAND gzip -9nf "${doc_dir}/changelog" RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed")
endif()
file(CHMOD "${doc_dir}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

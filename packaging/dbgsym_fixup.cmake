# Run by CPack after packaging (CPACK_POST_BUILD_SCRIPTS): repacks the
# debug-symbol package that CPack's DEB generator made, which lists its
# files under their staging paths in md5sums, leaves the debug files
# executable and has no documentation. The debug files become 0644, md5sums
# lists them by their installed paths, and the documentation directory is a
# link to the main package's.
# CPACK_PACKAGE_FILES: the packages in their staging place, before CPack
# copies them to the output directory.
set(tmx_ddebs ${CPACK_PACKAGE_FILES})
list(FILTER tmx_ddebs INCLUDE REGEX "-dbgsym_[^/]*\\.ddeb$")
foreach(ddeb IN LISTS tmx_ddebs)
  set(root "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-fixup")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -R "${ddeb}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb -f "${ddeb}" Package
    OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  # As Debian's own debug packages: the documentation is the main package's
  # (a symbolic link), on which it depends in the same version.
  string(REGEX REPLACE "-dbgsym$" "" main_package "${package}")
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${main_package}" "${root}/usr/share/doc/${package}" SYMBOLIC)
  file(READ "${root}/DEBIAN/control" control)
  if(NOT control MATCHES "(^|\n)Source:")
    string(REGEX REPLACE "(^|\n)(Package: [^\n]*\n)" "\\1\\2Source: ${main_package}\n" control "${control}")
    file(WRITE "${root}/DEBIAN/control" "${control}")
  endif()
  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/lib/*")
  list(SORT debug_files)
  set(md5sums "")
  foreach(path IN LISTS debug_files)
    if(path MATCHES "\\.debug$")
      file(CHMOD "${root}/${path}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(MD5 "${root}/${path}" sum)
    string(APPEND md5sums "${sum}  ${path}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")
  file(CHMOD "${root}/DEBIAN/md5sums" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${root}" "${ddeb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()

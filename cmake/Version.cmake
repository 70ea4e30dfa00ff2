# The version text and the build date are fixed when the build is configured;
# a new commit or checkout configures the build again (the git reflog of HEAD
# is a configure dependency), so the version always names the built commit.
#
# The version grows with every commit, so that dpkg and apt take each newer
# build as an upgrade:
#   the commit tagged v<project version>:  0.4.0
#   any other commit:                      0.4.0+git<commits>.g<hash>   (e.g. 0.4.0+git199.gc54e41f)
#   uncommitted changes:                   ... .dirty appended
#   no git (a source archive):             0.4.0
# <commits> counts the commits reachable from HEAD, which only grows along a
# branch. The project version is that of the last release: a release raises it
# in project() and tags that commit v<version>.
#
# The same rule runs in script mode for the package test:
#   cmake -DTMX_PROJECT_VERSION=0.4.0 -DTMX_GIT_DIR=<checkout> -P cmake/Version.cmake

function(tmx_git_version out project_version dir)
  set(version "${project_version}")
  execute_process(
    COMMAND git rev-parse --short=7 HEAD
    WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE failed
    OUTPUT_VARIABLE hash
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed)
    execute_process(
      COMMAND git tag --points-at HEAD --list "v${project_version}"
      WORKING_DIRECTORY "${dir}"
      OUTPUT_VARIABLE tag
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT tag STREQUAL "v${project_version}")
      execute_process(
        COMMAND git rev-list --count HEAD
        WORKING_DIRECTORY "${dir}"
        OUTPUT_VARIABLE commits
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(APPEND version "+git${commits}.g${hash}")
    endif()
    execute_process(
      COMMAND git status --porcelain --untracked-files=no
      WORKING_DIRECTORY "${dir}"
      OUTPUT_VARIABLE changes
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(changes)
      if(version MATCHES "\\+")
        string(APPEND version ".dirty")
      else()
        string(APPEND version "+dirty")
      endif()
    endif()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  tmx_git_version(version "${TMX_PROJECT_VERSION}" "${TMX_GIT_DIR}")
  message("${version}")
  return()
endif()

tmx_git_version(TMX_VERSION "${PROJECT_VERSION}" "${CMAKE_SOURCE_DIR}")
execute_process(
  COMMAND git rev-parse --absolute-git-dir
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE tmx_git_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
foreach(tmx_git_file IN ITEMS HEAD logs/HEAD)
  if(tmx_git_dir AND EXISTS "${tmx_git_dir}/${tmx_git_file}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tmx_git_dir}/${tmx_git_file}")
  endif()
endforeach()
string(TIMESTAMP TMX_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)

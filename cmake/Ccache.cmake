# Compiles through ccache when it is installed and no other launcher was
# chosen. The cache stays in ccache's default per-user location; paths under
# the source root are hashed relative to it, so that clones in other folders
# share the cache.
find_program(TMX_CCACHE ccache)
if(TMX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
      ${TMX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher} CACHE STRING "Compiler launcher (ccache)")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher} CACHE STRING "Compiler launcher (ccache)")
endif()

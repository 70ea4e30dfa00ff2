add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 gates <expected> on the C++20 concepts level; clang >= 16
  # implements what it needs but does not announce it yet.
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
# Source paths in log records are relative to the repository root. A compiler
# cache that rewrites absolute paths relative to the build directory hands
# the compiler "../libs/..." instead, so that form is mapped too.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
file(RELATIVE_PATH tmx_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" tmx_source_from_build "${tmx_source_from_build}")
if(tmx_source_from_build)
  add_compile_options(-fmacro-prefix-map=${tmx_source_from_build}/=)
endif()

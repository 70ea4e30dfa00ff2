add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 gates <expected> on the C++20 concepts level; clang >= 16
  # implements what it needs but does not announce it yet.
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports impossible overlaps in libstdc++'s own string copies when
  # a literal is added to or assigned into a string after inlining (GCC bug
  # 105329): the report points into char_traits.h, never at our code.
  add_compile_options(-Wno-restrict)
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

# Clang checks the lock annotations of libs/base/thread_annotations.h.
option(TMX_THREAD_SAFETY "Fail the build on a thread-safety analysis warning (clang only)" OFF)
if(TMX_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TMX_THREAD_SAFETY needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  add_compile_options(-Wthread-safety -Werror=thread-safety)
  try_compile(tmx_unguarded_write_compiles ${CMAKE_BINARY_DIR}/thread_safety_probe
    SOURCES ${CMAKE_SOURCE_DIR}/cmake/thread_safety_probe.cpp
    COMPILE_DEFINITIONS -Wthread-safety -Werror=thread-safety -I${CMAKE_SOURCE_DIR}
    CXX_STANDARD 23)
  if(tmx_unguarded_write_compiles)
    message(FATAL_ERROR "the thread-safety analysis accepts an unguarded write "
                        "(cmake/thread_safety_probe.cpp): the annotations check nothing")
  endif()
endif()

# Every dependency is a Debian package installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

# Qpid Proton C++ ships no usable CMake or pkg-config package on Debian.
find_path(PROTON_CPP_INCLUDE_DIR proton/container.hpp REQUIRED)
find_library(PROTON_CPP_LIBRARY qpid-proton-cpp REQUIRED)
# The C library under it, for what the C++ binding does not give (the
# broker's condition of a refused delivery).
find_library(PROTON_C_LIBRARY qpid-proton REQUIRED)
add_library(proton::cpp UNKNOWN IMPORTED)
set_target_properties(proton::cpp PROPERTIES
  IMPORTED_LOCATION ${PROTON_CPP_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PROTON_CPP_INCLUDE_DIR})
target_link_libraries(proton::cpp INTERFACE ${PROTON_C_LIBRARY} OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)

if(TMX_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TMX_BENCH)
  find_package(benchmark REQUIRED)
endif()

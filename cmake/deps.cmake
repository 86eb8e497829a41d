# Third-party libraries, all from Debian packages (see scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
find_package(nlohmann_json 3 REQUIRED)

# BLAKE3 is compiled from the C sources that librust-blake3-dev installs,
# with its runtime SIMD dispatch.
file(GLOB ORV_BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT ORV_BLAKE3_DIRS)
list(POP_BACK ORV_BLAKE3_DIRS ORV_BLAKE3_DIR)
if(NOT ORV_BLAKE3_DIR OR NOT EXISTS "${ORV_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
set(ORV_BLAKE3_SOURCES
  ${ORV_BLAKE3_DIR}/blake3.c
  ${ORV_BLAKE3_DIR}/blake3_dispatch.c
  ${ORV_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND ORV_BLAKE3_SOURCES
    ${ORV_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${ORV_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${ORV_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${ORV_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  add_library(orv_blake3_c STATIC ${ORV_BLAKE3_SOURCES})
else()
  add_library(orv_blake3_c STATIC ${ORV_BLAKE3_SOURCES})
  target_compile_definitions(orv_blake3_c PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(orv_blake3_c SYSTEM PUBLIC ${ORV_BLAKE3_DIR})
set_target_properties(orv_blake3_c PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Build helpers shared by every area.

set(ORV_WARNINGS -Wall -Wextra -Wshadow -Wimplicit-fallthrough -Wformat=2 -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12's flow-based warnings misfire on std::variant and short vectors at
  # -O2 and under sanitizers; they stay visible but do not fail the build.
  list(APPEND ORV_WARNINGS -Wno-error=maybe-uninitialized -Wno-error=array-bounds
       -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=stringop-overread)
endif()

if(ORVANE_SANITIZE)
  add_compile_options(-fsanitize=${ORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ORVANE_SANITIZE})
  if(ORVANE_SANITIZE MATCHES "undefined")
    # The undefined-behaviour runtime exports the program's symbols, so the
    # web view's uninstrumented JavaScript engine ends up calling our
    # instrumented copies of standard-library templates on its own objects,
    # whose type information the vptr check cannot read: a false report
    # that would end the window. Every other check stays.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
endif()
if(ORVANE_FUZZ)
  # Every library gets coverage feedback, so fuzzers explore past their entry.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(ORVANE_SANITIZE STREQUAL "thread")
  set(ORV_TSAN_BUILD ON)
else()
  set(ORV_TSAN_BUILD OFF)
endif()

if(ORVANE_TIDY)
  find_program(CLANG_TIDY_PROGRAM clang-tidy REQUIRED)
endif()

# orv_optional_subdirectory(dir): areas appear in the tree one at a time.
function(orv_optional_subdirectory dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()

function(orv_apply_project_flags target)
  target_compile_options(${target} PRIVATE ${ORV_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(ORVANE_TIDY)
    set_target_properties(${target} PROPERTIES CXX_CLANG_TIDY "${CLANG_TIDY_PROGRAM}")
  endif()
endfunction()

# orv_library(NAME n SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per area. Headers are included by their path from the
# project root ("core/base/result.h").
function(orv_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  orv_apply_project_flags(${A_NAME})
endfunction()

# orv_tests(NAME n [RECURSE] [DEPS ...] [EXTRA_SOURCES ...])
# Every *_test.cc in the calling folder (and, with RECURSE, in every folder
# below it) is compiled into the test binary n, so no test file can drop out
# of the build. Files named *_tsan_test.cc go into a second binary
# n_concurrency, labelled "concurrency"; the TSan build builds and runs only
# those.
function(orv_tests)
  if(NOT ORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "RECURSE" "NAME" "DEPS;EXTRA_SOURCES" ${ARGN})
  if(A_RECURSE)
    set(glob GLOB_RECURSE)
  else()
    set(glob GLOB)
  endif()
  file(${glob} all_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  file(${glob} tsan_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_tsan_test.cc")
  set(plain_tests ${all_tests})
  if(tsan_tests)
    list(REMOVE_ITEM plain_tests ${tsan_tests})
  endif()
  if(plain_tests)
    _orv_test_binary(${A_NAME} "${plain_tests}" "${A_DEPS}" "${A_EXTRA_SOURCES}" "")
    if(ORV_TSAN_BUILD)
      set_target_properties(${A_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
  if(tsan_tests)
    _orv_test_binary(${A_NAME}_concurrency "${tsan_tests}" "${A_DEPS}" "${A_EXTRA_SOURCES}" "concurrency")
    add_dependencies(concurrency_tests ${A_NAME}_concurrency)
  endif()
endfunction()

function(_orv_test_binary name sources deps extra label)
  add_executable(${name} ${sources} ${extra})
  target_link_libraries(${name} PRIVATE ${deps} orv_testing GTest::gtest GTest::gtest_main)
  orv_apply_project_flags(${name})
  target_compile_definitions(${name} PRIVATE ORVANE_TESTDATA_DIR="${ORVANE_TESTDATA_DIR}")
  if(label)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label} TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# orv_benchmark(NAME n SOURCES ... DEPS ...)
function(orv_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  orv_apply_project_flags(${A_NAME})
  target_compile_definitions(${A_NAME} PRIVATE ORVANE_TESTDATA_DIR="${ORVANE_TESTDATA_DIR}")
endfunction()

# orv_fuzzer(NAME n SOURCES ... DEPS ...): a libFuzzer target.
function(orv_fuzzer)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  orv_apply_project_flags(${A_NAME})
endfunction()

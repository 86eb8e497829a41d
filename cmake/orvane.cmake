# Build helpers shared by every area.

set(ORV_WARNINGS -Wall -Wextra -Wshadow -Wimplicit-fallthrough -Wformat=2 -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12's flow-based warnings misfire on std::variant and short vectors at
  # -O2 and under sanitizers; they stay visible but do not fail the build.
  list(APPEND ORV_WARNINGS -Wno-error=maybe-uninitialized -Wno-error=array-bounds
       -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=stringop-overread)
endif()

# lld links the sanitizer builds' large binaries in a small part of the
# default linker's time.
find_program(ORV_LLD ld.lld)
if(ORV_LLD)
  add_link_options(-fuse-ld=lld)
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
    # Three checks are left to AddressSanitizer or to the processor, and
    # they alone took about half of every file's compile time: null and
    # object-size (AddressSanitizer reports a null dereference and every
    # access outside an object's bounds) and alignment (x86-64 loads
    # misaligned values, and the wire readers copy bytes out with memcpy).
    add_compile_options(-fno-sanitize=null,object-size,alignment)
  endif()
endif()

# In the AddressSanitizer build the tests' own code (and the test-only
# helper libraries) compiles at -O0 without debug information: it runs once
# per test and spends its time in the libraries it calls, which keep the
# build's level and line tables (a report names the library's file and
# line; a failed check names its own), and it compiles in about a third
# less time. Under ThreadSanitizer -O0 compiles slower than -O1, so the
# tests keep the build's level there. orv_test_code(target) marks such a
# target.
function(orv_test_code target)
  if(ORVANE_SANITIZE MATCHES "address")
    target_compile_options(${target} PRIVATE -O0 -g0)
  endif()
endfunction()

# In the AddressSanitizer build the window's side (desktop/) compiles at
# -O0, keeping its line tables: its tests spend their time in the engine and
# the crypto below it, while the sanitizers' instrumentation of its JSON
# encoders and command handlers at -O1 took a fifth of the build's compile
# time (the page's record encoders alone two minutes of a core, a third of
# that at -O0). The test relay keeps -O1: every engine test runs through it.
# orv_library applies it.
function(_orv_glue_code target)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ORVANE_SANITIZE MATCHES "address" AND rel MATCHES "^desktop(/|$)")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()
if(ORVANE_FUZZ)
  # Every library gets coverage feedback, so fuzzers explore past their entry.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
# A clang test tree under AddressSanitizer builds the fuzz targets as well
# and replays their seeds as tests (orv_fuzzer).
if(ORVANE_TESTS AND NOT ORVANE_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND ORVANE_SANITIZE MATCHES "address")
  set(ORVANE_FUZZ_REPLAY ON)
else()
  set(ORVANE_FUZZ_REPLAY OFF)
endif()
if(ORVANE_SANITIZE STREQUAL "thread")
  set(ORV_TSAN_BUILD ON)
else()
  set(ORV_TSAN_BUILD OFF)
endif()

if(ORVANE_TIDY)
  find_program(CLANG_TIDY_PROGRAM clang-tidy REQUIRED)
endif()

# Batches: a library's or test binary's files compile a few at a time, one
# compiler run per batch (ORVANE_UNITY). Most of a file's compile time goes to
# the headers it shares with its neighbours and to the inline code they
# instantiate, which a batch reads and emits once. The batch files are
# written to the build folder and include the files by their path from the
# project root, so they name no folder of this checkout and a clone in
# another folder still finds them in the compiler cache.
#
# Files of one batch share a translation unit, so two files whose unnamed
# namespaces (or file-level statics) define the same name go to different
# batches: _orv_local_names reads those names from the files' top-level
# lines. The batches are made when CMake runs; a file given a new local name
# that another file of its batch also defines fails to compile until CMake
# runs again (or the name is made distinct).
# Sixteen files a batch rather than eight: a cold build on two cores takes
# about 5% less time under AddressSanitizer and 7% less under
# ThreadSanitizer (the shared headers are read half as often), at the cost
# of recompiling a larger batch when one of its files changes. A build
# folder keeps the value it was configured with.
option(ORVANE_UNITY "Compile each target's files in batches" ON)
set(ORVANE_UNITY_BATCH 16 CACHE STRING "Most files per batch")

# _orv_local_names(file out_var): the names a file defines at its top level
# in an unnamed namespace or as statics.
function(_orv_local_names file out)
  file(STRINGS "${file}" lines REGEX "^[A-Za-z}]")
  set(names)
  set(local OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^namespace {")
      set(local ON)
      continue()
    elseif(line MATCHES "^}  // namespace$")
      set(local OFF)
      continue()
    endif()
    if(line MATCHES "^static +(.*)$")
      set(line "${CMAKE_MATCH_1}")
    elseif(NOT local)
      continue()
    endif()
    if(line MATCHES "^(TEST|TYPED_TEST|INSTANTIATE_|REGISTER_|namespace |using namespace |template *<[^>]*> *$|}|return )")
      continue()
    endif()
    string(REGEX REPLACE "^template *<[^>]*> *" "" line "${line}")
    if(line MATCHES "^(struct|class|enum class|enum struct|enum|union) +([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names "${CMAKE_MATCH_2}")
    elseif(line MATCHES "^using +([A-Za-z_][A-Za-z0-9_]*) *=")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([^(=;{[]*[^A-Za-z0-9_:(=;{[])?([A-Za-z_][A-Za-z0-9_]*) *[(=;{[]")
      if(NOT CMAKE_MATCH_2 STREQUAL "operator")
        list(APPEND names "${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
  if(names)
    list(REMOVE_DUPLICATES names)
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# _orv_in_area_order(out_var files...): engine files (paths from the
# project root) ordered by their area's place in scripts/engine_layers.txt,
# bottom first; files of one area keep their order. A file in no listed area
# comes last (the layer check refuses it).
function(_orv_in_area_order out)
  set(table "${PROJECT_SOURCE_DIR}/scripts/engine_layers.txt")
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${table}")
  file(STRINGS "${table}" lines)
  set(areas)
  set(in_layers OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[")
      set(in_layers OFF)
      if(line STREQUAL "[layers]")
        set(in_layers ON)
      endif()
    elseif(in_layers AND line MATCHES "^[a-z_]+: *(.*)$")
      string(REGEX REPLACE " +" ";" listed "${CMAKE_MATCH_1}")
      list(APPEND areas ${listed})
    endif()
  endforeach()
  list(LENGTH areas count)
  foreach(i RANGE ${count})
    set(rank_${i})
  endforeach()
  foreach(rel IN LISTS ARGN)
    # The deepest listed area holding the file: hub/room_records before hub.
    set(best ${count})
    set(best_length 0)
    set(i 0)
    foreach(area IN LISTS areas)
      string(LENGTH "core/engine/${area}/" length)
      string(FIND "${rel}" "core/engine/${area}/" at)
      if(at EQUAL 0 AND length GREATER best_length)
        set(best ${i})
        set(best_length ${length})
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
    list(APPEND rank_${best} "${rel}")
  endforeach()
  set(ordered)
  foreach(i RANGE ${count})
    list(APPEND ordered ${rank_${i}})
  endforeach()
  set(${out} ${ordered} PARENT_SCOPE)
endfunction()

# _orv_walled_folder(rel out_var): the deepest folder holding the file (a
# path from the project root) below the current list's folder that keeps
# headers for its own files alone: one with an internal/ folder, or with a
# CMakeLists.txt of its own (which may write generated headers for it).
# Empty when there is none.
function(_orv_walled_folder rel out)
  file(RELATIVE_PATH top "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(dir "${rel}" DIRECTORY)
  set(wall "")
  while(dir AND NOT dir STREQUAL top)
    if(IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}/internal" OR EXISTS "${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      set(wall "${dir}")
      break()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  set(${out} "${wall}" PARENT_SCOPE)
endfunction()

# _orv_batched(target out_var sources...): the sources to give the target.
function(_orv_batched target out)
  set(result)
  set(batchable)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    string(FIND "${abs}" "${PROJECT_BINARY_DIR}/" in_build)
    if(ORVANE_UNITY AND abs MATCHES "\\.cc$" AND NOT rel MATCHES "^\\.\\./" AND NOT in_build EQUAL 0)
      list(APPEND batchable "${rel}")
    else()
      list(APPEND result "${abs}")
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    foreach(rel IN LISTS batchable)
      list(APPEND result "${PROJECT_SOURCE_DIR}/${rel}")
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  list(SORT batchable)
  # An engine layer's files go to its batches lowest area first (the order
  # of scripts/engine_layers.txt): a file then sees through its batch-mates
  # only headers of its own area or of areas below it, which it may include
  # anyway, never those of a later area past the layer check.
  # A folder's internal/ and generated headers are its files' alone: its
  # files share batches with no file from outside it.
  set(walled OFF)
  if(target MATCHES "^(orv_rooms|orv_engine|orv_engine_[a-z]+)$" AND NOT target STREQUAL "orv_engine_testing")
    _orv_in_area_order(batchable ${batchable})
    set(walled ON)
  endif()
  # Even batches: seventeen files make batches of nine and eight, not sixteen
  # and one.
  math(EXPR batches "(${count} + ${ORVANE_UNITY_BATCH} - 1) / ${ORVANE_UNITY_BATCH}")
  math(EXPR per "(${count} + ${batches} - 1) / ${batches}")
  # Each file goes to the first batch with room that defines none of its
  # local names; neighbours in the tree mostly share a batch. A batch keeps
  # its files in the order they are given.
  set(made 0)
  foreach(rel IN LISTS batchable)
    _orv_local_names("${PROJECT_SOURCE_DIR}/${rel}" names)
    set(wall "")
    if(walled)
      _orv_walled_folder("${rel}" wall)
    endif()
    set(chosen -1)
    set(i 0)
    while(i LESS made)
      if(size_${i} LESS per AND wall_${i} STREQUAL wall)
        set(free ON)
        foreach(n IN LISTS names)
          if(DEFINED name_${i}_${n})
            set(free OFF)
            break()
          endif()
        endforeach()
        if(free)
          set(chosen ${i})
          break()
        endif()
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(chosen EQUAL -1)
      set(chosen ${made})
      set(size_${chosen} 0)
      set(wall_${chosen} "${wall}")
      set(content_${chosen} "")
      math(EXPR made "${made} + 1")
    endif()
    foreach(n IN LISTS names)
      set(name_${chosen}_${n} 1)
    endforeach()
    math(EXPR size_${chosen} "${size_${chosen}} + 1")
    string(APPEND content_${chosen} "#include \"${rel}\"\n")
  endforeach()
  set(i 0)
  while(i LESS made)
    if(size_${i} EQUAL 1)
      string(REGEX REPLACE "^#include \"([^\"]*)\"\n$" "\\1" rel "${content_${i}}")
      list(APPEND result "${PROJECT_SOURCE_DIR}/${rel}")
    else()
      set(file "${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${i}.cc")
      file(CONFIGURE OUTPUT "${file}" CONTENT "${content_${i}}" @ONLY)
      list(APPEND result "${file}")
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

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
  _orv_batched(${A_NAME} sources ${A_SOURCES})
  add_library(${A_NAME} STATIC ${sources})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  orv_apply_project_flags(${A_NAME})
  _orv_glue_code(${A_NAME})
endfunction()

# orv_tests(NAME n [RECURSE] [DIRS ...] [DEPS ...] [EXTRA_SOURCES ...])
# Every *_test.cc in the calling folder, or in each of the DIRS below it
# (and, with RECURSE, in every folder below those) is compiled into the
# test binary n, so no test file can drop out
# of the build. Files named *_tsan_test.cc go into a second binary
# n_concurrency, labelled "concurrency"; the TSan build builds and runs only
# those. CONCURRENCY_DEPS, when given, replace DEPS for that second binary,
# so the TSan build builds no more than its tests need. LONG_SUITES names
# suites that run far longer than the rest: ctest starts them first, so
# they run beside the others rather than alone at the end.
function(orv_tests)
  if(NOT ORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "RECURSE" "NAME" "DEPS;CONCURRENCY_DEPS;EXTRA_SOURCES;DIRS;LONG_SUITES" ${ARGN})
  if(A_RECURSE)
    set(glob GLOB_RECURSE)
  else()
    set(glob GLOB)
  endif()
  if(NOT A_DIRS)
    set(A_DIRS .)
  endif()
  set(all_tests)
  set(tsan_tests)
  foreach(dir IN LISTS A_DIRS)
    get_filename_component(dir "${CMAKE_CURRENT_SOURCE_DIR}/${dir}" ABSOLUTE)
    file(${glob} found CONFIGURE_DEPENDS "${dir}/*_test.cc")
    list(APPEND all_tests ${found})
    file(${glob} found CONFIGURE_DEPENDS "${dir}/*_tsan_test.cc")
    list(APPEND tsan_tests ${found})
  endforeach()
  set(plain_tests ${all_tests})
  if(tsan_tests)
    list(REMOVE_ITEM plain_tests ${tsan_tests})
  endif()
  if(plain_tests)
    _orv_test_binary(${A_NAME} "${plain_tests}" "${A_DEPS}" "${A_EXTRA_SOURCES}" "" "${A_LONG_SUITES}")
    if(ORV_TSAN_BUILD)
      set_target_properties(${A_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
  if(tsan_tests)
    if(NOT A_CONCURRENCY_DEPS)
      set(A_CONCURRENCY_DEPS ${A_DEPS})
    endif()
    _orv_test_binary(${A_NAME}_concurrency "${tsan_tests}" "${A_CONCURRENCY_DEPS}" "${A_EXTRA_SOURCES}" "concurrency"
                     "${A_LONG_SUITES}")
    add_dependencies(concurrency_tests ${A_NAME}_concurrency)
  endif()
endfunction()

# The engine's and the window's tests read GoogleTest and the engine's
# header in every batch, nearly two-thirds of a test batch's compile time
# under AddressSanitizer; in the clang sanitizer build they read them once,
# from a header precompiled by orv_test_pch with the tests' own flags
# (-O0, see orv_test_code). g++ gains nothing from it: its precompiled
# header of the engine is slower to load than the header is to read.
set(_ORV_TEST_PCH_DIRS "^(core/engine|desktop)(/|$)")
# The web view's and the tray's tests build with their toolkit's thread
# flag, which a header precompiled without it does not serve.
set(_ORV_TEST_PCH_SKIP "^desktop/(webview|tray)(/|$)")
function(_orv_test_pch name)
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND ORVANE_SANITIZE MATCHES "address" AND NOT ORVANE_FUZZ))
    return()
  endif()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT rel MATCHES "${_ORV_TEST_PCH_DIRS}" OR rel MATCHES "${_ORV_TEST_PCH_SKIP}")
    return()
  endif()
  if(NOT TARGET orv_test_pch)
    set(anchor "${PROJECT_BINARY_DIR}/orv_test_pch.cc")
    file(CONFIGURE OUTPUT "${anchor}" CONTENT "// The precompiled test header's own translation unit.\n" @ONLY)
    add_library(orv_test_pch OBJECT "${anchor}")
    target_include_directories(orv_test_pch PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(orv_test_pch PRIVATE GTest::gtest)
    orv_apply_project_flags(orv_test_pch)
    orv_test_code(orv_test_pch)
    target_precompile_headers(orv_test_pch PRIVATE <gtest/gtest.h> "${PROJECT_SOURCE_DIR}/core/engine/hub/engine.h")
    # Without a build time in the header the compiler cache can keep the
    # files compiled against it (scripts/test sets its sloppiness to match).
    target_compile_options(orv_test_pch PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  target_precompile_headers(${name} REUSE_FROM orv_test_pch)
endfunction()

set(ORV_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/gtest_suites.cmake")

# Test files get no path of the checkout in their definitions (only
# testing/testdata.cc knows the test-vector folder): a path there would keep
# every test file of a clone in another folder from the compiler cache.
function(_orv_test_binary name sources deps extra label long)
  _orv_batched(${name} batched ${sources} ${extra})
  add_executable(${name} ${batched})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${deps} orv_testing GTest::gtest GTest::gtest_main)
  orv_apply_project_flags(${name})
  orv_test_code(${name})
  _orv_test_pch(${name})
  # A position-dependent test binary starts without the millions of
  # relocations the sanitizers' metadata would need at every start.
  target_link_options(${name} PRIVATE -no-pie)
  if(NOT label)
    set(label unit)
  endif()
  # One ctest test per GoogleTest suite, listed when ctest starts
  # (gtest_suites.cmake).
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(ORV_EXE [==[$<TARGET_FILE:${name}>]==])
set(ORV_LIST [==[${list_file}]==])
set(ORV_LABEL ${label})
set(ORV_LONG [==[${long}]==])
set(ORV_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
if(EXISTS \"\${ORV_EXE}\")
  if(NOT EXISTS \"\${ORV_LIST}\" OR \"\${ORV_EXE}\" IS_NEWER_THAN \"\${ORV_LIST}\" OR
     \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${ORV_LIST}\")
    include([==[${ORV_GTEST_SUITES_SCRIPT}]==])
  endif()
  include(\"\${ORV_LIST}\")
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# orv_benchmark(NAME n SOURCES ... DEPS ...)
function(orv_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  orv_apply_project_flags(${A_NAME})
  target_compile_definitions(${A_NAME} PRIVATE ORVANE_TESTDATA_DIR="${ORVANE_TESTDATA_DIR}")
endfunction()

# orv_fuzzer(NAME n SOURCES ... DEPS ...): a libFuzzer target. In a test
# tree (ORVANE_FUZZ_REPLAY) it is built too, its libraries without coverage
# feedback, and the test <n>:corpus runs each checked-in seed of
# fuzz/<area>/corpus/<n>/ through it once, so a decoder that starts failing
# on a seed fails the tests. Every target has seeds.
function(orv_fuzzer)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  orv_apply_project_flags(${A_NAME})
  if(ORVANE_FUZZ_REPLAY)
    file(GLOB seeds LIST_DIRECTORIES false CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${A_NAME}/*")
    if(NOT seeds)
      message(FATAL_ERROR "${A_NAME} has no seeds in ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${A_NAME}")
    endif()
    # Files named on the command line are run once each, and nothing is
    # written back to the corpus.
    add_test(NAME ${A_NAME}:corpus COMMAND ${A_NAME} -timeout=120 ${seeds})
    set_tests_properties(${A_NAME}:corpus PROPERTIES LABELS fuzz)
  endif()
endfunction()

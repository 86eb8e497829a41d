# Run by ctest before the tests start (each test binary's include file calls
# it when the binary is newer than its list): adds one test per GoogleTest
# suite of the binary, named "<binary>:<suite>", which runs the suite's tests
# in one process. A process per test case paid the binary's start and the
# leak check's end for every case, most of a short case's time under the
# sanitizers.
#
# A suite named in ORV_LONG gets a high cost, so that ctest, which starts
# the costliest tests first when it has no times from an earlier run,
# starts it at once rather than leaving it to run alone at the end.
#
# Inputs: ORV_EXE, ORV_LIST (the file written), ORV_LABEL, ORV_WORKDIR,
# ORV_LONG.

execute_process(COMMAND "${ORV_EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${ORV_WORKDIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
  TIMEOUT 300)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${ORV_EXE} --gtest_list_tests failed (${status}):\n${errors}")
endif()

get_filename_component(binary "${ORV_EXE}" NAME)
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  # A suite line is "Name." (typed suites add "  # TypeParam = ..."); a case
  # line is indented by two spaces (value-parameterized ones add a comment).
  if(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      set(suite "")
    endif()
  elseif(suite AND line MATCHES "^  ([^ #]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      # The counts are named by binary too: ctest includes every binary's
      # list in one scope, so a suite name another binary also uses would
      # otherwise be taken as seen and its tests left out.
      set(count "count_${binary}_${suite}")
      if(NOT DEFINED ${count})
        list(APPEND suites "${suite}")
        set(${count} 0)
      endif()
      math(EXPR ${count} "${${count}} + 1")
    endif()
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  # Five minutes for the first case and one for each further one: generous
  # on a slow, loaded machine, and a hung case still ends the run.
  math(EXPR timeout "300 + 60 * (${count_${binary}_${suite}} - 1)")
  # ctest reads this file with no policies set, so no IN_LIST.
  list(FIND ORV_LONG "${suite}" long_at)
  set(cost "")
  if(NOT long_at EQUAL -1)
    set(cost " COST 1000")
  endif()
  string(APPEND script
    "add_test([==[${binary}:${suite}]==] [==[${ORV_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${binary}:${suite}]==] PROPERTIES LABELS ${ORV_LABEL} TIMEOUT ${timeout}"
    "${cost} WORKING_DIRECTORY [==[${ORV_WORKDIR}]==])\n")
endforeach()
file(WRITE "${ORV_LIST}" "${script}")

# runner_discover_tests(<target>
#                       [TEST_PREFIX prefix] [TEST_SUFFIX suffix]
#                       [EXTRA_ARGS arg...] [WORKING_DIRECTORY dir]
#                       [LABELS label...] [PROPERTIES name value...]
#                       [DISCOVERY_TIMEOUT seconds]
#                       [DISCOVERY_MODE POST_BUILD|PRE_TEST])
#
# Registers every case of a runner executable as its own CTest test, as
# gtest_discover_tests does for GoogleTest. The program is asked for
# `--list --format json`; each case becomes the test
# "<prefix><name><suffix>" running `<target> <name> --exact <extra args>` in
# WORKING_DIRECTORY (default: the calling directory's binary directory), with
# LABELS and PROPERTIES set on it. Ignored cases are registered DISABLED, so
# they show up (as "Not Run (Disabled)") without running.
#
# DISCOVERY_MODE (default: CMAKE_RUNNER_DISCOVER_TESTS_DISCOVERY_MODE, else
# POST_BUILD) says when the program is asked: after each build, or when ctest
# runs (PRE_TEST), so that the build never runs the program: for a
# cross-build whose emulator is there only where the tests run, or whose
# programs run there without one. A cross-build without an emulator takes
# PRE_TEST by default. Until the program is built, ctest shows one failing
# test `<target>_NOT_BUILT`. The program runs through
# CMAKE_CROSSCOMPILING_EMULATOR where one is set; the listing may take
# DISCOVERY_TIMEOUT seconds (default 5). PREFIX is an older spelling of
# TEST_PREFIX.
#
# Works from any directory of any project that includes this file: nothing
# it needs is a variable of the including directory.
function(runner_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
                        "PREFIX;TEST_PREFIX;TEST_SUFFIX;WORKING_DIRECTORY;DISCOVERY_TIMEOUT;DISCOVERY_MODE"
                        "EXTRA_ARGS;LABELS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "runner_discover_tests: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "runner_discover_tests: ${target} is not a target of this project")
  endif()
  if(NOT arg_TEST_PREFIX)
    set(arg_TEST_PREFIX "${arg_PREFIX}")
  endif()
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 5)
  endif()
  if(NOT arg_DISCOVERY_MODE)
    if(CMAKE_RUNNER_DISCOVER_TESTS_DISCOVERY_MODE)
      set(arg_DISCOVERY_MODE "${CMAKE_RUNNER_DISCOVER_TESTS_DISCOVERY_MODE}")
    elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
      set(arg_DISCOVERY_MODE PRE_TEST)
    else()
      set(arg_DISCOVERY_MODE POST_BUILD)
    endif()
  endif()
  if(NOT arg_DISCOVERY_MODE MATCHES "^(POST_BUILD|PRE_TEST)$")
    message(FATAL_ERROR "runner_discover_tests: DISCOVERY_MODE must be POST_BUILD or PRE_TEST, not ${arg_DISCOVERY_MODE}")
  endif()
  list(LENGTH arg_PROPERTIES property_words)
  math(EXPR odd "${property_words} % 2")
  if(odd)
    message(FATAL_ERROR "runner_discover_tests: PROPERTIES takes pairs of a name and a value")
  endif()

  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/RunnerDiscoveryScript.cmake")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(ctest_file "${base}_cases.cmake")
  set(params_file "${base}_discovery.cmake")
  set(include_file "${base}_include.cmake")

  # Everything the listing needs, written once as CMake code so that no
  # value passes through a command line's quoting.
  set(params "")
  foreach(name IN ITEMS TEST_PREFIX TEST_SUFFIX WORKING_DIRECTORY DISCOVERY_TIMEOUT)
    string(APPEND params "set(${name} [==[${arg_${name}}]==])\n")
  endforeach()
  foreach(name IN ITEMS EXTRA_ARGS LABELS PROPERTIES)
    string(APPEND params "set(${name})\n")
    foreach(item IN LISTS arg_${name})
      string(APPEND params "list(APPEND ${name} [==[${item}]==])\n")
    endforeach()
  endforeach()
  string(APPEND params "set(EMULATOR)\n")
  foreach(part IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND params "list(APPEND EMULATOR [==[${part}]==])\n")
  endforeach()
  string(APPEND params "set(EXECUTABLE [==[$<TARGET_FILE:${target}>]==])\nset(OUTPUT [==[${ctest_file}]==])\n")
  file(GENERATE OUTPUT "${params_file}" CONTENT "${params}")

  if(arg_DISCOVERY_MODE STREQUAL "POST_BUILD")
    add_custom_command(TARGET ${target} POST_BUILD
      BYPRODUCTS "${ctest_file}"
      COMMAND "${CMAKE_COMMAND}" -D "PARAMS=${params_file}" -P "${script}"
      VERBATIM)
    set(refresh "")
  else()
    # Listed again whenever the program or its parameters are newer than the list.
    set(discover "execute_process(COMMAND [==[${CMAKE_COMMAND}]==] -D [==[PARAMS=${params_file}]==] -P [==[${script}]==]
                RESULT_VARIABLE status)\n")
    set(refresh "  if(NOT EXISTS [==[${ctest_file}]==] OR [==[$<TARGET_FILE:${target}>]==] IS_NEWER_THAN [==[${ctest_file}]==]
     OR [==[${params_file}]==] IS_NEWER_THAN [==[${ctest_file}]==])
    ${discover}  endif()\n")
  endif()
  file(GENERATE OUTPUT "${include_file}" CONTENT
"# Generated by runner_discover_tests for ${target}.
if(EXISTS [==[$<TARGET_FILE:${target}>]==])
${refresh}  if(EXISTS [==[${ctest_file}]==])
    include([==[${ctest_file}]==])
  else()
    add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
  endif()
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

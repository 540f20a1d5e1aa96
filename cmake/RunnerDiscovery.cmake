# runner_discover_tests(TARGET [PREFIX prefix] [LABELS labels...])
#
# Registers every case of a runner executable as its own CTest test, in the
# spirit of gtest_discover_tests: after each build the executable is asked for
# `--list --format json`, and each discovered case becomes the test
# "<prefix><name>" running `TARGET <name> --exact`. Ignored cases are
# registered DISABLED, so they show up (as "Not Run (Disabled)") without running.
# A cross-build runs the executable through CMAKE_CROSSCOMPILING_EMULATOR.
set(_RUNNER_DISCOVERY_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/RunnerDiscoveryScript.cmake")

function(runner_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "LABELS")
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()  # the built program cannot run here to list its cases
  endif()
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${ctest_file}"
    COMMAND "${CMAKE_COMMAND}" -D "EXECUTABLE=$<TARGET_FILE:${target}>" -D "OUTPUT=${ctest_file}"
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -D "PREFIX=${arg_PREFIX}" -D "LABELS=${arg_LABELS}" -P "${_RUNNER_DISCOVERY_SCRIPT}"
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${ctest_file}")
endfunction()

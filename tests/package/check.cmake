# Installs this build's HandoffRunner package into a fresh prefix, builds a
# user's project against the installed tree alone (find_package, cases with
# the public macros, main() from runner_main, discovery from a subdirectory),
# runs its cases under CTest, and configures the runner alone. Run with -P;
# WORK is a scratch directory.
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
set(consumer "${WORK}/consumer")

include("${CMAKE_CURRENT_LIST_DIR}/../run.cmake")

run(must_pass "${CMAKE_COMMAND}" --install "${BUILD_TREE}" --prefix "${prefix}")
foreach(file IN ITEMS include/runner/registry.h include/runner/check.h include/process/process.h
                      include/platform/error.h lib/cmake/HandoffRunner/HandoffRunnerConfig.cmake
                      lib/cmake/HandoffRunner/HandoffRunnerConfigVersion.cmake
                      lib/cmake/HandoffRunner/RunnerDiscovery.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the package does not install ${file}")
  endif()
endforeach()
foreach(file IN ITEMS include/process/shared.h include/process/posix.h include/quon include/fixtures include/handoff)
  if(EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the package installs ${file}, which is not for users")
  endif()
endforeach()

run(must_pass "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/consumer" -B "${consumer}" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
run(must_pass "${CMAKE_COMMAND}" --build "${consumer}")
# Built from the installed headers, never from this source tree.
file(READ "${consumer}/compile_commands.json" commands)
string(FIND "${commands}" "${SOURCE_TREE}/src" from_source)
if(NOT from_source EQUAL -1)
  message(FATAL_ERROR "the user's project compiled against the source tree:\n${commands}")
endif()

run(must_pass ctest --test-dir "${consumer}" --output-on-failure)
foreach(pattern IN ITEMS "consumer[.]adds_up [.]+ +Passed" "consumer[.]fails_when_asked [.]+ +Passed"
                         "consumer[.]waits_for_a_reason [.]+[*]+Not Run [(]Disabled[)]")
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "ctest did not report '${pattern}':\n${out}")
  endif()
endforeach()
set(ENV{CONSUMER_FAIL} 1)
run(may_fail ctest --test-dir "${consumer}" -R fails_when_asked)
unset(ENV{CONSUMER_FAIL})
if(status EQUAL 0)
  message(FATAL_ERROR "a failing case of the user's passed under ctest:\n${out}")
endif()

# The runner alone: the package's libraries, none of the CLI's.
run(must_pass "${CMAKE_COMMAND}" -S "${SOURCE_TREE}" -B "${WORK}/runner-only" -G Ninja -DHANDOFF_RUNNER_ONLY=ON)
run(must_pass "${CMAKE_COMMAND}" --build "${WORK}/runner-only" --target help)
foreach(target IN ITEMS handoff_runner handoff_runner_main handoff_process handoff_checks handoff_platform install)
  if(NOT out MATCHES "(^|\n)${target}:")
    message(FATAL_ERROR "the runner alone does not configure ${target}:\n${out}")
  endif()
endforeach()
foreach(target IN ITEMS quon handoff_integration fixtures handoff process_tests)
  if(out MATCHES "(^|\n)${target}:")
    message(FATAL_ERROR "the runner alone configures ${target}")
  endif()
endforeach()
message(STATUS "the installed package builds and runs a user's cases; the runner configures alone")

# The reusable libraries (the test runner, the child-process runner, the
# output checks and the platform floor under them) as the package
# HandoffRunner: `find_package(HandoffRunner)` in another project gives the
# targets HandoffRunner::runner, ::runner_main (main() for a program that only
# defines cases), ::process, ::checks and ::platform, and runner_discover_tests.
# Inside this build the same names are aliases, so a user's add_subdirectory
# and this project link them alike, and no name can clash with a user's own
# `runner` or `platform`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# handoff_public_library(<target> <name>): makes `target` the package's
# HandoffRunner::<name>: C++20 and its include folder carried to every user,
# from the source tree while building and from the installed tree after.
function(handoff_public_library target name)
  add_library(HandoffRunner::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_property(GLOBAL APPEND PROPERTY HANDOFF_PACKAGE_TARGETS ${target})
endfunction()

# The install rules; called once every public library is defined.
function(handoff_install_package)
  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/HandoffRunner)
  get_property(targets GLOBAL PROPERTY HANDOFF_PACKAGE_TARGETS)
  install(TARGETS ${targets} EXPORT HandoffRunnerTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The public headers; the process runner's and the platform's internal
  # ones stay behind, and Win32's helpers go only with a Windows build.
  set(exclude PATTERN "descriptor_posix.h" EXCLUDE PATTERN "posix.h" EXCLUDE PATTERN "shared.h" EXCLUDE)
  if(NOT WIN32)
    list(APPEND exclude PATTERN "win32.h" EXCLUDE)
  endif()
  foreach(component IN ITEMS platform process runner checks)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${component} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.h" ${exclude})
  endforeach()
  install(EXPORT HandoffRunnerTargets NAMESPACE HandoffRunner:: DESTINATION ${config_dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/HandoffRunnerConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/HandoffRunnerConfig.cmake INSTALL_DESTINATION ${config_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/HandoffRunnerConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/HandoffRunnerConfig.cmake ${PROJECT_BINARY_DIR}/HandoffRunnerConfigVersion.cmake
                ${PROJECT_SOURCE_DIR}/cmake/RunnerDiscovery.cmake ${PROJECT_SOURCE_DIR}/cmake/RunnerDiscoveryScript.cmake
          DESTINATION ${config_dir})
endfunction()

# Cross-builds macOS programs with `zig c++` (Zig 0.11), which carries macOS's
# C headers, libSystem's link stubs and libc++ for both architectures: no
# macOS SDK is needed. Nothing built here can run on this machine.
#
# Cache variables (the macos-* presets set them; ./dev build-macos installs Zig):
#   HANDOFF_ZIG         the zig program
#   HANDOFF_ZIG_TARGET  aarch64-macos or x86_64-macos
#   HANDOFF_ZIG_CACHE   Zig's cache (libc++ built once per target), inside the build tree
set(CMAKE_SYSTEM_NAME Darwin)
# Try-compile projects read this file again: hand them the same settings.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HANDOFF_ZIG HANDOFF_ZIG_TARGET HANDOFF_ZIG_CACHE HANDOFF_ZIG_WRAPPERS)

foreach(var HANDOFF_ZIG HANDOFF_ZIG_TARGET HANDOFF_ZIG_CACHE)
  if(NOT ${var})
    message(FATAL_ERROR "toolchain-zig-macos: ${var} is not set (use a macos-* preset, or ./dev build-macos)")
  endif()
endforeach()
if(NOT EXISTS "${HANDOFF_ZIG}")
  message(FATAL_ERROR "toolchain-zig-macos: no zig at ${HANDOFF_ZIG} (./dev build-macos installs it)")
endif()
if(HANDOFF_ZIG_TARGET STREQUAL "aarch64-macos")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(HANDOFF_ZIG_TARGET STREQUAL "x86_64-macos")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "toolchain-zig-macos: HANDOFF_ZIG_TARGET must be aarch64-macos or x86_64-macos, got '${HANDOFF_ZIG_TARGET}'")
endif()

# CMake takes one program per tool, so each zig subcommand gets a small
# wrapper that names the target and keeps Zig's caches in the build tree.
# Written once, by the top-level configure, where try-compiles find them.
if(NOT HANDOFF_ZIG_WRAPPERS)
  set(HANDOFF_ZIG_WRAPPERS "${CMAKE_BINARY_DIR}/zig-wrappers")
endif()
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  foreach(ZIG_TOOL cc c++ ar ranlib)
    set(ZIG_TARGET_FLAGS "")
    if(ZIG_TOOL MATCHES "^c")
      set(ZIG_TARGET_FLAGS "-target ${HANDOFF_ZIG_TARGET}")
    endif()
    # configure_file rewrites only on change: a compiler's timestamp is part of ccache's key.
    configure_file("${CMAKE_CURRENT_LIST_DIR}/zig-tool.in" "${HANDOFF_ZIG_WRAPPERS}/zig-${ZIG_TOOL}"
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
  endforeach()
endif()

set(CMAKE_C_COMPILER "${HANDOFF_ZIG_WRAPPERS}/zig-cc")
set(CMAKE_CXX_COMPILER "${HANDOFF_ZIG_WRAPPERS}/zig-c++")
set(CMAKE_AR "${HANDOFF_ZIG_WRAPPERS}/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${HANDOFF_ZIG_WRAPPERS}/zig-ranlib" CACHE FILEPATH "" FORCE)
# CMake insists on an install_name_tool for Apple targets, which Zig does not
# have; this build installs nothing and rewrites no library name, so any use fails.
set(CMAKE_INSTALL_NAME_TOOL /bin/false CACHE FILEPATH "" FORCE)
# The target comes from -target; CMake must not add -arch or an Xcode sysroot.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)

# Nothing of the build machine's is linked or included; programs (and the
# header-only nlohmann_json, see CMakeLists.txt) may come from it.
set(CMAKE_FIND_ROOT_PATH "${HANDOFF_ZIG_WRAPPERS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross-builds Windows x86-64 programs with MinGW-w64 (posix thread model, for
# std::thread) and runs them under Wine, so ctest runs the Windows tests here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Every program links statically: no MinGW DLLs have to sit beside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Libraries and headers come from the MinGW sysroot; header-only packages
# (nlohmann_json) may still be found in the build machine's CMake package dirs.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(HANDOFF_WINE NAMES wine wine64)
if(HANDOFF_WINE)
  # cmake/wine-run runs the program under Wine with WINEDEBUG=-all (Wine's own
  # diagnostics would mix with the programs' output) and hands Wine private
  # files instead of CTest's pipes, which a wineserver or a stranded Wine
  # process could otherwise hold for minutes or for ever; it ends whatever
  # the run left behind.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
  # Wine shows the build machine's root as drive Z:, so a build path /x/y
  # is Z:/x/y to the programs: paths baked into them get this prefix.
  set(HANDOFF_TARGET_PATH_PREFIX "Z:")
endif()

# The one platform axis: HANDOFF_OS, the operating system a build is for
# (linux, macos or windows). A source file's suffix says which builds compile
# it, and handoff_os_sources is the only place that reads it:
#   *_posix.cc    every POSIX build (Linux and macOS)
#   *_linux.cc    Linux          *_macos.cc    macOS
#   *_windows.cc  Windows        anything else every build
# The portable build (HANDOFF_PORTABLE_POSIX, Linux only) is not a set of
# files: it defines HANDOFF_PLAIN_POSIX, and the few functions where Linux has
# a faster or stronger way than plain POSIX take the plain one, so what macOS
# shares runs here too (platform/build.h).
if(WIN32)
  set(HANDOFF_OS windows)
elseif(APPLE)
  set(HANDOFF_OS macos)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(HANDOFF_OS linux)
else()
  message(FATAL_ERROR "no platform files for ${CMAKE_SYSTEM_NAME}: Linux, macOS and Windows are built")
endif()

option(HANDOFF_PORTABLE_POSIX "On Linux, take the plain POSIX paths that macOS shares instead of Linux's own" OFF)
if(HANDOFF_PORTABLE_POSIX)
  if(NOT HANDOFF_OS STREQUAL "linux")
    message(FATAL_ERROR "HANDOFF_PORTABLE_POSIX is for Linux builds only")
  endif()
  add_compile_definitions(HANDOFF_PLAIN_POSIX=1)
endif()

# Whether file name `file` (suffix before the extension) is built for HANDOFF_OS.
function(handoff_os_file_fits file out)
  get_filename_component(stem "${file}" NAME_WE)
  set(fits TRUE)
  if(stem MATCHES "_(posix|linux|macos|windows)(_test)?$")
    set(os "${CMAKE_MATCH_1}")
    if(os STREQUAL "posix")
      if(HANDOFF_OS STREQUAL "windows")
        set(fits FALSE)
      endif()
    elseif(NOT os STREQUAL HANDOFF_OS)
      set(fits FALSE)
    endif()
  endif()
  set(${out} ${fits} PARENT_SCOPE)
endfunction()

# handoff_os_sources(<target> <file>...): adds to `target` (PRIVATE) those of
# the files that this build's OS compiles, by their suffix. List every file of
# a component, every OS's; the function keeps the ones that fit.
function(handoff_os_sources target)
  foreach(file IN LISTS ARGN)
    handoff_os_file_fits("${file}" fits)
    if(fits)
      target_sources(${target} PRIVATE "${file}")
    endif()
  endforeach()
endfunction()

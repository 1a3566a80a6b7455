# Cross-build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix,
# libz-mingw-w64-dev). Tests run under Wine through CTest's emulator when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUARVEL_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QUARVEL_MINGW_TRIPLE}-gcc-posix ${QUARVEL_MINGW_TRIPLE}-gcc
             REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QUARVEL_MINGW_TRIPLE}-g++-posix ${QUARVEL_MINGW_TRIPLE}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QUARVEL_MINGW_TRIPLE}-windres)

# The target's headers and libraries live where the compiler finds its own
# runtime library; ask it rather than naming a directory of one machine.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libmingw32.a
                OUTPUT_VARIABLE _quarvel_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
if(IS_ABSOLUTE "${_quarvel_runtime}")
  get_filename_component(_quarvel_runtime "${_quarvel_runtime}" REALPATH)
  get_filename_component(_quarvel_libdir "${_quarvel_runtime}" DIRECTORY)
  get_filename_component(_quarvel_sysroot "${_quarvel_libdir}" DIRECTORY)
  set(CMAKE_FIND_ROOT_PATH "${_quarvel_sysroot}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(WINE_EXECUTABLE NAMES wine)
if(WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
endif()

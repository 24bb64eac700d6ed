# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads
# flavour). Programs are linked statically, so a built .exe needs no DLLs
# beyond the system's own.
#
# KELO_WINDOWS_DEPS: the prefix that scripts/windows-deps.sh prints (the
# Windows builds of the libraries); packages are looked up only there.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kelo_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kelo_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kelo_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kelo_mingw}-windres)
set(CMAKE_AR ${kelo_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${kelo_mingw}-ranlib CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# libsodium and libcurl are linked statically: their headers must not ask for
# DLL imports.
set(CMAKE_C_FLAGS_INIT "-DSODIUM_STATIC=1 -DCURL_STATICLIB")
set(CMAKE_CXX_FLAGS_INIT "-DSODIUM_STATIC=1 -DCURL_STATICLIB")
# The system libraries the static libraries need (sockets, certificates and
# random numbers for OpenSSL and libcurl, GDI and OpenGL for GLFW), last on
# every link line.
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32 -lgdi32 -lshell32 -lole32 -lopengl32")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELO_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${kelo_mingw})
if(KELO_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${KELO_WINDOWS_DEPS}")
  set(ENV{PKG_CONFIG_LIBDIR} "${KELO_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run on Linux under Wine (tests/windows.cmake gives the
# wrapper the build folder's own Wine prefix).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KELO_WINE wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KELO_WINE}")
endif()

# 32-bit Windows with the mingw-w64 cross compiler; programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
# The POSIX-thread variant of the compiler: the C++ library of the win32-thread
# variant (GCC 12) has no std::mutex or std::condition_variable, which
# GoogleTest needs. Programs and the DLL link the thread library statically.
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# SSE2 double arithmetic instead of x87 extended precision on every target, so
# floating-point results equal the x86-64 build's bit for bit.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# Programs carry the C++ and GCC run time inside, so they run under wine
# without any DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

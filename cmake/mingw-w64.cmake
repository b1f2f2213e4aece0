# Cross-compiling ovra for Windows x86-64 with Debian's mingw-w64 (POSIX threads flavour, which
# std::thread needs). Tests run through wine (CMAKE_CROSSCOMPILING_EMULATOR).
#   OVRA_OPENSSL_ROOT     the cross-built OpenSSL (scripts/build-openssl-mingw prints it)
#   OVRA_LIBARCHIVE_ROOT  the cross-built libarchive (scripts/build-libarchive-mingw prints it)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Only the mingw sysroot and the cross-built OpenSSL are searched for libraries and headers: the
# host's own headers (/usr/include) would break the build.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${OVRA_OPENSSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(OVRA_WINE NAMES wine64 wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OVRA_WINE})

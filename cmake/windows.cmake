# The Windows build's libraries. With cross-compiling only the mingw sysroot is searched, so the
# header-only libraries that Debian installs for the host (fmt, nlohmann-json, Boost) are offered
# through a folder of their own rather than the whole of /usr/include, whose C library headers
# would break the build. gtest is compiled from Debian's source package with the cross compiler.
set(_hostinc ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_hostinc})
foreach(dir fmt nlohmann boost)
  if(NOT EXISTS ${_hostinc}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${_hostinc}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(fmt::fmt-header-only INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt-header-only PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_hostinc} INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS fmt::fmt-header-only)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_hostinc})
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
# Windows 10 is the oldest system with virtual-terminal console input.
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_hostinc}
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
set(Boost_FOUND TRUE)

# Static OpenSSL and zlib: one .exe that needs only the system's own DLLs.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${OVRA_OPENSSL_ROOT})
find_package(OpenSSL REQUIRED)
# OpenSSL's Windows code needs these system libraries (sockets, the certificate store, users).
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32 bcrypt)
find_package(ZLIB REQUIRED)

# libarchive's tar reader, cross-built by scripts/build-libarchive-mingw: the same reader as the
# Linux build's, linked statically.
set(OVRA_LIBARCHIVE_ROOT "" CACHE PATH "The cross-built libarchive (scripts/build-libarchive-mingw prints it)")
if(NOT EXISTS "${OVRA_LIBARCHIVE_ROOT}/lib/libarchive.a")
  message(FATAL_ERROR "OVRA_LIBARCHIVE_ROOT must name the cross-built libarchive (scripts/build-libarchive-mingw)")
endif()
add_library(PkgConfig::LIBARCHIVE INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::LIBARCHIVE PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${OVRA_LIBARCHIVE_ROOT}/include"
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES "${OVRA_LIBARCHIVE_ROOT}/lib/libarchive.a")

if(OVRA_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -w)
  endforeach()
endif()

# GCC 12 at -O2 reports a memcpy overlap inside std::string's operator+ that cannot happen
# (GCC bug 105329): only this target's inlining shows it.
add_compile_options(-Wno-restrict)

# Everything static, the C++ runtime and winpthread included: the program is one file, without
# symbols (half its size).
add_link_options(-static -s)
# The main thread's stack as on Linux (8 MiB, not Windows' 1 MiB): the JSON reader follows nesting
# up to its depth limit by recursion, and a deeply nested answer must be an error, not a crash.
add_link_options(-Wl,--stack,8388608)
# O_CLOEXEC: descriptors the C runtime opens are not inherited by child processes.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE O_CLOEXEC=_O_NOINHERIT)

# Cross build for 32-bit ARM boards (Debian armhf) with Debian's cross compiler. The libraries
# come from a Debian armhf sysroot (scripts/armhf-sysroot.sh), set with -DORVELLA_SYSROOT=DIR or
# the ORVELLA_SYSROOT environment variable; programs built here run under qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

if(NOT ORVELLA_SYSROOT)
  set(ORVELLA_SYSROOT "$ENV{ORVELLA_SYSROOT}")
endif()
if(NOT ORVELLA_SYSROOT)
  message(FATAL_ERROR "armhf build: set ORVELLA_SYSROOT to the armhf sysroot (scripts/armhf-sysroot.sh)")
endif()
# try_compile projects see the toolchain file again, without the cache: pass the sysroot on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVELLA_SYSROOT)
set(CMAKE_SYSROOT "${ORVELLA_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ORVELLA_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers from the sysroot's .pc files, with the sysroot in front of their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORVELLA_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ORVELLA_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${ORVELLA_SYSROOT}/usr/lib/pkgconfig:${ORVELLA_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run in the emulator, finding the armhf loader and libraries in the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L "${ORVELLA_SYSROOT}")
set(CMAKE_STRIP arm-linux-gnueabihf-strip)

# GCC notes on armhf that the passing of some types changed in GCC 7.1: every object and library
# here is built by GCC 12, so the note concerns nothing this build links.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

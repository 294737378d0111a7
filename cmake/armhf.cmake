# Cross-build for the 32-bit ARM gateway (Debian armhf) with Debian's cross
# compiler against a sysroot of Debian armhf packages unpacked into a
# directory (scripts/cross-armhf.sh makes it). 64-bit file offsets and 64-bit
# time, as on the gateway's newer system. Tests run under qemu-user.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
#         -DZELMOR_ARMHF_SYSROOT=/path/to/sysroot
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT ZELMOR_ARMHF_SYSROOT)
  set(ZELMOR_ARMHF_SYSROOT "$ENV{ZELMOR_ARMHF_SYSROOT}")
endif()
if(NOT ZELMOR_ARMHF_SYSROOT OR NOT EXISTS "${ZELMOR_ARMHF_SYSROOT}/usr/include")
  message(FATAL_ERROR "ZELMOR_ARMHF_SYSROOT must name an armhf sysroot (scripts/cross-armhf.sh makes one)")
endif()
# try_compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELMOR_ARMHF_SYSROOT)

set(triplet arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_SYSROOT "${ZELMOR_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ZELMOR_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# -Wno-psabi: GCC's notes that the parameter passing of some types changed in
# GCC 7 concern only code mixed across that boundary; they filled the log.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")
# The sysroot's shared libraries' own dependencies are found there as well.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${ZELMOR_ARMHF_SYSROOT}/lib/${triplet} -Wl,-rpath-link,${ZELMOR_ARMHF_SYSROOT}/usr/lib/${triplet}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

# pkg-config reads the sysroot's .pc files only.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZELMOR_ARMHF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZELMOR_ARMHF_SYSROOT}/usr/lib/${triplet}/pkgconfig:${ZELMOR_ARMHF_SYSROOT}/usr/lib/pkgconfig:${ZELMOR_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs built here run under qemu-user with the sysroot's loader and
# libraries: ctest and test discovery use this, and the tests start the
# programs they run through it too (ZELMOR_TEST_EMULATOR, tests/CMakeLists.txt).
find_program(ZELMOR_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(ZELMOR_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZELMOR_QEMU_ARM};-L;${ZELMOR_ARMHF_SYSROOT}")
endif()

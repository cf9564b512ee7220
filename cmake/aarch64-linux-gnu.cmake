# Cross-compiles for 64-bit Arm Linux with glibc on a Debian multiarch host:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The compiler comes from g++-aarch64-linux-gnu, the libraries and headers from
# the ":arm64" variants of the -dev packages (in /usr/lib/aarch64-linux-gnu),
# pkg-config from pkgconf:arm64 and the emulator that runs the tests from
# qemu-user-static. scripts/test-arm64 installs all of them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps both architectures under /usr: the root is the host's own,
# and the aarch64 libraries are told apart by CMAKE_LIBRARY_ARCHITECTURE.
# Programs run at build time are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must describe the aarch64 libraries: their include and library
# paths and the defines they were built with are those of the aarch64 build.
find_program(CRATEWARD_AARCH64_PKG_CONFIG aarch64-linux-gnu-pkg-config)
if(CRATEWARD_AARCH64_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE "${CRATEWARD_AARCH64_PKG_CONFIG}" CACHE FILEPATH "pkg-config for aarch64")
else()
  # The host's pkg-config, pointed at the aarch64 multiarch folders only.
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
endif()

# Test programs, test discovery included, run under user-mode emulation. The
# emulator finds the aarch64 loader and libraries at their multiarch paths by
# itself; QEMU_LD_PREFIX must not point at the cross toolchain's folder, whose
# loader does not match the multiarch C library.
find_program(CRATEWARD_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(CRATEWARD_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CRATEWARD_QEMU_AARCH64}" CACHE FILEPATH "Runs aarch64 programs")
endif()

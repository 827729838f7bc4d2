# Shared part of the cross toolchain files: Debian's cross compilers (crossbuild-essential-<arch>) and
# the target's multiarch libraries (the <package>:<arch> -dev packages), no sysroot. Each triplet's
# file sets RC_TRIPLET, CMAKE_SYSTEM_PROCESSOR and RC_QEMU, then includes this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${RC_TRIPLET})
set(CMAKE_C_COMPILER ${RC_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RC_TRIPLET}-g++)

# The target's libraries and CMake package files live under /usr/lib/<triplet> beside the build
# machine's; programs (protoc above all) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the target's .pc files: Debian's wrapper <triplet>-pkg-config (from pkg-config:<arch>)
# when installed, else the plain one pointed at them.
find_program(RC_CROSS_PKG_CONFIG ${RC_TRIPLET}-pkg-config)
if(RC_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${RC_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config of the target")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${RC_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
endif()

# Test binaries (and their discovery at build time) run under qemu-user. The target's dynamic loader
# and libraries are the multiarch ones (libc6:<arch>), found where the target itself would look.
find_program(RC_QEMU_PATH ${RC_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(RC_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RC_QEMU_PATH})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RC_QEMU})
endif()

# Cross build for arm64 (64-bit Debian and Raspberry Pi OS on a Raspberry Pi 3/4/5, say).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(RC_TRIPLET aarch64-linux-gnu)
set(RC_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

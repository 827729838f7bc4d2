# Cross build for armhf (32-bit ARMv7 with hardware floating point: 32-bit Raspberry Pi OS on a
# Raspberry Pi 2/3/4, say).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RC_TRIPLET arm-linux-gnueabihf)
set(RC_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

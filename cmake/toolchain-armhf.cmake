# Cross build for 32-bit ARM, hard-float ABI (Debian's armhf), on a Debian
# multiarch host; see cross/toolchain-common.cmake.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake

set(CMAKE_SYSTEM_PROCESSOR arm)
set(PAYLOAD_TARGET_TRIPLET arm-linux-gnueabihf)
set(PAYLOAD_EMULATOR_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross/toolchain-common.cmake)

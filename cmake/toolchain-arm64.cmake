# Cross build for 64-bit ARM (Debian's arm64) on a Debian multiarch host; see
# cross/toolchain-common.cmake.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PAYLOAD_TARGET_TRIPLET aarch64-linux-gnu)
set(PAYLOAD_EMULATOR_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross/toolchain-common.cmake)

# The part of a cross build for a Debian multiarch target that the toolchain
# files share. They set PAYLOAD_TARGET_TRIPLET (e.g. aarch64-linux-gnu) and
# PAYLOAD_EMULATOR_NAME (e.g. qemu-aarch64) and include this file.
#
# crossbuild-essential-<arch> brings the compilers, the <arch> -dev packages
# (libssl-dev:<arch>, libgtest-dev:<arch>, ...) the headers and libraries
# under /usr/lib/<triplet>. Target binaries that the build or the tests run
# (test discovery, unit tests, end-to-end runs) go through the emulator.

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${PAYLOAD_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PAYLOAD_TARGET_TRIPLET}-g++)
# Debian's cross compilers already search the multiarch directories; this
# makes find_library and find_package search /usr/lib/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${PAYLOAD_TARGET_TRIPLET})

# Never link the host's libraries by accident.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
# FindOpenSSL takes hints from pkg-config, which must describe the target.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${PAYLOAD_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")

# The target's loader and libraries come from Debian's multiarch packages
# (libc6:<arch>, libstdc++6:<arch>, libssl3:<arch>) at their usual paths, so
# the emulator needs no -L prefix: with one, it maps every absolute path that
# exists under the prefix there, "/" included, and a test walking or opening
# a path component by component from "/" would see the prefix's tree instead
# of the real one.
# The static emulator comes first: it loads no host libraries, so a tracer
# sees only the program's system calls and the emulator's own (a dynamic
# qemu's libnuma lists /sys at start-up, which shifts a tracer's count of
# getdents64 calls). It is also several times faster.
find_program(PAYLOAD_CROSS_EMULATOR
  NAMES ${PAYLOAD_EMULATOR_NAME}-static ${PAYLOAD_EMULATOR_NAME} REQUIRED)
find_program(PAYLOAD_ENV env REQUIRED)
# This machine's kernel cannot start an ARM executable itself: strace, run by
# a test, is the one in bin/ beside this file, which starts ARM programs
# through the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PAYLOAD_ENV}
    "PATH=${CMAKE_CURRENT_LIST_DIR}/bin:$ENV{PATH}"
    ${PAYLOAD_CROSS_EMULATOR})

# Cross-compiles for 64-bit Arm Linux with Debian's cross toolchain (g++-aarch64-linux-gnu) and
# runs what the build or ctest executes through qemu-user (qemu-user-static), so no Arm machine
# and no binfmt_misc registration are needed:
#
#   cmake -S . -B build-aarch64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
#
# scripts/aarch64.sh installs the packages, builds GoogleTest for the target and runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(HOSTAGENT_TARGET_TRIPLE aarch64-linux-gnu)
set(HOSTAGENT_TARGET_SYSROOT /usr/${HOSTAGENT_TARGET_TRIPLE})
set(CMAKE_C_COMPILER ${HOSTAGENT_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HOSTAGENT_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${HOSTAGENT_TARGET_TRIPLE})

# Libraries, headers and packages come from the target's tree (and from the prefixes the caller
# adds to CMAKE_PREFIX_PATH, such as a GoogleTest built for the target); programs from the host.
list(APPEND CMAKE_FIND_ROOT_PATH ${HOSTAGENT_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# ctest, gtest_discover_tests and custom commands run the target's programs through this. -L
# lets a dynamically linked program find the target's loader and libc.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -L ${HOSTAGENT_TARGET_SYSROOT})

# OpenSSL for the target is Debian's multiarch libssl-dev:arm64: its archives sit in
# /usr/lib/aarch64-linux-gnu and its headers in /usr/include (plus the target's configuration
# headers in /usr/include/aarch64-linux-gnu), both of which the cross compiler searches itself.
# They lie outside the target tree above, so FindOpenSSL is told where they are.
set(HOSTAGENT_TARGET_MULTIARCH_LIBDIR /usr/lib/${HOSTAGENT_TARGET_TRIPLE})
set(OPENSSL_INCLUDE_DIR /usr/include CACHE PATH "OpenSSL headers (arch-independent part)")
set(OPENSSL_SSL_LIBRARY ${HOSTAGENT_TARGET_MULTIARCH_LIBDIR}/libssl.a
    CACHE FILEPATH "libssl for the target")
set(OPENSSL_CRYPTO_LIBRARY ${HOSTAGENT_TARGET_MULTIARCH_LIBDIR}/libcrypto.a
    CACHE FILEPATH "libcrypto for the target")

# SQLite for the target (the console's state file) is Debian's multiarch libsqlite3-dev:arm64,
# found the same way: its header is the same for every architecture.
set(SQLITE3_INCLUDE_DIR /usr/include CACHE PATH "SQLite's header")
set(SQLITE3_LIBRARY ${HOSTAGENT_TARGET_MULTIARCH_LIBDIR}/libsqlite3.a
    CACHE FILEPATH "SQLite for the target")

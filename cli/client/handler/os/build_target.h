// The operating system and processor architecture this agent was compiled for, named the way
// the server expects ("linux", "amd64", ...). Fixed by the compiler's target, not read from the
// running host.
#pragma once

#include <string_view>

namespace hostagent::handler {

#if defined(__linux__)
// Exactly one branch of each chain survives preprocessing, so each constant has one definition per
// build, and inline lets many source files include it without clashing.
inline constexpr std::string_view kBuildOS = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kBuildOS = "freebsd";
#else
inline constexpr std::string_view kBuildOS = "unknown";
#endif

#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kBuildArch = "386";
#elif defined(__arm__)
inline constexpr std::string_view kBuildArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// The width is part of the test: a 32-bit RISC-V build matches no branch and ends as "unknown".
inline constexpr std::string_view kBuildArch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Must come before the plain __powerpc64__ test, which is true for both byte orders and would name
// a little-endian build "ppc64".
inline constexpr std::string_view kBuildArch = "ppc64le";
#elif defined(__powerpc64__)
inline constexpr std::string_view kBuildArch = "ppc64";
#elif defined(__s390x__)
inline constexpr std::string_view kBuildArch = "s390x";
#elif defined(__loongarch64)
inline constexpr std::string_view kBuildArch = "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr std::string_view kBuildArch = "mips64le";
#elif defined(__mips64)
inline constexpr std::string_view kBuildArch = "mips64";
#elif defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Compilers define __mips__ for 64-bit MIPS too, so the 32-bit branches work only after both
// __mips64 ones.
inline constexpr std::string_view kBuildArch = "mipsle";
#elif defined(__mips__)
inline constexpr std::string_view kBuildArch = "mips";
#else
// An unlisted processor still builds and reports this word.
inline constexpr std::string_view kBuildArch = "unknown";
#endif

}  // namespace hostagent::handler

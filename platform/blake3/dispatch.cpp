// Run-time choice of the kernel from the processor's features and what the system saves on a
// context switch (XCR0): a feature the system does not save cannot be used.
#include "platform/blake3/kernel.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace blake3::detail {
namespace {

struct Features {
  bool sse41 = false;
  bool avx2 = false;
  bool avx512 = false;
};

#if defined(__x86_64__)
std::uint64_t xcr0() {
  std::uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (std::uint64_t{edx} << 32) | eax;
}

Features detect() {
  Features f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
    return f;
  f.sse41 = (ecx & (1u << 19)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx)
    return f;
  const std::uint64_t saved = xcr0();
  const bool ymm_saved = (saved & 0x6) == 0x6;    // SSE and AVX state
  const bool zmm_saved = (saved & 0xE6) == 0xE6;  // plus opmask and both halves of ZMM
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
    return f;
  f.avx2 = f.sse41 && ymm_saved && (ebx & (1u << 5)) != 0;
  f.avx512 = f.avx2 && zmm_saved && (ebx & (1u << 16)) != 0;
  return f;
}
#else
Features detect() {
  return {};
}
#endif

const Features& features() {
  static const Features f = detect();
  return f;
}

}  // namespace

const Kernel& best_kernel() {
  static const Kernel* const best = [] {
#if defined(__x86_64__)
    const Features& f = features();
    if (f.avx512)
      return &kAvx512Kernel;
    if (f.avx2)
      return &kAvx2Kernel;
    if (f.sse41)
      return &kSse41Kernel;
#endif
    return &kPortableKernel;
  }();
  return *best;
}

std::size_t supported_kernels(const Kernel* out[4]) {
  std::size_t n = 0;
  out[n++] = &kPortableKernel;
#if defined(__x86_64__)
  const Features& f = features();
  if (f.sse41)
    out[n++] = &kSse41Kernel;
  if (f.avx2)
    out[n++] = &kAvx2Kernel;
  if (f.avx512)
    out[n++] = &kAvx512Kernel;
#endif
  return n;
}

}  // namespace blake3::detail

/*
 * Holds each SIMD kernel the processor supports to the results of the portable one. The SimdKernel
 * tests run once per kernel and go from small to large: single-block compression, then hash_many
 * over a range of input counts, then whole hashes through the with_kernel functions. The Dispatch
 * test checks the order of supported_kernels(), which simd_kernels() relies on. With no SIMD
 * kernel available, only that last test runs.
 */
#include "platform/blake3/kernel.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/blake3/tests/test_data.hpp"
#include "platform/blake3/with_kernel.hpp"

namespace blake3::detail {
namespace {

// Entry 0 is the portable kernel, the one compared against, so it is left out. When it is the only
// one, the list is empty.
std::vector<const Kernel*> simd_kernels() {
  const Kernel* all[4];
  std::size_t n = supported_kernels(all);
  return {all + 1, all + n};
}

class SimdKernel : public ::testing::TestWithParam<const Kernel*> {};

// GoogleTest appends this to the test name, so kernel names must be unique and made of letters,
// digits and underscores.
std::string kernel_name(const ::testing::TestParamInfo<const Kernel*>& info) {
  return info.param->name;
}

TEST_P(SimdKernel, CompressionAgreesWithPortable) {
  const Kernel& kernel = *GetParam();
  const auto blocks = testing::pattern(64 * 8, 11);
  struct Case {
    std::uint8_t block_len;
    std::uint64_t counter;
    std::uint8_t flags;
  };
  // The lengths cover empty, one byte, one short of full, and full. 0xFFFFFFFF fills the low
  // counter word alone, while 0x123456789ABC sets both words, so a dropped or swapped half shows
  // up.
  const Case cases[] = {{64, 0, kChunkStart},
                        {0, 0, kChunkStart | kChunkEnd | kRoot},
                        {1, 7, kChunkEnd},
                        {63, 0xFFFFFFFFull, kChunkEnd | kKeyedHash},
                        {64, 0x123456789ABCull, kParent | kRoot}};
  for (std::size_t b = 0; b < 8; ++b) {
    for (const Case& c : cases) {
      std::uint32_t cv[8], expected_cv[8];
      for (int i = 0; i < 8; ++i)
        cv[i] = expected_cv[i] = kIv[i] + static_cast<std::uint32_t>(b);
      const std::uint8_t* block = blocks.data() + 64 * b;
      kPortableKernel.compress_in_place(expected_cv, block, c.block_len, c.counter, c.flags);
      kernel.compress_in_place(cv, block, c.block_len, c.counter, c.flags);
      EXPECT_EQ(std::memcmp(cv, expected_cv, sizeof cv), 0) << "block " << b;
      std::uint8_t out[64], expected_out[64];
      // Both calls take cv as the in-place step left it, so they share one input even if the check
      // above failed.
      kPortableKernel.compress_xof(cv, block, c.block_len, c.counter, c.flags, expected_out);
      kernel.compress_xof(cv, block, c.block_len, c.counter, c.flags, out);
      EXPECT_EQ(std::memcmp(out, expected_out, 64), 0) << "block " << b;
    }
  }
}

TEST_P(SimdKernel, HashManyAgreesWithPortable) {
  const Kernel& kernel = *GetParam();
  // Enough for two batches of kMaxDegree inputs with three left over; the loop below also tries
  // every smaller count.
  constexpr std::size_t kInputs = 2 * kMaxDegree + 3;
  const auto data = testing::pattern(kInputs * kChunkLen, 5);
  const std::uint8_t* inputs[kInputs];
  // Inputs out of memory order, so that a kernel that assumes adjacent inputs fails.
  for (std::size_t i = 0; i < kInputs; ++i) {
    inputs[i] = data.data() + ((i * 7) % kInputs) * kChunkLen;
  }
  std::uint32_t key[8];
  // Word i is xored with i repeated in each byte, so all words but the first differ from kIv and a
  // kernel that ignored the key would fail.
  for (int i = 0; i < 8; ++i)
    key[i] = kIv[i] ^ (0x01010101u * static_cast<std::uint32_t>(i));
  struct Case {
    std::size_t blocks;
    std::uint64_t counter;
    bool increment;
    std::uint8_t flags, start, end;
  };
  // In the second case inputs 0 to 2 use counters up to 0xFFFFFFFF and input 3 needs 0x100000000,
  // so the carry falls within the first four inputs.
  const Case cases[] = {
      {16, 0, true, 0, kChunkStart, kChunkEnd},
      {16, 0xFFFFFFFDull, true, kKeyedHash, kChunkStart, kChunkEnd},  // low word carries
      {1, 0, false, kParent, 0, 0},
      {3, 42, false, kParent | kKeyedHash, kChunkStart, 0},
      {2, (1ull << 40) + 5, true, 0, 0, kChunkEnd},
  };
  for (const Case& c : cases) {
    for (std::size_t n = 0; n <= kInputs; ++n) {
      // Both buffers have room for all inputs and start as 0xEE, so comparing them whole also
      // reveals a write past the n * 32 bytes of output.
      std::vector<std::uint8_t> expected(kInputs * 32, 0xEE), out(kInputs * 32, 0xEE);
      kPortableKernel.hash_many(inputs, n, c.blocks, key, c.counter, c.increment, c.flags, c.start,
                                c.end, expected.data());
      kernel.hash_many(inputs, n, c.blocks, key, c.counter, c.increment, c.flags, c.start, c.end,
                       out.data());
      ASSERT_EQ(out, expected) << n << " inputs, " << c.blocks << " blocks, counter " << c.counter;
    }
  }
}

TEST_P(SimdKernel, WholeHashesAgreeWithPortable) {
  const Kernel& kernel = *GetParam();
  ThreadPool pool(2);
  const Key key{1, 2, 3};
  for (std::size_t size : {0, 1, 1024, 1025, 4096 * 4 + 3, 16 * 1024 * 8 + 1, 300001}) {
    SCOPED_TRACE(size);
    const auto data = testing::pattern(size, size);
    EXPECT_EQ(hash_with_kernel(kernel, data), hash_with_kernel(kPortableKernel, data));
    EXPECT_EQ(hash_with_kernel(kernel, data, Mode::keyed(key)),
              hash_with_kernel(kPortableKernel, data, Mode::keyed(key)));
    // The parallel result is compared with the serial portable hash, which checks the splitting as
    // well as the kernel.
    EXPECT_EQ(hash_parallel_with_kernel(kernel, data, pool),
              hash_with_kernel(kPortableKernel, data));
    EXPECT_EQ(subtree_chaining_value_with_kernel(kernel, data, 1u << 24),
              subtree_chaining_value_with_kernel(kPortableKernel, data, 1u << 24));
    // Subtrees of 16 chunks are 16384 bytes, rounded up: 300001 bytes make 19. Empty input still
    // has one.
    std::vector<Hash> many(size == 0 ? 1 : (size + 16383) / 16384), expected(many.size());
    subtree_chaining_values_with_kernel(kernel, data, 32, 16, many);
    subtree_chaining_values_with_kernel(kPortableKernel, data, 32, 16, expected);
    EXPECT_EQ(many, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Supported, SimdKernel, ::testing::ValuesIn(simd_kernels()), kernel_name);
// On a processor without a SIMD kernel the value list is empty, which GoogleTest would otherwise
// report as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SimdKernel);

TEST(Dispatch, BestKernelIsTheWidestSupported) {
  const Kernel* all[4];
  std::size_t n = supported_kernels(all);
  ASSERT_GE(n, 1u);
  EXPECT_EQ(all[0], &kPortableKernel);
  EXPECT_EQ(&best_kernel(), all[n - 1]);
}

}  // namespace
}  // namespace blake3::detail

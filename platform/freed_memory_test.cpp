#include "platform/freed_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tovami::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(FreedMemory, FreedBlocksBelowALiveOneGoBackToTheSystem) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
  // 96 MiB of small blocks, then one block after them that stays: the heap's top cannot shrink
  // by itself, so the freed pages stay resident until they are given back.
  constexpr size_t kBlocks = 96 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[1000]);
    for (size_t k = 0; k < 1000; k += 512) blocks.back()[k] = static_cast<char>(i);
  }
  auto pin = std::make_unique<char[]>(1000);
  pin[0] = 1;
  blocks.clear();
  blocks.shrink_to_fit();
  const uint64_t freed = ResidentBytes();
  GiveBackFreedMemory();
  const uint64_t given = ResidentBytes();
  ASSERT_GT(freed, 0u);
  EXPECT_LT(given + 48 * 1024 * 1024, freed) << "resident " << freed << " before, " << given << " after";
}

}  // namespace
}  // namespace tovami::platform

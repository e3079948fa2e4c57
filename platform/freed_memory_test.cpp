#include "platform/freed_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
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

// Makes a block's address and contents matter to the compiler, which may otherwise drop an
// allocation that nothing reads (clang does, with the pin below).
void Keep(const char* block) { asm volatile("" : : "r"(block) : "memory"); }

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
    Keep(blocks.back().get());
  }
  auto pin = std::make_unique<char[]>(1000);
  pin[0] = 1;
  Keep(pin.get());
  blocks.clear();
  blocks.shrink_to_fit();
  const uint64_t freed = ResidentBytes();
  GiveBackFreedMemory();
  const uint64_t given = ResidentBytes();
  ASSERT_GT(freed, 0u);
  EXPECT_LT(given + 48 * 1024 * 1024, freed) << "resident " << freed << " before, " << given << " after";
}

TEST(FreedMemory, LargeBlocksFreedOnAnotherThreadDoNotStayResident) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
  GiveBackLargeBlocks(1 << 20, 4 << 20);
  const uint64_t before = ResidentBytes();
  // As a server's thread does with uploads: a large block, another, each written whole and freed.
  std::thread([] {
    for (int round = 0; round < 3; ++round) {
      auto block = std::make_unique<char[]>(24 << 20);
      std::memset(block.get(), round + 1, 24 << 20);
      Keep(block.get());
    }
  }).join();
  const uint64_t after = ResidentBytes();
  ASSERT_GT(before, 0u);
  EXPECT_LT(after, before + (8 << 20)) << "resident " << before << " before, " << after << " after";
}

}  // namespace
}  // namespace tovami::platform

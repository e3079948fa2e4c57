#include "platform/speech/speech_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tovami::platform {
namespace {

TEST(SpeechMemory, AvailableIsBelowThePhysicalMemory) {
  const uint64_t physical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t available = available_memory_bytes();
  EXPECT_GT(available, 0u);
  EXPECT_LT(available, physical);
}

// The VmFlags line of the mapping that holds `address` in /proc/self/smaps; empty when none does.
std::string mapping_flags(uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in = false;
  while (std::getline(smaps, line)) {
    uintptr_t from = 0, to = 0;
    const size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && line.find(' ') > dash &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      std::istringstream(line.substr(0, dash)) >> std::hex >> from;
      std::istringstream(line.substr(dash + 1, line.find(' ') - dash - 1)) >> std::hex >> to;
      in = from <= address && address < to;
      continue;
    }
    if (in && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

std::string transparent_huge_pages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(in, text);
  return text;
}

// Weight memory starts on a 2 MiB boundary, reads as zeros, takes writes to its last byte, and
// asks for huge pages where the system lets a program ask.
TEST(SpeechMemory, WeightMemoryIsAlignedZeroedAndAsksForHugePages) {
  for (const size_t bytes : {size_t{1}, (size_t{2} << 20) + 3, size_t{5} << 20}) {
    SCOPED_TRACE(bytes);
    auto* memory = static_cast<unsigned char*>(map_weight_memory(bytes));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % (size_t{2} << 20), 0u);
    EXPECT_EQ(memory[0], 0);
    EXPECT_EQ(memory[bytes - 1], 0);
    std::memset(memory, 0x5a, bytes);
    EXPECT_EQ(memory[bytes - 1], 0x5a);
    const std::string thp = transparent_huge_pages();
    if (!thp.empty() && thp.find("[never]") == std::string::npos) {
      EXPECT_NE(mapping_flags(reinterpret_cast<uintptr_t>(memory)).find(" hg"), std::string::npos);
    }
    unmap_weight_memory(memory, bytes);
  }
  EXPECT_EQ(map_weight_memory(0), nullptr);
  unmap_weight_memory(nullptr, 0);
}

// Memory from another allocator asks for huge pages over its whole 2 MiB pages only: the pages
// it shares with its neighbours at either end keep their flags.
TEST(SpeechMemory, AdvisedMemoryAsksForHugePagesInsideItsEnds) {
  constexpr size_t huge = size_t{2} << 20;
  const size_t bytes = 3 * huge + 4096;
  void* mapped = mmap(nullptr, bytes + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // An allocation that starts 4 KiB past a 2 MiB boundary.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(mapped) + huge - 1) / huge * huge + 4096;
  advise_weight_memory(reinterpret_cast<void*>(start), bytes - 4096);
  const std::string thp = transparent_huge_pages();
  if (!thp.empty() && thp.find("[never]") == std::string::npos) {
    EXPECT_NE(mapping_flags(start - 4096 + huge).find(" hg"), std::string::npos);
    EXPECT_NE(mapping_flags(start - 4096 + 3 * huge - 1).find(" hg"), std::string::npos);
    EXPECT_EQ(mapping_flags(start).find(" hg"), std::string::npos);
    EXPECT_EQ(mapping_flags(start - 4096 + 3 * huge).find(" hg"), std::string::npos);
  }
  advise_weight_memory(nullptr, bytes);
  advise_weight_memory(reinterpret_cast<void*>(start), 4096);
  munmap(mapped, bytes + huge);
}

}  // namespace
}  // namespace tovami::platform

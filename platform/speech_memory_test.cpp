/*
 * Checks the available memory against the physical memory, page count times page size, on the
 * machine that runs the test.
 */
#include "platform/speech_memory.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tovami::platform {
namespace {

TEST(SpeechMemory, AvailableIsBelowThePhysicalMemory) {
  const uint64_t physical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t available = AvailableMemoryBytes();
  EXPECT_GT(available, 0u);
  EXPECT_LT(available, physical);
}

}  // namespace
}  // namespace tovami::platform

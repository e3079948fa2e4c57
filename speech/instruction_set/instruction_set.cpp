/*
 * Answers which set of CPU kernels to run as the lower of two values: what the processor supports,
 * probed once and kept, and a process-wide cap held in an atomic. The cap starts as unread and is
 * filled from the environment the first time the set is asked for. A later cap replaces it by an
 * exchange, so every following query sees it.
 */
#include "speech/instruction_set/instruction_set.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace speech {
namespace {

InstructionSet probe() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  // FMA counts as much as AVX2 here: a processor with one but not the other gets generic.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return InstructionSet::generic;
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vl")) return InstructionSet::avx2;
  return InstructionSet::avx512;
#else
  return InstructionSet::generic;
#endif
}

InstructionSet from_environment() {
  const char* text = std::getenv("SPEECH_INSTRUCTION_SET");
  // Unset and empty both mean no cap: avx512 is the highest value, so the minimum taken later
  // leaves the processor's set as it is.
  if (text == nullptr || *text == '\0') return InstructionSet::avx512;
  if (const std::optional<InstructionSet> set = parse_instruction_set(text)) return *set;
  const std::string line = std::string("SPEECH_INSTRUCTION_SET=") + text +
                           " is none of generic, avx2 and avx512; the kernels use what the processor runs\n";
  // One write, so that the line does not mix with another thread's.
  std::fwrite(line.data(), 1, line.size(), stderr);
  return InstructionSet::avx512;
}

constexpr int unread = -1;
std::atomic<int> cap_in_force{unread};

}  // namespace

InstructionSet cpu_instruction_set() {
  static const InstructionSet cpu = probe();
  return cpu;
}

InstructionSet instruction_set() {
  int cap = cap_in_force.load(std::memory_order_relaxed);
  if (cap == unread) {
    // If another thread stored a cap since the load, the exchange fails and writes that cap into
    // expected, so the stored value wins over this thread's reading.
    int expected = unread;
    const int read = static_cast<int>(from_environment());
    cap = cap_in_force.compare_exchange_strong(expected, read, std::memory_order_relaxed) ? read : expected;
  }
  return static_cast<InstructionSet>(std::min(cap, static_cast<int>(cpu_instruction_set())));
}

InstructionSet cap_instruction_set(InstructionSet cap) {
  instruction_set();  // the environment's cap is read first, so it is the one returned
  return static_cast<InstructionSet>(cap_in_force.exchange(static_cast<int>(cap), std::memory_order_relaxed));
}

const char* instruction_set_name(InstructionSet set) {
  switch (set) {
    case InstructionSet::generic: return "generic";
    case InstructionSet::avx2: return "avx2";
    case InstructionSet::avx512: return "avx512";
  }
  return "generic";
}

std::optional<InstructionSet> parse_instruction_set(std::string_view text) {
  for (InstructionSet set : {InstructionSet::generic, InstructionSet::avx2, InstructionSet::avx512}) {
    if (text == instruction_set_name(set)) return set;
  }
  return std::nullopt;
}

}  // namespace speech

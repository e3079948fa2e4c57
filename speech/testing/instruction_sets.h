// Tests that run once per instruction set the kernels have a build for: the case capped at each
// set in turn (speech/instruction_set/instruction_set.h), skipped where the processor lacks it. Use as
//   class Foo : public InstructionSetTest {};
//   TEST_P(Foo, Bar) { ... }
//   SPEECH_EACH_INSTRUCTION_SET(Foo);
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "speech/instruction_set/instruction_set.h"

namespace speech::fixtures {

// Caps the set for a test's run; a fixture with a base of its own holds one beside
// WithParamInterface<InstructionSet> and calls `start` in its SetUp.
class InstructionSetCap {
 public:
  // Whether the processor runs the set; GTEST_SKIP() in the caller's SetUp when not.
  bool start(InstructionSet set) {
    if (static_cast<int>(cpu_instruction_set()) < static_cast<int>(set)) return false;
    previous_ = cap_instruction_set(set);
    capped_ = true;
    return true;
  }
  ~InstructionSetCap() {
    if (capped_) cap_instruction_set(previous_);
  }

 private:
  InstructionSet previous_ = InstructionSet::avx512;
  bool capped_ = false;
};

inline std::string lacking(InstructionSet set) {
  return std::string("this processor has no ") + instruction_set_name(set) +
         "; that build is checked on a processor that has it";
}

// Every set the processor runs, for a test that loops over them (when its reference is too slow
// to run once per set); says on stdout which ones it leaves out.
inline std::vector<InstructionSet> instruction_sets_here() {
  std::vector<InstructionSet> sets;
  for (InstructionSet set : {InstructionSet::generic, InstructionSet::avx2, InstructionSet::avx512}) {
    if (static_cast<int>(cpu_instruction_set()) >= static_cast<int>(set)) {
      sets.push_back(set);
    } else {
      std::printf("skipped for %s: %s\n", instruction_set_name(set), lacking(set).c_str());
    }
  }
  return sets;
}

class InstructionSetTest : public ::testing::TestWithParam<InstructionSet> {
 protected:
  void SetUp() override {
    if (!cap_.start(GetParam())) GTEST_SKIP() << lacking(GetParam());
  }

 private:
  InstructionSetCap cap_;
};

inline std::string instruction_set_case_name(const ::testing::TestParamInfo<InstructionSet>& info) {
  return instruction_set_name(info.param);
}

}  // namespace speech::fixtures

#define SPEECH_EACH_INSTRUCTION_SET(suite)                                                                    \
  INSTANTIATE_TEST_SUITE_P(, suite,                                                                            \
                           ::testing::Values(::speech::InstructionSet::generic, ::speech::InstructionSet::avx2, \
                                             ::speech::InstructionSet::avx512),                               \
                           ::speech::fixtures::instruction_set_case_name)

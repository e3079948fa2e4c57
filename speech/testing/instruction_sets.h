// Tests that run once per instruction set the kernels have a build for: the case capped at each
// set in turn (speech/core/instruction_set.h), skipped where the processor lacks it. Use as
//   class Foo : public InstructionSetTest {};
//   TEST_P(Foo, Bar) { ... }
//   SPEECH_EACH_INSTRUCTION_SET(Foo);
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "speech/core/instruction_set.h"

namespace speech::fixtures {

class InstructionSetTest : public ::testing::TestWithParam<InstructionSet> {
 protected:
  void SetUp() override {
    if (static_cast<int>(cpu_instruction_set()) < static_cast<int>(GetParam())) {
      GTEST_SKIP() << "this processor has no " << instruction_set_name(GetParam())
                   << "; that build is checked on a processor that has it";
    }
    previous_ = cap_instruction_set(GetParam());
    capped_ = true;
  }
  void TearDown() override {
    if (capped_) cap_instruction_set(previous_);
  }

 private:
  InstructionSet previous_ = InstructionSet::avx512;
  bool capped_ = false;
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

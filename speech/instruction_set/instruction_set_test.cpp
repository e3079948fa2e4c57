/*
 * Checks the names, the run-time caps and the environment variable of the instruction set choice.
 * Expected values are worked out relative to the processor, so the tests hold on one without AVX2
 * as well. The cap is state of the whole process, so the cap test puts back what it found. The
 * environment is read once per process, so each of its values is tried in a child that runs this
 * same program with a filter for one test.
 */
#include "speech/instruction_set/instruction_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "speech/testing/file_bytes.h"
#include "speech/testing/gguf_writer.h"
#include "testsupport/files.h"

namespace speech {
namespace {

InstructionSet lower(InstructionSet a, InstructionSet b) {
  return static_cast<InstructionSet>(std::min(static_cast<int>(a), static_cast<int>(b)));
}

TEST(InstructionSet, NamesReadBack) {
  for (InstructionSet set : {InstructionSet::generic, InstructionSet::avx2, InstructionSet::avx512}) {
    EXPECT_EQ(parse_instruction_set(instruction_set_name(set)), set);
  }
  // Near misses: the match is exact, so case, a shortened or lengthened name and a leading space
  // each fail.
  for (const char* text : {"", "AVX2", "avx", "sse2", "avx512f", " generic"}) {
    EXPECT_EQ(parse_instruction_set(text), std::nullopt) << text;
  }
}

// A cap lowers the set at once and another lifts it; the set never exceeds the processor's.
TEST(InstructionSet, CapsTakeEffectAtOnce) {
  const InstructionSet before = instruction_set();
  const InstructionSet previous = cap_instruction_set(InstructionSet::generic);
  // The returned cap is the raw one and may lie above the processor's set, so it is lowered before
  // the comparison: a cap of avx512 on an AVX2 processor reads as avx2.
  EXPECT_EQ(lower(previous, cpu_instruction_set()), before);
  EXPECT_EQ(instruction_set(), InstructionSet::generic);
  EXPECT_FALSE(uses(InstructionSet::avx2));
  EXPECT_TRUE(uses(InstructionSet::generic));
  EXPECT_EQ(cap_instruction_set(InstructionSet::avx2), InstructionSet::generic);
  EXPECT_EQ(instruction_set(), lower(InstructionSet::avx2, cpu_instruction_set()));
  cap_instruction_set(InstructionSet::avx512);
  EXPECT_EQ(instruction_set(), cpu_instruction_set());
  cap_instruction_set(previous);
  EXPECT_EQ(instruction_set(), before);
}

// Run by the next test in a child of this program: writes the set in use.
TEST(InstructionSet, InUse) {
  const char* report = std::getenv("SPEECH_TEST_SET_REPORT");
  if (report == nullptr) {
    EXPECT_LE(static_cast<int>(instruction_set()), static_cast<int>(cpu_instruction_set()));
    return;
  }
  tovami::testsupport::WriteFile(report, instruction_set_name(instruction_set()));
}

// SPEECH_INSTRUCTION_SET caps the set of a process; a value it does not know is said and ignored.
TEST(InstructionSet, TheEnvironmentCapsAProcess) {
  fixtures::TempDir dir;
  // Resolved here because inside the command /proc/self/exe would name the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* value;
    InstructionSet cap;
    bool warned;
  };
  for (const Case& c : {Case{"generic", InstructionSet::generic, false}, Case{"avx2", InstructionSet::avx2, false},
                        Case{"avx512", InstructionSet::avx512, false}, Case{"", InstructionSet::avx512, false},
                        Case{"wide", InstructionSet::avx512, true}}) {
    SCOPED_TRACE(std::string("SPEECH_INSTRUCTION_SET=") + c.value);
    const std::string command = "SPEECH_INSTRUCTION_SET='" + std::string(c.value) + "' SPEECH_TEST_SET_REPORT='" +
                                dir.file("set") + "' '" + self + "' --gtest_filter=InstructionSet.InUse >'" +
                                dir.file("out") + "' 2>'" + dir.file("err") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << tovami::testsupport::ReadFile(dir.file("out"));
    // For "wide" the cap is avx512, so the child must report the processor's own set.
    EXPECT_EQ(tovami::testsupport::ReadFile(dir.file("set")), instruction_set_name(lower(c.cap, cpu_instruction_set())));
    const std::string warning = std::string("SPEECH_INSTRUCTION_SET=") + c.value +
                                " is none of generic, avx2 and avx512; the kernels use what the processor runs\n";
    // The child's whole error output is compared, so a warning printed twice would fail too.
    EXPECT_EQ(tovami::testsupport::ReadFile(dir.file("err")), c.warned ? warning : "");
  }
}

}  // namespace
}  // namespace speech

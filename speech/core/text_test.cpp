/*
 * Checks UTF-8 handling, normalisation and code point classes through the public functions of
 * text.h. Small tables and single expectations pin the boundary cases. A larger test has a Python
 * script turn the system's Unicode data into a case file, which the C++ side then reads back and
 * compares. That test needs a working Python and the files under /usr/share/unicode.
 */
#include "speech/core/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

using fixtures::TempDir;

// Taking ints lets the tests list bytes above 0x7F without a narrowing error in the braces.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Utf8, SequenceLengthsFollowTheMaximalSubpart) {
  struct Case {
    std::string text;
    size_t length;
    bool well_formed;
  };
  // The ill-formed rows expect the length of the prefix that could still have begun a valid
  // sequence. E2 82 62 gives 2 because 62 is no continuation byte, while F4 90 gives 1 because 90
  // is already too high after F4.
  const std::vector<Case> cases = {
      {"a", 1, true},
      {bytes({0xC3, 0xA9}), 2, true},
      {bytes({0xE2, 0x82, 0xAC}), 3, true},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), 4, true},
      {bytes({0x80}), 1, false},
      {bytes({0xC1, 0xBF}), 1, false},
      {bytes({0xF5, 0x80}), 1, false},
      {bytes({0xE0, 0x9F, 0x80}), 1, false},
      {bytes({0xED, 0xA0, 0x80}), 1, false},
      {bytes({0xE2, 0x82}), 2, false},
      {bytes({0xE2, 0x82, 0x62}), 2, false},
      {bytes({0xF4, 0x8F, 0xBF}), 3, false},
      {bytes({0xF4, 0x90, 0x80, 0x80}), 1, false},
  };
  for (const Case& c : cases) {
    const Utf8Sequence s = utf8_sequence_length(c.text, 0);
    EXPECT_EQ(s.length, c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(s.well_formed, c.well_formed) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, DecodingRefusesIllFormedText) {
  EXPECT_FALSE(decode_utf8(bytes({0xC0, 0x80})));
  EXPECT_FALSE(decode_utf8(bytes({0xED, 0xA0, 0x80})));
  EXPECT_FALSE(decode_utf8(bytes({0xF4, 0x90, 0x80, 0x80})));
  EXPECT_FALSE(decode_utf8("ok" + bytes({0xE2, 0x82})));
  // Empty text decodes to an empty list, which is distinct from the missing value that marks a
  // failure.
  EXPECT_EQ(decode_utf8(""), CodePoints{});
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), (CodePoints{0x61, 0xE9, 0x20AC, 0x1F600}));
}

TEST(Utf8, SanitizingReplacesEachSubpart) {
  // The literal is split before b because a hex escape takes every hex digit that follows, and b
  // is one.
  EXPECT_EQ(sanitize_utf8(bytes({0x61, 0xE2, 0x82, 0x62})), "a\xEF\xBF\xBD" "b");
  // Neither byte can begin a sequence, so each is replaced separately.
  EXPECT_EQ(sanitize_utf8(bytes({0xC0, 0x80})), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sanitize_utf8("\xE4\xB8\xAD\xE4\xB8"), "\xE4\xB8\xAD\xEF\xBF\xBD");
  EXPECT_EQ(sanitize_utf8("plain"), "plain");
}

TEST(Utf8, EncodingRoundTripsEveryLength) {
  EXPECT_EQ(encode_utf8({0x10FFFF}), bytes({0xF4, 0x8F, 0xBF, 0xBF}));
  // The first and last code points of each encoded length, from one to four bytes, where a wrong
  // bound in the encoder would show.
  const CodePoints all = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  EXPECT_EQ(decode_utf8(encode_utf8(all)), all);
}

TEST(Normalization, EdgeCases) {
  using V = UnicodeVersion;
  struct Case {
    CodePoints input;
    bool compatibility;
    V version;
    CodePoints expected;
  };
  // The rows cover mark order, Hangul, compatibility mappings and the version limit. 0x1FBF0
  // becomes the digit 0x30 under version 13 but stays as it is under version 9, and a leading mark
  // has no starter to join.
  const std::vector<Case> cases = {
      {{0x65, 0x301}, false, V::v9, {0xE9}},
      {{0xE9}, false, V::v9, {0xE9}},
      {{0x41, 0x323, 0x302}, false, V::v9, {0x1EAC}},
      {{0x41, 0x302, 0x323}, false, V::v9, {0x1EAC}},
      {{0xFB01}, false, V::v13, {0xFB01}},
      {{0xFB01}, true, V::v13, {0x66, 0x69}},
      {{0x1100, 0x1161, 0x11A8}, false, V::v9, {0xAC01}},
      {{0xAC01}, false, V::v9, {0xAC01}},
      {{0xAC01}, true, V::v9, {0xAC01}},
      {{0x1FBF0}, true, V::v13, {0x30}},
      {{0x1FBF0}, true, V::v9, {0x1FBF0}},
      {{0x301, 0x65}, false, V::v9, {0x301, 0x65}},
      {{0x212B}, false, V::v9, {0xC5}},  // a singleton decomposes and never composes back
      {{}, false, V::v9, {}},
  };
  for (const Case& c : cases) {
    const CodePoints got = c.compatibility ? normalize_nfkc(c.input, c.version) : normalize_nfc(c.input, c.version);
    EXPECT_EQ(got, c.expected) << testing::PrintToString(c.input);
  }
  // The same code point has class 230 or 0 depending on the version, because its range is newer
  // than Unicode 9.
  EXPECT_EQ(combining_class(0x1E130, UnicodeVersion::v13), 230);
  EXPECT_EQ(combining_class(0x1E130, UnicodeVersion::v9), 0);
  EXPECT_EQ(combining_class(0x301, UnicodeVersion::v9), 230);
}

// The Unicode Character Database's own conformance file, through Debian's unicode-data: every
// line made only of characters that the version already had must normalise as it says.
TEST(Normalization, AgreesWithTheConformanceTest) {
  TempDir dir;
  const std::string out = dir.file("cases.txt");
  const std::string script = dir.file("cases.py");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python starts. The script writes version, source, NFC and NFKC for each accepted line.
  // A line whose characters all existed by 9.0 is written twice, once per version, and a character
  // without a known age gets 99 and rules its line out.
  std::ofstream(script) << R"(import bz2, sys
ages = {}
for line in open('/usr/share/unicode/DerivedAge.txt', encoding='utf-8'):
    line = line.split('#')[0].strip()
    if not line: continue
    cps, v = [f.strip() for f in line.split(';')]
    a, _, b = cps.partition('..')
    for c in range(int(a, 16), int(b or a, 16) + 1): ages[c] = tuple(int(x) for x in v.split('.'))
with open(sys.argv[1], 'w') as out:
    for line in bz2.open('/usr/share/unicode/NormalizationTest.txt.bz2', 'rt', encoding='utf-8'):
        line = line.split('#')[0].strip()
        if not line or line.startswith('@'): continue
        f = line.split(';')
        cps = {int(x, 16) for col in f[:5] for x in col.split()}
        newest = max(ages.get(c, (99, 0)) for c in cps)
        for version, limit in ((9, (9, 0)), (13, (13, 0))):
            if newest <= limit: out.write('%d;%s;%s;%s\n' % (version, f[0], f[1], f[3]))
)";
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + script + "' '" + out + "'";
  // A failed script must stop the test here, since the rest depends on its output.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // Turns a field of hex numbers separated by spaces into code points: "0041 0323" gives 0x41,
  // 0x323.
  auto parse = [](const std::string& field) {
    CodePoints cps;
    std::istringstream in(field);
    std::string hex;
    while (in >> hex) cps.push_back(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
    return cps;
  };
  std::ifstream in(out);
  std::string line;
  size_t checked = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string part;
    while (std::getline(fields, part, ';')) f.push_back(part);
    ASSERT_EQ(f.size(), 4u);
    // The script writes 9 or 13, the very values of the enumerators, so the cast needs no mapping.
    const auto version = static_cast<UnicodeVersion>(std::stoi(f[0]));
    const CodePoints source = parse(f[1]);
    ASSERT_EQ(normalize_nfc(source, version), parse(f[2])) << line;
    ASSERT_EQ(normalize_nfkc(source, version), parse(f[3])) << line;
    ++checked;
  }
  // Without a minimum, an empty or unreadable case file would skip the loop and pass.
  EXPECT_GT(checked, 30000u);
}

TEST(CodePointClasses, SpacesLettersMarksNumbers) {
  EXPECT_TRUE(is_space_code_point(0x1F));
  EXPECT_TRUE(is_space_code_point(0x3000));
  EXPECT_TRUE(is_space_code_point(0x85));
  // 0x200B lies just past the end of the 0x2000 to 0x200A range.
  EXPECT_FALSE(is_space_code_point(0x200B));
  EXPECT_FALSE(is_space_code_point(0x21));
  EXPECT_TRUE(is_letter_code_point(0x4E2D));
  EXPECT_TRUE(is_letter_code_point(0x31350));  // CJK extension H, new in 15.0
  EXPECT_FALSE(is_letter_code_point(0x301));
  EXPECT_TRUE(is_mark_code_point(0x301));
  EXPECT_TRUE(is_number_code_point(0x0661));
  // The Roman numeral 0x2167 is a letter number, so this checks that numbers go beyond decimal
  // digits.
  EXPECT_TRUE(is_number_code_point(0x2167));
  EXPECT_FALSE(is_number_code_point(0x1F600));
}

}  // namespace
}  // namespace speech

/*
 * Checks the tokenizer in stages: the split into pieces, the merges, decoding, and added tokens.
 * The split tests use tokenizers with an empty vocabulary, since splitting depends on the kind
 * alone, and compare with both handwritten pieces and Python's regex module. The other tests
 * mostly share a fixture that writes a toy vocabulary to a GGUF file and reads it back, so loading
 * is exercised too. That vocabulary is laid out so that the expected ids can be worked out by
 * hand.
 */
#include "speech/core/bpe_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/gguf_writer.h"
#include "testsupport/files.h"

namespace speech {
namespace {

using fixtures::GgufWriter;
using fixtures::TempDir;

// Written out again because the tokenizer's own copies are private to its source file. A change to
// one side alone makes the pattern test fail.
const std::string kLetters =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const std::string kLettersAndMarks =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// A vocabulary of the 256 byte symbols (ids 0..255 in byte order), a few merges, and added tokens.
struct Vocabulary {
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
  // Positions in tokens, not texts.
  std::vector<int32_t> added_ids;
};

Vocabulary toy_vocabulary() {
  // Needs no vocabulary: the byte symbols are built the same way for every tokenizer.
  const BpeTokenizer bytes(std::vector<std::string>{}, {}, PretokenizerKind::letters);
  Vocabulary v;
  // Makes each byte's id equal to its value, which bytes_of() and expectations such as 'l' rely
  // on.
  for (int b = 0; b < 256; ++b) v.tokens.push_back(bytes.byte_symbol(static_cast<uint8_t>(b)));
  const std::string space = bytes.byte_symbol(' ');
  // The position is the rank. "hello" goes h e l l o, h e ll o, he ll o, hell o, hello. The space
  // is written as its symbol, since a real one would be taken for the separator between the two
  // halves.
  v.merges = {"l l", "h e", "he ll", "hell o", space + " w", space + "w o", "r l", space + "wo rl", space + "worl d"};
  // In the same order as the merges, so the merge of rank r produces id 256 + r. Keep both lists
  // in step when adding to either.
  for (const char* t : {"ll", "he", "hell", "hello", " w", " wo", "rl", " worl", " world"}) {
    std::string symbolic;
    for (char c : std::string(t)) symbolic += bytes.byte_symbol(static_cast<uint8_t>(c));
    v.tokens.push_back(symbolic);
  }
  // These follow the 256 bytes and 9 merged tokens, so their ids are 265, 266 and 267. "<|a|>" is
  // a prefix of "<|a|>x" on purpose, to test that the longer one wins.
  for (const char* t : {"<|a|>", "<|a|>x", "<|im_end|>"}) {
    v.added_ids.push_back(static_cast<int32_t>(v.tokens.size()));
    v.tokens.emplace_back(t);
  }
  return v;
}

Layout toy_layout() {
  Layout layout;
  layout.architecture = "toy-text";
  layout.number = 1;
  layout.advice = "convert it again with reference/toy-text/convert, or download it again from its Hugging Face repository";
  // No tensors are asked for, as the toy file holds only metadata.
  layout.specs = [](const ModelFile&) { return std::vector<TensorSpec>{}; };
  return layout;
}

class BpeTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Vocabulary v = toy_vocabulary();
    GgufWriter w;
    // The architecture and layout number repeat those in toy_layout().
    w.set("general.architecture", "toy-text").set("speech.layout", uint32_t{1}).set("speech.requires", "0.8.0");
    w.set_array("tokenizer.tokens", v.tokens).set_array("tokenizer.merges", v.merges);
    w.set_array("tokenizer.added_ids", v.added_ids);
    file_ = ModelFile::open(w.write_to(dir_.path(), "toy.gguf"), toy_layout());
    tokenizer_ = std::make_unique<BpeTokenizer>(*file_, "tokenizer", PretokenizerKind::letters);
    added_ = read_added_tokens(*file_, "tokenizer");
  }

  std::vector<int32_t> bytes_of(const std::string& text) {
    std::vector<int32_t> ids;
    // Through uint8_t, because char may be signed: byte 0xC3 would otherwise give -61 in place of
    // 195.
    for (char c : text) ids.push_back(static_cast<uint8_t>(c));
    return ids;
  }

  // Declared first and so destroyed last, after the model file opened from it has been let go.
  TempDir dir_;
  std::shared_ptr<ModelFile> file_;
  std::unique_ptr<BpeTokenizer> tokenizer_;
  AddedTokens added_;
};

TEST(Pretokenizer, KnowsTheTwoPatternsExactly) {
  EXPECT_EQ(kLetters.size(), 110u);
  EXPECT_EQ(kLettersAndMarks.size(), 122u);
  // Starts as the other kind, so the first check passes only if the call really writes it.
  PretokenizerKind kind = PretokenizerKind::letters_and_marks;
  EXPECT_TRUE(known_pretokenizer(kLetters, kind));
  EXPECT_EQ(kind, PretokenizerKind::letters);
  EXPECT_TRUE(known_pretokenizer(kLettersAndMarks, kind));
  EXPECT_EQ(kind, PretokenizerKind::letters_and_marks);
  // One extra space is enough to make the pattern unknown, as the match is exact.
  EXPECT_FALSE(known_pretokenizer(kLetters + " ", kind));
  EXPECT_FALSE(known_pretokenizer("", kind));
}

TEST(Pretokenizer, SplitsAsTheRulesSay) {
  const BpeTokenizer letters(std::vector<std::string>{}, {}, PretokenizerKind::letters);
  const BpeTokenizer marks(std::vector<std::string>{}, {}, PretokenizerKind::letters_and_marks);
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(letters.pretokenize("don't"), (Pieces{"don", "'t"}));
  EXPECT_EQ(letters.pretokenize("I'LL"), (Pieces{"I", "'LL"}));
  EXPECT_EQ(letters.pretokenize("  hello"), (Pieces{" ", " hello"}));
  EXPECT_EQ(letters.pretokenize("hello!!\n"), (Pieces{"hello", "!!\n"}));
  EXPECT_EQ(letters.pretokenize("a\n\nb"), (Pieces{"a", "\n\n", "b"}));
  EXPECT_EQ(letters.pretokenize("123"), (Pieces{"1", "2", "3"}));
  // The space takes the apostrophe as punctuation before it can begin a contraction, so "ll" is
  // left as a word.
  EXPECT_EQ(letters.pretokenize(" 'll"), (Pieces{" '", "ll"}));
  // U+0307 after q has no composed form, so the mark survives NFC and shows the difference between
  // the two kinds.
  EXPECT_EQ(letters.pretokenize("q\xCC\x87 "), (Pieces{"q", "\xCC\x87", " "}));
  EXPECT_EQ(marks.pretokenize("q\xCC\x87 "), (Pieces{"q\xCC\x87", " "}));
  // Here the mark is the one character of another kind that may lead a word.
  EXPECT_EQ(letters.pretokenize("\xCC\x87q"), (Pieces{"\xCC\x87q"}));
  EXPECT_EQ(letters.pretokenize(""), Pieces{});
}

// The same split by Python's regex module over both patterns, on a corpus with CJK, emoji,
// digits, contractions, marks and white space of every kind.
TEST(Pretokenizer, AgreesWithPythonRegex) {
  if (std::system((std::string(TOVAMI_PYTHON) + " -c 'import regex' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-regex is not installed; run scripts/bootstrap to check the split against it";
  }
  const std::vector<std::string> corpus = {
      "Hello world! It's 2024, and we'll see.",
      "我们今天去北京，好吗？是的。",
      "emoji 😀👍🏽 and flags 🇨🇳 mixed中文text",
      "I'M HERE, you're there; they've gone, she'd left, I'd've",
      "numbers 3.14159 and 1,000,000 and ١٢٣ and Ⅻ",
      "tabs\tand\r\nwindows lines\n\n\nand   three spaces   \n end  ",
      "café naïve résumé — e\xCC\x81 and q\xCC\x87 and \xCC\x81start",
      "  leading spaces and trailing   ",
      "punctuation!!! ??? ... ''' \"quoted\" (paren) [brack] {brace}",
      "한국어 텍스트와 日本語のテキスト",
      "\xE2\x80\x83" "em space\xE3\x80\x80" "ideographic\xC2\xA0" "nbsp",
      "x'y 'S 'T 'Re 'vE 'M 'lL 'D",
      "zero\xE2\x80\x8Bwidth\xEF\xBB\xBF" "bom",
      "\n",
      "hello!!\n",
  };
  TempDir dir;
  {
    // The inner scope closes the file, so that its contents are on hand before Python reads it.
    // Each text ends with 0x1F because the texts themselves contain line breaks.
    std::ofstream out(dir.file("corpus.txt"), std::ios::binary);
    for (const std::string& line : corpus) out << line << '\x1F';
  }
  std::ofstream(dir.file("patterns.txt"), std::ios::binary) << kLetters << '\x1F' << kLettersAndMarks;
  // The [:-1] drops the empty string after the last separator, and newline='' keeps "\r\n"
  // unchanged. The patterns have no capturing groups, so findall returns whole matches. Pieces are
  // joined by 0x1E and records end with 0x1F.
  std::ofstream(dir.file("split.py")) << R"(import regex, sys, unicodedata
d = sys.argv[1]
patterns = open(d + '/patterns.txt', encoding='utf-8').read().split('\x1f')
texts = open(d + '/corpus.txt', encoding='utf-8', newline='').read().split('\x1f')[:-1]
with open(d + '/pieces.txt', 'w', encoding='utf-8', newline='') as out:
    for p in patterns:
        for t in texts:
            out.write('\x1e'.join(regex.findall(p, unicodedata.normalize('NFC', t))) + '\x1f')
)";
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + dir.file("split.py") + "' '" + dir.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::string> records;
  std::string record;
  for (char c : tovami::testsupport::ReadFile(dir.file("pieces.txt"))) {
    if (c == '\x1F') {
      records.push_back(record);
      record.clear();
    } else {
      record += c;
    }
  }
  // 15 texts under two patterns make 30 records. This has to be an ASSERT, because the loop below
  // indexes records without a check.
  ASSERT_EQ(records.size(), 2 * corpus.size());
  size_t r = 0;
  // The kinds run outside and the texts inside, the same nesting as in the script, so r points at
  // the matching record.
  for (PretokenizerKind kind : {PretokenizerKind::letters, PretokenizerKind::letters_and_marks}) {
    const BpeTokenizer tokenizer(std::vector<std::string>{}, {}, kind);
    for (const std::string& text : corpus) {
      std::string joined;
      for (const std::string& piece : tokenizer.pretokenize(text)) joined += (joined.empty() ? "" : "\x1E") + piece;
      EXPECT_EQ(joined, records[r]) << "kind " << static_cast<int>(kind) << ": " << text;
      ++r;
    }
  }
}

TEST_F(BpeTokenizerTest, MergesByLowestRank) {
  // Ids of merged tokens are 256 plus the rank of the merge: "hello" has rank 3 and " world" rank
  // 8.
  const int32_t hello = 256 + 3;
  const int32_t world = 256 + 8;
  EXPECT_EQ(tokenizer_->encode("hello world"), (std::vector<int32_t>{hello, world}));
  // "hel" alone: "he" (rank 1) then no rank for "he l".
  EXPECT_EQ(tokenizer_->encode("hel"), (std::vector<int32_t>{256 + 1, 'l'}));
  // "lll": the leftmost pair of equal rank merges first.
  EXPECT_EQ(tokenizer_->encode("lll"), (std::vector<int32_t>{256, 'l'}));
  EXPECT_EQ(tokenizer_->decode(tokenizer_->encode("hello world")), "hello world");
  EXPECT_EQ(tokenizer_->encode(""), std::vector<int32_t>{});
}

TEST_F(BpeTokenizerTest, NormalisesToNfcFirst) {
  // e followed by U+0301 composes to U+00E9, so both spellings give the same ids.
  EXPECT_EQ(tokenizer_->encode("caf" "e\xCC\x81"), tokenizer_->encode("caf\xC3\xA9"));
  // No toy merge covers these two bytes, so they stay two ids.
  EXPECT_EQ(tokenizer_->encode("\xC3\xA9"), bytes_of("\xC3\xA9"));
}

TEST_F(BpeTokenizerTest, RefusesInvalidUtf8) {
  try {
    // C0 80 is an overlong form of U+0000, which UTF-8 forbids.
    tokenizer_->encode("ok\xC0\x80");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(e.message(), "the text to tokenize is not valid UTF-8; give UTF-8");
    EXPECT_EQ(e.parameter(), "");
  }
  // The only token is "a", so the symbol for "b" has no id. The inner catch checks the message and
  // throws again, so that EXPECT_THROW still sees the type.
  const BpeTokenizer empty(std::vector<std::string>{"a"}, {}, PretokenizerKind::letters);
  EXPECT_THROW(
      {
        try {
          empty.encode("b");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "the tokenizer has no token for a byte sequence");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(BpeTokenizerTest, DecodingRepairsBrokenCharacters) {
  const std::vector<int32_t> zhong = bytes_of("\xE4\xB8\xAD");
  EXPECT_EQ(tokenizer_->decode(zhong), "\xE4\xB8\xAD");
  // Two of the character's three bytes become a single U+FFFD.
  EXPECT_EQ(tokenizer_->decode({zhong[0], zhong[1]}), "\xEF\xBF\xBD");
  // The count is the first id out of range; it and -1 are skipped without leaving a trace in the
  // text.
  const auto size = static_cast<int32_t>(tokenizer_->token_count());
  EXPECT_EQ(tokenizer_->decode({'a', -1, size, 'b'}), "ab");
  // The marker is printable ASCII, whose symbols are the characters themselves, so it decodes to
  // its own text.
  EXPECT_EQ(tokenizer_->decode({added_token_id(added_, "<|im_end|>")}), "<|im_end|>");
}

TEST_F(BpeTokenizerTest, AddedTokensMatchLongestFirst) {
  const int32_t a = added_token_id(added_, "<|a|>");
  const int32_t ax = added_token_id(added_, "<|a|>x");
  const int32_t end = added_token_id(added_, "<|im_end|>");
  EXPECT_EQ(tokenize(*tokenizer_, added_, "<|a|>xy"), (std::vector<int32_t>{ax, 'y'}));
  // Nothing lies between the two markers, so no empty stretch may add ids there.
  EXPECT_EQ(tokenize(*tokenizer_, added_, "hello<|a|><|im_end|>hel"),
            (std::vector<int32_t>{256 + 3, a, end, 256 + 1, 'l'}));
  // An unfinished marker is ordinary text and comes out as its three bytes.
  EXPECT_EQ(tokenize(*tokenizer_, added_, "<|a"), (std::vector<int32_t>{'<', '|', 'a'}));
  try {
    added_token_id(added_, "<|b|>");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "<|b|> is not an added token of the tokenizer, which the layout checks");
  }
  EXPECT_THROW(added_token_id(added_, ""), std::logic_error);
}

}  // namespace
}  // namespace speech

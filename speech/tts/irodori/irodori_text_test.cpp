/*
 * Checks the cleaning of input text and the two tokenizers, unigram and BPE, that turn text into
 * ids. The tokenizer tests build piece tables, write each as a GGUF model file into a directory of
 * its own, open it and construct the tokenizer from it, so the reading of the tables is tested
 * along with the encoding. The last test draws pseudo-random texts, hands them with four tables to
 * a Python script as JSON, and compares the answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/tts/irodori/irodori_file.h"
#include "speech/tts/irodori/irodori_text.h"

namespace speech {
namespace {

using fixtures::IrodoriFixture;
using fixtures::TempDir;

// Spelled as bytes. A hex escape takes in every hex digit that follows, so "\x81a" would be the
// single escape 0x81A; that is why some literals below are split, as in "\xE2\x96\x81" "a", and
// must stay so.
const std::string ellipsis = "\xE2\x80\xA6";
const std::string space_piece = "\xE2\x96\x81";

struct NormalizationCase {
  std::string text;
  std::string want;
};

// Brackets go when one pair encloses the whole text: "(a)(b)" keeps its own because the first
// closes before the end, "((a)" because it doesn't balance. Dots are taken in threes from the left
// and a rest of two also makes an ellipsis, so five give two and four leave a single dot. ① is
// dropped while ⑦ becomes 7, so that removal has to come before the compatibility folding, which
// would turn ① into 1.
TEST(IrodoriText, NormalizesAsTheExamplesSay) {
  const std::vector<NormalizationCase> cases = {
      {"「こんにちは」", "こんにちは"},
      {"「a」「b」", "「a」「b」"},
      {"（（a））", "a"},
      {"(a)(b)", "(a)(b)"},
      {"((a)", "((a)"},
      {"a[n]b", "ab"},
      {"a\\[n\\]b", "ab"},
      {"a\tb", "ab"},
      {"a\xE3\x80\x80" "b", "ab"},
      {"あ" + ellipsis + ellipsis, "あ" + ellipsis + ellipsis},
      {"あ" + ellipsis + ellipsis + ellipsis, "あ" + ellipsis + ellipsis},
      {"あ" + ellipsis + ellipsis + ellipsis + ellipsis + ellipsis, "あ" + ellipsis + ellipsis},
      {ellipsis, ellipsis},
      {"a...", "a" + ellipsis},
      {"a..", "a" + ellipsis},
      {"a....", "a" + ellipsis + "."},
      {"a.....", "a" + ellipsis + ellipsis},
      {"a.b", "a.b"},
      {"\xE2\x80\xA5", ellipsis},  // the two-dot leader
      {"ＡＢＣ", "ABC"},
      {"あ〜い～う", "あーいーう"},
      {"  \t[n]  ", ""},
      {"", ""},
      {"本当？！", "本当?!"},
      {"♥●◯〇", "♡○○○"},
      {"a;b▼c♀♂《》≪≫①②③④⑤⑥d", "abcd"},
      {"a\xCB\x97" "b‐c‑d‒e–f—g―h⁃i−j⎯k⏤l─m━n⸺o⸻p", "abcdefghijklmnop"},
      {"  「 こんにちは 」  ", "「 こんにちは 」"},
      {"「（こんにちは）」", "こんにちは"},
      {"ｶﾞｷﾞ", "ガギ"},
      {"①", ""},
      {"⑦", "7"},
  };
  for (const NormalizationCase& c : cases) EXPECT_EQ(normalize_irodori_text(c.text), c.want) << c.text;
}

// 0xC3 opens a two-byte character whose second byte never comes, and 0xFF can't begin any
// character. The parameter must name the argument at fault, which differs between the two
// functions.
TEST(IrodoriText, RefusesInvalidUtf8) {
  try {
    normalize_irodori_text("a\xC3");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(e.message(), "the text is not valid UTF-8");
    EXPECT_EQ(e.parameter(), "text");
  }
  try {
    check_instructions("\xFF");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(e.message(), "the instructions are not valid UTF-8");
    EXPECT_EQ(e.parameter(), "instructions");
  }
  // Instructions are only trimmed.
  EXPECT_EQ(check_instructions(" \t「明るく…」\n"), "「明るく…」");
}

// The scan goes on after the replaced part: in "aaa" the first two letters become b and the third
// has no partner left. A pattern longer than the text must leave it unchanged.
TEST(IrodoriText, ReplaceAllGoesLeftToRightWithoutOverlaps) {
  const CodePoints aaa = {'a', 'a', 'a'};
  EXPECT_EQ(replace_all(aaa, {'a', 'a'}, {'b'}), (CodePoints{'b', 'a'}));
  EXPECT_EQ(replace_all({'a'}, {'a', 'a'}, {'b'}), (CodePoints{'a'}));
}

// --- tokenizer ------------------------------------------------------------------------------

// A tokenizer table: the specials, the 256 byte pieces, then the given pieces.
std::vector<std::string> table(const std::vector<std::string>& pieces) {
  // A piece's id is its position: the five specials take 0 to 4, byte b takes 5 + b (0x0A is 15)
  // and the first given piece is 261. Another special would shift the numbers the tests below rely
  // on.
  std::vector<std::string> t = {"<pad>", "<s>", "</s>", "<unk>", "<eoi>"};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    t.emplace_back(name);
  }
  t.insert(t.end(), pieces.begin(), pieces.end());
  return t;
}

int32_t id_in(const std::vector<std::string>& t, const std::string& piece) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == piece) return static_cast<int32_t>(i);
  }
  throw std::logic_error("no piece " + piece);
}

// The order of the members matters: they are destroyed in reverse, so the file is released before
// the directory it lies in.
struct Opened {
  TempDir dir;
  std::shared_ptr<ModelFile> file;
};

std::unique_ptr<Opened> open_with(const IrodoriFixture& f) {
  auto o = std::make_unique<Opened>();
  o->file = ModelFile::open(fixtures::irodori_writer(f).write_to(o->dir.path(), "m.gguf"), irodori_tts_layout());
  return o;
}

// Gives the refusal without its path, which changes with the directory, or "" if the tokenizer
// accepts the table. The file is opened outside the try, so an error in the file itself can't pass
// for a tokenizer's refusal.
std::string tokenizer_refusal(const IrodoriFixture& f) {
  auto o = open_with(f);
  try {
    IrodoriTokenizer tokenizer(*o->file);
    return "";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::model_file);
    EXPECT_EQ(e.parameter(), "");
    const std::string m = e.message();
    const std::string head = o->file->path() + ": ";
    EXPECT_EQ(m.rfind(head, 0), 0u) << m;
    return m.substr(head.size());
  }
}

IrodoriFixture unigram(const std::vector<std::string>& tokens, std::vector<double> scores = {}) {
  IrodoriFixture f;
  f.tokens = tokens;
  if (scores.empty()) scores.assign(tokens.size(), -1.0);
  f.scores = std::move(scores);
  return f;
}

// left[i] and right[i] are the ids of one merge and i is its rank; the lower rank goes first.
IrodoriFixture bpe(const std::vector<std::string>& tokens, std::vector<int32_t> left, std::vector<int32_t> right) {
  IrodoriFixture f;
  f.tokenizer = "bpe";
  f.tokens = tokens;
  f.merges_left = std::move(left);
  f.merges_right = std::move(right);
  return f;
}

TEST(IrodoriTokenizer, RefusesWhatEncodingCannotUse) {
  std::vector<std::string> no_7f = table({"a"});
  no_7f[5 + 0x7F] = "x";
  std::vector<std::string> lower_7f = table({"a"});
  lower_7f[5 + 0x7F] = "<0x7f>";
  const std::vector<std::string> ab = table({"a", "b"});
  const std::vector<std::string> with_empty = table({"a", ""});
  IrodoriFixture empty_added = unigram(with_empty);
  empty_added.added_ids = {id_in(with_empty, "")};
  EXPECT_EQ(tokenizer_refusal(unigram(no_7f)), "the tokenizer has no byte token <0x7F>");
  EXPECT_EQ(tokenizer_refusal(unigram(lower_7f)), "the tokenizer has no byte token <0x7F>");
  EXPECT_EQ(tokenizer_refusal(bpe(ab, {id_in(ab, "a")}, {id_in(ab, "b")})), "a merge of the tokenizer gives no piece");
  EXPECT_EQ(tokenizer_refusal(empty_added), "an added token of the tokenizer is empty");
  EXPECT_EQ(tokenizer_refusal(unigram(ab)), "");
}

TEST(IrodoriTokenizer, BuildsItsTables) {
  // Scores all above 0 give -10; a lowest of -25.5 gives -35.5; NaN scores are skipped.
  const std::vector<std::string> t = table({"a", "b", "ab", "a", "[x]", "[xy]"});
  // A lowest of 2 would give -8 by itself; the -10 expected shows that the lowest score is counted
  // from 0 downwards.
  std::vector<double> positive(t.size(), 2.0);
  {
    auto o = open_with(unigram(t, positive));
    EXPECT_EQ(IrodoriTokenizer(*o->file).unknown_score(), -10.0);
  }
  std::vector<double> low(t.size(), -1.0);
  // Ids 7 and 8 are byte pieces, so these count for the lowest score as well: -25.5 - 10 = -35.5.
  low[7] = -25.5;
  low[8] = std::nan("");
  {
    auto o = open_with(unigram(t, low));
    const IrodoriTokenizer tok(*o->file);
    EXPECT_EQ(tok.unknown_score(), -35.5);
    EXPECT_FALSE(tok.is_bpe());
    // A piece listed twice keeps its first id.
    EXPECT_EQ(tok.piece_id("a"), 261);
    EXPECT_EQ(tok.byte_id(0x0A), 5 + 0x0A);
    EXPECT_EQ(tok.longest_piece(), 6u);
  }
  // BPE: no scores, unknown score 0; a pair listed twice keeps its first rank.
  const int32_t a = id_in(t, "a"), b = id_in(t, "b");
  // Ranks 0, 1 and 2 are a+b, b+a and a+b again. "ba" has to be appended for the second merge to
  // be accepted; at the end it moves no other id.
  IrodoriFixture f = bpe(t, {a, b, a}, {b, a, b});
  f.tokens.push_back("ba");
  f.added_ids = {id_in(t, "[xy]"), id_in(t, "[x]")};
  auto o = open_with(f);
  const IrodoriTokenizer tok(*o->file);
  EXPECT_TRUE(tok.is_bpe());
  EXPECT_EQ(tok.unknown_score(), 0.0);
  EXPECT_EQ(tok.merge(a, b), std::make_pair(int64_t{0}, id_in(t, "ab")));
  EXPECT_EQ(tok.merge(b, a).first, 1);
  EXPECT_EQ(tok.merge(b, b).first, -1);
  // Two added tokens with one first byte, in the order of the added ids.
  EXPECT_EQ(tok.added_for('['), (std::vector<int32_t>{id_in(t, "[xy]"), id_in(t, "[x]")}));
}

TEST(IrodoriTokenizer, EncodesAsTheRulesSay) {
  const std::vector<std::string> t = table({space_piece, "a", "b", "ab", "c", "[x]", "[xy]", "あ", "い", "あい",
                                             "\xE2\x96\x81" "a", "うえ"});
  auto id = [&](const std::string& p) { return id_in(t, p); };
  auto byte = [](int b) { return 5 + b; };
  const int bos = 1;
  // With equal scores a path of n pieces totals -n: "▁a" at -1 beats "▁" and "a" at -2. In "a a" a
  // mark put in front would show as a second "▁a".
  std::vector<double> scores(t.size(), -1.0);
  // So low that two unknown characters beat it; their joined span is still that piece.
  scores[static_cast<size_t>(id("うえ"))] = -1000.0;
  IrodoriFixture uf = unigram(t, scores);
  uf.added_ids = {id("[x]"), id("[xy]")};
  auto uo = open_with(uf);
  const IrodoriTokenizer u(*uo->file);
  EXPECT_EQ(u.encode(""), (std::vector<int32_t>{bos}));
  // The longest added token wins; the text around it is encoded apart.
  EXPECT_EQ(u.encode("a[xy]b"), (std::vector<int32_t>{bos, id("a"), id("[xy]"), id("b")}));
  EXPECT_EQ(u.encode("a[x]b"), (std::vector<int32_t>{bos, id("a"), id("[x]"), id("b")}));
  // Spaces become "▁"; none is put in front.
  EXPECT_EQ(u.encode("a a"), (std::vector<int32_t>{bos, id("a"), id("\xE2\x96\x81" "a")}));
  // Fewer pieces score higher: "あい" beats "あ" + "い".
  EXPECT_EQ(u.encode("あい"), (std::vector<int32_t>{bos, id("あい")}));
  // A character that is no piece becomes its bytes; an unknown span that is a piece, that piece.
  EXPECT_EQ(u.encode("aお"), (std::vector<int32_t>{bos, id("a"), byte(0xE3), byte(0x81), byte(0x8A)}));
  EXPECT_EQ(u.encode("うえ"), (std::vector<int32_t>{bos, id("うえ")}));

  // BPE: of two merges of equal rank, the leftmost applies first ("aaa" has a+a twice).
  const std::vector<std::string> bt = table({"a", "aa", "b", "ab", "あ"});
  const int32_t a = id_in(bt, "a");
  // Rank 0 is a+a and rank 1 is a+b. In "aab" both could apply, and the lower rank wins: aa and b,
  // not a and ab.
  auto bo = open_with(bpe(bt, {a, a}, {a, id_in(bt, "b")}));
  const IrodoriTokenizer p(*bo->file);
  EXPECT_EQ(p.encode("aaa"), (std::vector<int32_t>{bos, id_in(bt, "aa"), a}));
  EXPECT_EQ(p.encode("aab"), (std::vector<int32_t>{bos, id_in(bt, "aa"), id_in(bt, "b")}));
  // A character that is no piece falls back on its bytes.
  EXPECT_EQ(p.encode("い"), (std::vector<int32_t>{bos, byte(0xE3), byte(0x81), byte(0x84)}));
  // The space has already become ▁ when it is looked up. This table has no such piece, so the
  // three bytes of ▁ come out and not 0x20.
  EXPECT_EQ(p.encode("あ "), (std::vector<int32_t>{bos, id_in(bt, "あ"), byte(0xE2), byte(0x96), byte(0x81)}));
}

// Texts cross to Python and back as hex, so each byte arrives as it was. The loop takes unsigned
// char because a plain char from 0x80 up may be negative and would index before the digits.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// Normalization and both tokenizers of the fixture's table agree with a Python transcription
// (NFKC from unicodedata) over texts drawn from a small alphabet of tricky characters.
TEST(IrodoriTokenizer, MatchesTheReference) {
  const std::vector<std::string> alphabet = {
      "a", "b", "c", " ", "  ", "こ", "ん", "に", "ち", "は", "。", "、", "！", "？", "…", "...", "..", ".", "「", "」",
      "（", "）", "(", ")", "[laugh]", "[la]", "[n]", "\t", "ー", "〜", "～", "—", "①", "⑦", "ＡＢ", "ｶﾞ", "声",
      "で", "す", "é", "e\xCC\x81", "ﬁ", "\xF0\x9F\x98\x80", "▁", "[", "]", "\\[n\\]", "♥", "〇", "ab", "abc", "x"};
  // The fixed seed makes a failure repeatable with the same standard library. The draws below
  // share this generator, so one more draw changes the texts and tables that come after it.
  std::mt19937 random(5);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::vector<std::string> texts = {"", "こんにちは", "「こんにちは」", "abc abc", "[laugh]こんにちは[la]"};
  for (int i = 0; i < 300; ++i) {
    std::string s;
    for (int n = length(random); n > 0; --n) s += alphabet[pick(random)];
    texts.push_back(s);
  }
  TempDir dir;
  nlohmann::json request;
  request["normalize"] = nlohmann::json::array();
  request["texts"] = nlohmann::json::array();
  // Each text is tokenized both raw and normalized, so the tokenizers also meet tabs that
  // normalization takes away. The 305 texts fill 610 places in "texts", and the 300 dense ones
  // added later make 910.
  for (const std::string& s : texts) {
    request["normalize"].push_back(hex(s));
    request["texts"].push_back(hex(s));
    request["texts"].push_back(hex(normalize_irodori_text(s)));
  }
  // The fixture's own table, and a dense one of every string of up to three letters of a small
  // alphabet with random scores and random merges, so that merges compete and many paths tie.
  std::vector<IrodoriFixture> tables;
  // Tables 0 and 1 are the fixture's unigram and BPE, 2 and 3 the dense ones; a failure message
  // names them by these numbers.
  for (const char* model : {"unigram", "bpe"}) {
    IrodoriFixture f;
    f.tokenizer = model;
    f.tokens = fixtures::irodori_fixture_tokens();
    f.added_ids = fixtures::irodori_fixture_added_ids();
    if (f.tokenizer == "bpe") fixtures::irodori_fixture_merges(f.merges_left, f.merges_right);
    else f.scores = fixtures::irodori_fixture_scores();
    tables.push_back(f);
  }
  const std::vector<std::string> letters = {"a", "b", space_piece, "あ"};
  std::vector<std::string> dense_pieces;
  for (const std::string& x : letters) {
    dense_pieces.push_back(x);
    for (const std::string& y : letters) {
      dense_pieces.push_back(x + y);
      for (const std::string& z : letters) dense_pieces.push_back(x + y + z);
    }
  }
  // Four letters gave 4 + 16 + 64 = 84 strings, ids 261 to 344. These three come last, so that the
  // size - 4 below keeps them out of the merges. "b▁" is now listed twice, and id_in finds the
  // earlier one.
  dense_pieces.insert(dense_pieces.end(), {"[x]", "[xy]", "b" + space_piece});
  const std::vector<std::string> dense = table(dense_pieces);
  std::uniform_real_distribution<double> score(-8.0, -0.5);
  std::uniform_int_distribution<size_t> piece(261, dense.size() - 4);
  for (const char* model : {"unigram", "bpe"}) {
    IrodoriFixture f;
    f.tokenizer = model;
    f.tokens = dense;
    f.added_ids = {id_in(dense, "[xy]"), id_in(dense, "[x]"), id_in(dense, "b" + space_piece)};
    if (f.tokenizer == "bpe") {
      while (f.merges_left.size() < 120) {
        const int32_t l = static_cast<int32_t>(piece(random)), r = static_cast<int32_t>(piece(random));
        // No letter string is longer than three letters of three bytes, so over 9 bytes the search
        // is spared. Shorter joins can still fail, as "aaa" + "a" does, and a merge that gives no
        // piece would be refused.
        if (dense[static_cast<size_t>(l)].size() + dense[static_cast<size_t>(r)].size() > 9) continue;
        const std::string joined = dense[static_cast<size_t>(l)] + dense[static_cast<size_t>(r)];
        if (std::find(dense.begin(), dense.end(), joined) == dense.end()) continue;
        f.merges_left.push_back(l);
        f.merges_right.push_back(r);
      }
    } else {
      // Rounding to quarters, -3.3 to -3.25, makes equal totals common and keeps the sums exact in
      // binary, so both sides see the same ties. The specials and bytes get 0.
      for (size_t i = 0; i < dense.size(); ++i) f.scores.push_back(i < 261 ? 0.0 : std::round(score(random) * 4) / 4);
    }
    tables.push_back(f);
  }
  const std::vector<std::string> dense_alphabet = {"a", "b", " ", "あ", "[x]", "[xy]", "い", "ab", "[x"};
  std::uniform_int_distribution<size_t> pick_dense(0, dense_alphabet.size() - 1);
  for (int i = 0; i < 300; ++i) {
    std::string s;
    for (int n = length(random); n > 0; --n) s += dense_alphabet[pick_dense(random)];
    request["texts"].push_back(hex(s));
  }
  // The tokenizers are built from files that must stay open; each lives behind a pointer, so the
  // growth of this vector doesn't move it.
  std::vector<std::unique_ptr<Opened>> files;
  std::vector<IrodoriTokenizer> tokenizers;
  for (const IrodoriFixture& f : tables) {
    files.push_back(open_with(f));
    tokenizers.emplace_back(*files.back()->file);
    nlohmann::json t;
    t["bpe"] = f.tokenizer == "bpe";
    t["pieces"] = nlohmann::json::array();
    for (const std::string& p : f.tokens) t["pieces"].push_back(hex(p));
    t["merges"] = nlohmann::json::array();
    for (size_t i = 0; i < f.merges_left.size(); ++i) t["merges"].push_back({f.merges_left[i], f.merges_right[i]});
    t["scores"] = f.scores;
    t["added"] = f.added_ids;
    t["bos"] = f.bos_id;
    t["unk"] = f.unknown_id;
    request["tokenizers"].push_back(t);
  }
  // The stream is a temporary, closed at the end of this statement, so the whole request is
  // written out before the script starts.
  std::ofstream(dir.file("request.json")) << request.dump();
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/speech/tts/irodori/irodori_text_reference.py' '" + dir.file("request.json") + "' '" +
                              dir.file("answer.json") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir.file("answer.json"));
  const nlohmann::json answer = nlohmann::json::parse(in);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(normalize_irodori_text(texts[i]), unhex(answer["normalized"][i].get<std::string>())) << texts[i];
  }
  for (size_t k = 0; k < tokenizers.size(); ++k) {
    for (size_t i = 0; i < request["texts"].size(); ++i) {
      const std::string text = unhex(request["texts"][i].get<std::string>());
      EXPECT_EQ(tokenizers[k].encode(text), answer["ids"][k][i].get<std::vector<int32_t>>())
          << "table " << k << ": " << text;
    }
  }
}

}  // namespace
}  // namespace speech

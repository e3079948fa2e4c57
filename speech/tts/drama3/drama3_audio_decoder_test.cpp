/*
 * Runs the audio decoder on fixture models written to a temporary directory and loaded on the CPU
 * backend, and compares what comes out with a Python reference, with a second decoder or with
 * fixed messages. A decoder has to be started with reserve or reset before it accepts rows; a
 * prompt, where there is one, goes through prefill, and draw_frame then adds one row per call. The
 * draw callbacks record the logits they are given, and those recordings are what the tests
 * compare. Inputs come from seeded generators, so a test can give the same rows to two decoders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "ggml-cpu.h"
#include "speech/core/model_file.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"
#include "speech/tts/drama3/drama3_audio_decoder.h"
#include "speech/tts/drama3/drama3_file.h"

namespace speech {
namespace {

using fixtures::Drama3Fixture;
using fixtures::GgufWriter;
using fixtures::TempDir;

// Members are destroyed in reverse order, so the file goes before the backend it was loaded on,
// and the directory holding the model goes last. Decoders take the file by reference and must not
// outlive this struct.
struct Loaded {
  explicit Loaded(const Drama3Fixture& f = {}) : fixture(f), writer(fixtures::drama3_writer(f)) {
    backend.reset(ggml_backend_cpu_init());
    // The predicate picks the tensors under "ad.", the prefix that layer_prefix gives to the
    // decoder's layers.
    file = ModelFile::load(writer.write_to(dir.path(), "model.gguf"), backend.get(), drama3_file_layout(),
                           [](const std::string& name) { return name.starts_with("ad."); });
  }
  TempDir dir;
  Drama3Fixture fixture;
  GgufWriter writer;
  fixtures::BackendHandle backend;
  std::shared_ptr<ModelFile> file;
};

// Token id of code 0. Code c has the id semantic_start() + c, so a speech row's token and its
// first code have to agree.
int32_t semantic_start() { return static_cast<int32_t>(fixtures::drama3_semantic_start()); }

// The seed fixes the values within one build. The standard leaves the distribution's algorithm
// open, so another library may give other numbers; no test relies on particular ones, and the
// reference is handed the states actually used.
std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(random);
  return v;
}

// A speech row: the semantic token of c0, then the codes.
std::vector<int32_t> speech_row(const std::vector<int32_t>& codes) {
  // For codes {7, 3, 12} the row is {start + 7, 7, 3, 12}: c0 appears twice, as a token and as a
  // code, and the width is codebooks + 1. codes must not be empty.
  std::vector<int32_t> row = {semantic_start() + codes[0]};
  row.insert(row.end(), codes.begin(), codes.end());
  return row;
}

std::vector<int32_t> text_row(int32_t token, int32_t codebooks) {
  // The zeros only fill the row to its full width, since code embeddings are masked for a token
  // outside the semantic ids.
  std::vector<int32_t> row(static_cast<size_t>(codebooks) + 1, 0);
  row[0] = token;
  return row;
}

// Prompt rows: text rows then speech rows with codes drawn from the seed.
std::vector<int32_t> prompt_rows(int64_t count, int32_t codebooks, int32_t vocab, uint32_t seed) {
  // The result is flat, with codebooks + 1 values per row. One generator runs through all speech
  // rows, so the same arguments give the same rows.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> code(0, vocab - 1);
  std::vector<int32_t> rows;
  std::vector<int32_t> codes(static_cast<size_t>(codebooks));
  for (int64_t r = 0; r < count; ++r) {
    // Rows 0, 3, 6 and so on are text, the others speech. A count that is a multiple of 3
    // therefore makes the row after the prompt, number count, a text row.
    if (r % 3 == 0) {
      rows.push_back(40 + static_cast<int32_t>(r % 50));
      rows.resize(rows.size() + static_cast<size_t>(codebooks), 0);
    } else {
      for (int32_t& c : codes) c = code(random);
      rows.push_back(semantic_start() + codes[0]);
      for (int32_t c : codes) rows.push_back(c);
    }
  }
  return rows;
}

// Picks the code with the highest logit and keeps every call. The returned callback holds a
// pointer to this object, which must stay alive and in place while it is used; several frames can
// share one object, and their logits follow each other in call order.
struct Greedy {
  std::vector<std::vector<float>> logits;
  std::vector<int32_t> codebooks;
  Drama3AudioDecoder::DrawCode function() {
    return [this](int32_t codebook, std::span<const float> values) {
      codebooks.push_back(codebook);
      // The span is only a view of the decoder's logits, so the values are copied to outlast the
      // call.
      logits.emplace_back(values.begin(), values.end());
      // max_element returns the first of equal maxima, so a tie goes to the lower code.
      return static_cast<int32_t>(std::max_element(values.begin(), values.end()) - values.begin());
    };
  }
};

template <typename T>
std::string json_list(const std::vector<T>& v) {
  std::ostringstream s;
  // Nine significant digits are enough for a 32-bit float to come back unchanged from its decimal
  // text, so the reference computes on the same inputs.
  s << std::setprecision(9) << "[";
  for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
  s << "]";
  return s.str();
}

// flat must hold a whole number of rows, because each slice takes width values without looking at
// the end. 28 values of width 4 give seven rows.
std::string json_rows(const std::vector<int32_t>& flat, size_t width) {
  std::string s = "[";
  for (size_t r = 0; r * width < flat.size(); ++r) {
    if (r) s += ',';
    s += json_list(std::vector<int32_t>(flat.begin() + r * width, flat.begin() + (r + 1) * width));
  }
  return s + "]";
}

// The arguments of one draw_frame call, kept together so that the same frames can be drawn here
// and then written to the reference's config.
struct Frame {
  std::vector<float> state;
  std::vector<int32_t> row;
  int32_t token;
};

// A prompt of six text and speech rows, then four frames (one after a token outside the
// semantic ids), with two shared layers, against the reference's logits and greedy codes.
TEST(Drama3AudioDecoder, MatchesTheReference) {
  if (!fixtures::python_has("numpy")) {
    GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  }
  Drama3Fixture f;
  f.shared_blocks = 2;
  Loaded m(f);
  Drama3AudioDecoder decoder(*m.file, m.backend.get());
  decoder.reserve(f.max_prompt_rows + f.max_frames, f.max_prompt_rows);
  const int32_t nc = static_cast<int32_t>(f.codebooks);
  const int32_t dim = static_cast<int32_t>(f.hidden);
  const int64_t count = 6;
  // One row more than there are states: prefill also needs the row after the last state, and that
  // same row opens the first frame below.
  const std::vector<int32_t> rows = prompt_rows(count + 1, nc, static_cast<int32_t>(f.codes), 3);
  const std::vector<float> states = random_values(static_cast<size_t>(count * dim), 4);
  decoder.prefill(states, rows, count);
  EXPECT_EQ(decoder.position(), count);
  // The tokens give c0 = 7, then 15 (the last code), then 16, which is one past the semantic ids,
  // and then 0. The rows hold fixed codes instead of the ones drawn, so every frame's input is
  // known beforehand.
  const std::vector<Frame> frames = {
      {random_values(16, 5), std::vector<int32_t>(rows.end() - (nc + 1), rows.end()), semantic_start() + 7},
      {random_values(16, 6), speech_row({7, 3, 12}), semantic_start() + 15},
      {random_values(16, 7), speech_row({15, 0, 9}), semantic_start() + 16},
      {random_values(16, 8), text_row(static_cast<int32_t>(fixtures::drama3_end_id()), nc), semantic_start()},
  };
  Greedy greedy;
  std::vector<int32_t> codes;
  std::vector<int32_t> all_codes;
  for (const Frame& frame : frames) {
    decoder.draw_frame(codes, frame.state, frame.row, frame.token, greedy.function());
    ASSERT_EQ(codes.size(), static_cast<size_t>(nc));
    all_codes.insert(all_codes.end(), codes.begin(), codes.end());
  }
  EXPECT_EQ(decoder.position(), count + 4);
  // With three codebooks a frame makes two draws, for codebooks 1 and 2; c0 comes from the token
  // and does not pass through the callback.
  EXPECT_EQ(greedy.codebooks, (std::vector<int32_t>{1, 2, 1, 2, 1, 2, 1, 2}));
  EXPECT_EQ(all_codes[0], 7);
  // all_codes is flat with nc codes per frame, so index 2 * nc is c0 of the third frame.
  EXPECT_EQ(all_codes[2 * nc], 15);  // a token above the semantic ids clamps to the last code
  EXPECT_EQ(all_codes[3 * nc], 0);

  std::ostringstream shapes;
  bool first = true;
  for (const GgufWriter::Tensor& t : m.writer.tensors()) {
    if (!t.name.starts_with("ad.")) continue;
    // The bytes are written out unconverted as .f32 files, so any other tensor type would be
    // misread.
    ASSERT_EQ(t.type, GGML_TYPE_F32) << t.name;
    std::ofstream(m.dir.file(t.name + ".f32"), std::ios::binary)
        .write(reinterpret_cast<const char*>(t.data.data()), static_cast<std::streamsize>(t.data.size()));
    shapes << (first ? "" : ",") << "\"" << t.name << "\":" << json_list(t.shape);
    first = false;
  }
  std::string frame_json = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    frame_json += std::string(i ? "," : "") + "{\"state\":" + json_list(frames[i].state) +
                  ",\"row\":" + json_list(frames[i].row) + ",\"token\":" + std::to_string(frames[i].token) + "}";
  }
  // The temporary stream closes at the end of the statement, which puts the whole config on disk
  // before the reference starts.
  std::ofstream(m.dir.file("config.json"))
      << std::setprecision(9) << "{\"shapes\":{" << shapes.str() << "},\"dim\":" << dim << ",\"heads\":" << f.ad_heads
      << ",\"kv_heads\":" << f.ad_kv_heads << ",\"head_dim\":" << f.ad_head_dim << ",\"rotary_dim\":" << f.ad_rotary_dim
      << ",\"codebooks\":" << nc << ",\"vocab\":" << f.codes << ",\"shared\":" << f.shared_blocks
      << ",\"vq\":" << f.backbone_codebooks << ",\"eps\":" << f.ad_eps << ",\"base\":" << f.ad_rope_base
      << ",\"semantic_start\":" << semantic_start() << ",\"semantic_end\":" << semantic_start() + f.codes - 1
      << ",\"rows\":64,\"states\":" << json_list(states) << ",\"prompt\":" << json_rows(rows, nc + 1)
      << ",\"frames\":" << frame_json << "]}";
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/speech/tts/drama3/drama3_audio_decoder_reference.py' '" + m.dir.path().string() + "' '" +
                              m.dir.file("config.json") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<uint8_t> logit_bytes = fixtures::read_file(m.dir.file("ad_logits.ref"));
  std::vector<float> want(logit_bytes.size() / 4);
  std::memcpy(want.data(), logit_bytes.data(), logit_bytes.size());
  std::vector<float> got;
  for (const auto& l : greedy.logits) got.insert(got.end(), l.begin(), l.end());
  // Four frames of two draws give eight runs of vocab values, in the order frame, then codebook.
  // The sizes must match before the loop indexes both lists.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-4f) << "logit " << i;
  const std::vector<uint8_t> code_bytes = fixtures::read_file(m.dir.file("ad_codes.ref"));
  std::vector<int32_t> want_codes(code_bytes.size() / 4);
  std::memcpy(want_codes.data(), code_bytes.data(), code_bytes.size());
  // Codes are compared exactly, without a tolerance: a drawn code is fed to the next layer, so one
  // different choice would also change the logits after it.
  EXPECT_EQ(all_codes, want_codes);
}

// 513 rows run as pieces of 512 and 1; the same rows given as 300 and 213 leave the same
// caches, so the next frame's logits agree; a rewind redraws the same frame.
TEST(Drama3AudioDecoder, PiecesAndRewind) {
  Drama3Fixture f;
  f.max_prompt_rows = 600;
  Loaded m(f);
  const int32_t nc = static_cast<int32_t>(f.codebooks);
  const int64_t count = 513;
  const std::vector<int32_t> rows = prompt_rows(count + 1, nc, static_cast<int32_t>(f.codes), 11);
  const std::vector<float> states = random_values(static_cast<size_t>(count * f.hidden), 12);
  const std::vector<float> state = random_values(f.hidden, 13);
  const std::vector<int32_t> row(rows.end() - (nc + 1), rows.end());
  // Each call runs one row and so moves the decoder from 513 to 514; a second call on the same
  // decoder needs a rewind first to repeat the frame.
  auto frame_logits = [&](Drama3AudioDecoder& d) {
    Greedy g;
    std::vector<int32_t> codes;
    d.draw_frame(codes, state, row, semantic_start() + 2, g.function());
    std::vector<float> all;
    for (const auto& l : g.logits) all.insert(all.end(), l.begin(), l.end());
    return all;
  };
  Drama3AudioDecoder whole(*m.file, m.backend.get());
  whole.reserve(f.max_prompt_rows + f.max_frames, f.max_prompt_rows);
  whole.prefill(states, rows, count);
  EXPECT_EQ(whole.position(), count);
  const std::vector<float> a = frame_logits(whole);
  Drama3AudioDecoder split(*m.file, m.backend.get());
  // Only reset is called here, so this decoder also shows that prefill works without the graph
  // memory having been sized by reserve.
  split.reset(f.max_prompt_rows + f.max_frames);
  const size_t width = static_cast<size_t>(nc) + 1;
  // 300 states go with 301 rows. Row 300 is passed twice, here as the row after the piece and in
  // the next call as its first row; that call gets 214 rows for 213 states.
  split.prefill(std::span(states).first(300 * f.hidden), std::span(rows).first(301 * width), 300);
  split.prefill(std::span(states).subspan(300 * f.hidden), std::span(rows).subspan(300 * width), 213);
  const std::vector<float> b = frame_logits(split);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4f) << i;
  // The frame left the decoder at 514. Going back to 513 keeps the prompt's rows, and the next
  // draw overwrites the cached row 513.
  whole.rewind(count);
  EXPECT_EQ(whole.position(), count);
  const std::vector<float> again = frame_logits(whole);
  // The repeat runs the same graph shapes on the same inputs, hence a much tighter bound than for
  // the differently cut prompt.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], again[i], 1e-6f) << i;
  whole.rewind(whole.position());  // to the current row is allowed
}

TEST(Drama3AudioDecoder, RefusesBrokenCalls) {
  Drama3Fixture f;
  Loaded m(f);
  Drama3AudioDecoder d(*m.file, m.backend.get());
  const int32_t nc = static_cast<int32_t>(f.codebooks);
  const std::vector<float> state = random_values(f.hidden, 1);
  const std::vector<int32_t> row = speech_row({1, 2, 3});
  // An empty string means the call was accepted. Only invalid_argument is caught, so an exception
  // of another type escapes and fails the test.
  auto message = [](const std::function<void()>& call) -> std::string {
    try {
      call();
      return "";
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
  };
  Greedy g;
  std::vector<int32_t> codes;
  const std::string outgrow = "the audio decoder's rows outgrow the sequence it was started for";
  // Before reserve or reset there is no room for even one row, and no row to rewind to, not even
  // 0.
  EXPECT_EQ(message([&] { d.draw_frame(codes, state, row, semantic_start(), g.function()); }), outgrow);
  EXPECT_EQ(message([&] { d.rewind(0); }), "the audio decoder rewinds only to rows it has run");
  // A prompt of one row is refused and so is one longer than the sequence, 11 rows against 10; the
  // reserve(4, 2) below is accepted.
  EXPECT_EQ(message([&] { d.reserve(10, 1); }), "the audio decoder reserves for a prompt within its sequence");
  EXPECT_EQ(message([&] { d.reserve(10, 11); }), "the audio decoder reserves for a prompt within its sequence");
  d.reserve(4, 2);
  EXPECT_EQ(d.position(), 0);
  const std::string sizes = "the audio decoder's prefill takes a state of each row and the frames of the rows and the one after";
  const std::vector<int32_t> two_rows = prompt_rows(2, nc, 16, 2);
  // A count of 0 is refused even though the empty states match it. The next call has 7 row values
  // where one state needs 8.
  EXPECT_EQ(message([&] { d.prefill({}, two_rows, 0); }), sizes);
  EXPECT_EQ(message([&] { d.prefill(state, std::vector<int32_t>(two_rows.begin(), two_rows.end() - 1), 1); }), sizes);
  // The sizes fit each other here, 5 states and 6 rows, so it is the sequence of 4 rows that
  // refuses the call.
  EXPECT_EQ(message([&] { d.prefill(random_values(5 * f.hidden, 2), prompt_rows(6, nc, 16, 2), 5); }), outgrow);
  const std::string step = "the audio decoder's step takes the state and the frame of one row";
  EXPECT_EQ(message([&] { d.draw_frame(codes, std::vector<float>(3), row, semantic_start(), g.function()); }), step);
  EXPECT_EQ(message([&] { d.draw_frame(codes, state, std::vector<int32_t>(2), semantic_start(), g.function()); }), step);
  // Codebook 2 is summed into the first layer and must lie in its codebook; codebook 1 (the
  // text model's) and the fed-back codes are clamped instead.
  EXPECT_EQ(message([&] { d.draw_frame(codes, state, speech_row({1, 2, 16}), semantic_start(), g.function()); }),
            "a frame's code is outside its codebook");
  EXPECT_EQ(message([&] { d.draw_frame(codes, state, speech_row({1, -1, 2}), semantic_start(), g.function()); }), "");
  // Only the accepted draw counted; the refused calls before it left the position alone.
  EXPECT_EQ(d.position(), 1);
  EXPECT_EQ(message([&] { d.rewind(2); }), "the audio decoder rewinds only to rows it has run");
  // The last row of the sequence can be drawn; the one after cannot.
  for (int i = 0; i < 3; ++i) d.draw_frame(codes, state, row, semantic_start(), g.function());
  EXPECT_EQ(d.position(), 4);
  EXPECT_EQ(message([&] { d.draw_frame(codes, state, row, semantic_start(), g.function()); }), outgrow);
  EXPECT_EQ(d.position(), 4);
}

// Outside the semantic ids every code embedding is masked: the codes fed in do not matter.
TEST(Drama3AudioDecoder, TokenOutsideTheSemanticIdsMasksTheCodes) {
  Drama3Fixture f;
  Loaded m(f);
  const std::vector<float> state = random_values(f.hidden, 1);
  const int32_t end = static_cast<int32_t>(fixtures::drama3_end_id());
  auto run = [&](const std::vector<int32_t>& row, int32_t token, std::vector<int32_t>& codes) {
    // A new decoder for each run, so no cached row of the first can reach the second.
    Drama3AudioDecoder d(*m.file, m.backend.get());
    d.reset(8);
    Greedy g;
    // A fixed draw, so that later layers are fed the same codes.
    d.draw_frame(codes, state, row, token, [&](int32_t codebook, std::span<const float> values) {
      g.logits.emplace_back(values.begin(), values.end());
      return codebook * 3;
    });
    return g.logits;
  };
  std::vector<int32_t> a_codes;
  std::vector<int32_t> b_codes;
  // Both runs have the same state and row token. They differ in the row's codes, 0 against 9, and
  // in the next token: end gives c0 = 0, start + 20 gives 15. Equal logits show that neither
  // difference gets through.
  const auto a = run(text_row(end, 3), end, a_codes);
  const auto b = run(std::vector<int32_t>{end, 9, 9, 9}, semantic_start() + 20, b_codes);
  EXPECT_EQ(a_codes, (std::vector<int32_t>{0, 3, 6}));  // the end id lies below the semantic ids
  EXPECT_EQ(b_codes, (std::vector<int32_t>{15, 3, 6}));
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    for (size_t i = 0; i < a[k].size(); ++i) EXPECT_NEAR(a[k][i], b[k][i], 1e-5f);
  }
}

// Two codebooks and one shared layer: one graph of two layers, one head, [c0, c1]; with every
// codebook in the text model there is no codebook sum and no code of a row is checked.
TEST(Drama3AudioDecoder, TwoCodebooksAndNoCodebookSum) {
  Drama3Fixture f;
  f.codebooks = 2;
  f.shared_blocks = 1;
  f.backbone_codebooks = 1;
  Loaded m(f);
  Drama3AudioDecoder d(*m.file, m.backend.get());
  // One shared layer plus 2 - 1 codebook layers.
  EXPECT_EQ(d.layer_count(), 2);
  EXPECT_EQ(d.layer_prefix(0), "ad.shared.0.");
  EXPECT_EQ(d.layer_prefix(1), "ad.layer.0.");
  d.reserve(6, 2);
  Greedy g;
  std::vector<int32_t> codes;
  // Code 99 lies far outside the codebook and is still accepted, because this row's codes are not
  // summed into the first layer. The draw also works at position 0, with no prefill before it.
  d.draw_frame(codes, random_values(f.hidden, 2), std::vector<int32_t>{semantic_start() + 4, 4, 99},
               semantic_start() + 4, g.function());
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0], 4);
  EXPECT_EQ(g.codebooks, std::vector<int32_t>{1});
  EXPECT_EQ(d.position(), 1);
}

}  // namespace
}  // namespace speech

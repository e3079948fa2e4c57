/*
 * Checks the text model on small generated model files, comparing it with reference scripts, with
 * its own weights and with other runs of itself. A Loaded object writes a fixture to a temporary
 * directory and loads it; the tests then embed rows, step through them and read states or logits.
 * The reference tests hand the same weights and inputs to a Python script through files and
 * compare what it writes back, and they are skipped without PyTorch. The remaining tests cover
 * rewinding, refused calls, cache growth and a run split over two backends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/tts/drama3/drama3_file.h"
#include "speech/tts/drama3/drama3_placement.h"
#include "speech/tts/drama3/drama3_test_support.h"
#include "speech/tts/drama3/drama3_text_model.h"

namespace speech {
namespace {

using drama3_test::BackendPtr;
using fixtures::Drama3Fixture;
using fixtures::GgufWriter;
using fixtures::TempDir;

// Member order matters. dir and writer must exist before the constructor body writes the file, and
// since members are destroyed in reverse, the loaded model goes before the backend it was loaded
// on and the directory goes last.
struct Loaded {
  explicit Loaded(const Drama3Fixture& f) : writer(fixtures::drama3_writer(f)), backend(ggml_backend_cpu_init()) {
    path = writer.write_to(dir.path(), "m.gguf");
    file = ModelFile::load(path, backend.get(), drama3_file_layout());
  }
  TempDir dir;
  GgufWriter writer;
  std::string path;
  BackendPtr backend;
  std::shared_ptr<ModelFile> file;
};

// Describes the fixture to the reference script. The semantic ids are the last f.codes entries of
// the vocabulary, so the inclusive end is start + codes - 1 and the vocabulary size is one more.
// The head has codes + 1 outputs, one of them for the end id.
std::string config_json(const Drama3Fixture& f, int64_t rows = 0, int first = 0, int end = 0) {
  std::ostringstream o;
  o << "{\"H\":" << f.hidden << ",\"Nh\":" << f.heads << ",\"Nkv\":" << f.kv_heads << ",\"Dh\":" << f.head_dim
    << ",\"R\":" << f.rotary_dim << ",\"Hk\":" << f.key_heads << ",\"Hv\":" << f.value_heads << ",\"Dk\":" << f.key_dim
    << ",\"Dv\":" << f.value_dim << ",\"K\":" << f.kernel << ",\"E\":" << f.experts << ",\"Ek\":" << f.experts_per_token
    << ",\"M\":" << f.expert_width << ",\"S\":" << f.shared_width << ",\"renorm\":" << (f.norm_topk ? "true" : "false")
    << ",\"eps\":" << f.rms_eps << ",\"theta\":" << f.rope_theta << ",\"NC\":" << f.codebooks << ",\"V\":" << f.codes
    << ",\"B\":" << f.backbone_codebooks << ",\"start\":" << fixtures::drama3_semantic_start()
    << ",\"end\":" << fixtures::drama3_semantic_start() + f.codes - 1
    << ",\"vocab\":" << fixtures::drama3_semantic_start() + f.codes << ",\"outputs\":" << f.codes + 1
    << ",\"rows\":" << rows << ",\"first_layer\":" << first << ",\"end_layer\":" << end << ",\"kinds\":[";
  // The comma goes before each entry but the first, so the list stays valid JSON for any number of
  // layers.
  for (size_t i = 0; i < f.layer_types.size(); ++i) o << (i ? "," : "") << "\"" << f.layer_types[i] << "\"";
  o << "]}";
  return o.str();
}

// Prompt-like rows: text tokens, then frames whose main token is the semantic id of their code.
std::vector<int32_t> some_rows(const Drama3Fixture& f, int64_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> token(0, 272);
  std::uniform_int_distribution<int32_t> code(0, static_cast<int32_t>(f.codes) - 1);
  std::vector<int32_t> rows;
  for (int64_t r = 0; r < count; ++r) {
    // Rows 0, 3, 6 and so on are text with zero codes, and the two rows after each are frames.
    // Both branches of the embedding thus occur in any run of three rows or more.
    if (r % 3 == 0) {
      rows.push_back(token(random));
      for (uint32_t j = 0; j < f.codebooks; ++j) rows.push_back(0);
    } else {
      const int32_t first = code(random);
      rows.push_back(static_cast<int32_t>(fixtures::drama3_semantic_start()) + first);
      // The first code repeats the one inside the main token. The model reads only the main token;
      // the column is filled so that the rows look like real frames.
      rows.push_back(first);
      for (uint32_t j = 1; j < f.codebooks; ++j) rows.push_back(code(random));
    }
  }
  return rows;
}

// Gives hidden-size vectors directly, for tests that exercise the layers without going through
// embed. A fixed seed makes the two sides of a comparison see the same numbers.
std::vector<float> random_inputs(int64_t values, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(values));
  for (float& x : v) x = normal(random);
  return v;
}

// The tolerance is absolute, and 0 demands equal values. An ASSERT leaves only this helper, at the
// first value that is off, so the calling test goes on to its next check.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << what << " value " << i;
}

void check_against_reference(const Drama3Fixture& f, int64_t count);

// 1000 rows embedded and run as pieces of 512 and 488 match one double-precision PyTorch run
// over all rows; so does the head of the last row.
TEST(Drama3TextModel, MatchesTheReference) {
  if (!drama3_test::have_torch()) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap";
  check_against_reference(Drama3Fixture{}, 1000);
}

// Routing without renormalising, one expert of four per row.
TEST(Drama3TextModel, ExpertRoutingMatchesTheReference) {
  if (!drama3_test::have_torch()) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap";
  Drama3Fixture f;
  f.norm_topk = false;
  // One expert per row takes the path in build_experts where no outputs are summed. The second
  // run, with three, goes through the additions, still with weights that do not sum to 1.
  f.experts_per_token = 1;
  f.layer_types = {"full_attention", "linear_attention"};
  check_against_reference(f, 40);
  f.experts_per_token = 3;
  check_against_reference(f, 40);
}

// The end id wins every row of a file rigged for it, and no row of one rigged against it.
TEST(Drama3TextModel, RiggedHead) {
  for (auto end : {fixtures::Drama3End::first, fixtures::Drama3End::never}) {
    Drama3Fixture f;
    f.end = end;
    Loaded m(f);
    Drama3TextModel model(*m.file, m.backend.get());
    model.reset(60);
    const std::vector<float> hidden = model.step(model.embed(some_rows(f, 60, 2), 60), 60);
    for (int64_t r = 0; r < 60; ++r) {
      // head accepts a single row, so each row's state is cut out of the joined result of step.
      const std::vector<float> logits = model.head(std::span<const float>(hidden).subspan(r * f.hidden, f.hidden));
      // Subtracting begin() turns the iterator into an output index. Index 0 is the end id here,
      // expected to be the largest logit in one file and the smallest in the other.
      const auto best = std::max_element(logits.begin(), logits.end()) - logits.begin();
      const auto worst = std::min_element(logits.begin(), logits.end()) - logits.begin();
      if (end == fixtures::Drama3End::first) {
        EXPECT_EQ(best, 0) << r;
        EXPECT_GT(logits[0], 50.0f) << r;
      } else {
        EXPECT_EQ(worst, 0) << r;
        EXPECT_LT(logits[0], -50.0f) << r;
      }
    }
  }
}

// Runs the model first, then writes weights, rows and configuration for the script and compares
// the embedding, the hidden states and the last row's logits. The script works from the same
// integer rows, so the embedding is checked as well and not just passed along.
void check_against_reference(const Drama3Fixture& f, int64_t count) {
  Loaded m(f);
  Drama3TextModel model(*m.file, m.backend.get());
  // For 1000 rows this measures a prompt of 256, less than the 512-row pieces step will run, so
  // the run also covers graphs larger than those reserved.
  model.reserve(count + 64, std::min<int64_t>(count, 256));
  const std::vector<int32_t> rows = some_rows(f, count, 4);
  const std::vector<float> inputs = model.embed(rows, count);
  // Narrows the sequence to exactly count rows, so the step below fills it to the last one. The
  // larger cache from reserve is reused.
  model.reset(count);
  const std::vector<float> hidden = model.step(inputs, count);
  EXPECT_EQ(model.position(), count);
  const std::vector<float> logits = model.head(std::span<const float>(hidden).subspan((count - 1) * f.hidden, f.hidden));
  EXPECT_EQ(logits.size(), f.codes + 1);

  fixtures::write_tensors_as_floats(m.dir, m.writer);
  drama3_test::write_ints(m.dir.file("rows.i32"), rows);
  std::ofstream(m.dir.file("config.json")) << config_json(f);
  // The script reads the files written above, so they must be complete by now. The stream for
  // config.json is a temporary and is closed at the end of its statement.
  ASSERT_EQ(drama3_test::run_reference(m.dir, m.dir.file("config.json"), "model"), 0);
  expect_near(inputs, drama3_test::read_floats(m.dir.file("embed_ref.f32")), 1e-5f, "embedding");
  // Hidden states and logits get a wider tolerance than the embedding, as they pass through the
  // whole layer stack in single precision.
  expect_near(hidden, drama3_test::read_floats(m.dir.file("hidden_ref.f32")), 2e-3f, "hidden state");
  expect_near(logits, drama3_test::read_floats(m.dir.file("logits_ref.f32")), 2e-3f, "logits");

  // Two steps (512 and 488 rows of 1000) give what one step gave.
  model.reset(count);
  // For 1000 rows this is min(512, 500) = 500, so each of the two steps fits in one graph and the
  // cut falls elsewhere than the 512 and 488 inside the single step above. For 40 rows it is 20
  // and 20.
  const int64_t first = std::min<int64_t>(512, count / 2);
  std::vector<float> pieces = model.step(std::span<const float>(inputs).first(first * f.hidden), first);
  const std::vector<float> rest = model.step(std::span<const float>(inputs).subspan(first * f.hidden), count - first);
  pieces.insert(pieces.end(), rest.begin(), rest.end());
  expect_near(pieces, hidden, 1e-5f, "pieces");
}

// The first layer alone (a Gated DeltaNet) matches the NumPy loop of the gated delta rule in
// its output and in the recurrent and convolution states it stores, over two steps; with as
// many value heads as key heads too.
TEST(Drama3TextModel, DeltaNetMatchesTheReference) {
  if (!drama3_test::have_torch()) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap";
  // With 4 value heads each key head is repeated for two of them; with 2 the counts are equal and
  // build_delta_net skips the repeat.
  for (uint32_t value_heads : {4u, 2u}) {
    Drama3Fixture f;
    f.value_heads = value_heads;
    Loaded m(f);
    // The range [0, 1) runs layer 0 alone, so its states are found in slot 0.
    Drama3TextModel model(*m.file, m.backend.get(), 0, 1);
    const int64_t count = 300;
    const std::vector<float> inputs = random_inputs(count * f.hidden, 9);
    model.reset(count);
    // A short step of 7 rows, then 293. The second gives the right output only if both states were
    // stored correctly at the end of the first.
    std::vector<float> hidden = model.step(std::span<const float>(inputs).first(7 * f.hidden), 7);
    const std::vector<float> rest = model.step(std::span<const float>(inputs).subspan(7 * f.hidden), count - 7);
    hidden.insert(hidden.end(), rest.begin(), rest.end());
    // No full-attention layer is in the range, so reset has no reason to create a cache.
    EXPECT_EQ(model.cache(), nullptr);

    fixtures::write_tensors_as_floats(m.dir, m.writer);
    drama3_test::write_floats(m.dir.file("inputs.f32"), inputs);
    // The row count and the layer range go along because the script gets input vectors here, not
    // token rows.
    std::ofstream(m.dir.file("config.json")) << config_json(f, count, 0, 1);
    ASSERT_EQ(drama3_test::run_reference(m.dir, m.dir.file("config.json"), "layers"), 0);
    expect_near(hidden, drama3_test::read_floats(m.dir.file("hidden_ref.f32")), 1e-3f, "hidden state");
    expect_near(model.recurrent_state(0), drama3_test::read_floats(m.dir.file("state_ref.f32")), 1e-4f,
                "recurrent state");
    expect_near(model.convolution_state(0), drama3_test::read_floats(m.dir.file("conv_ref.f32")), 1e-5f,
                "convolution state");
  }
}

// Steps 300 rows, keeps that point, goes on by 5 and 95 rows, returns to row 300 and repeats the
// 5. Equal results show that states, cache and position belong together again.
TEST(Drama3TextModel, KeepStepAndRewind) {
  Drama3Fixture f;
  Loaded m(f);
  Drama3TextModel model(*m.file, m.backend.get());
  const std::vector<float> head = random_inputs(400 * f.hidden, 1);
  const std::vector<float> next = random_inputs(5 * f.hidden, 2);
  model.reset(500);
  // Nothing has been kept since the reset, so even row 0 is refused; starting over takes another
  // reset.
  EXPECT_THROW(model.rewind(0), std::invalid_argument);
  model.step(std::span<const float>(head).first(300 * f.hidden), 300);
  model.keep_states();
  EXPECT_EQ(model.kept_rows(), 300);
  const std::vector<float> straight = model.step(next, 5);
  // Moves the recurrent states well past the kept point, so that a rewind which failed to restore
  // them would show in the comparison below.
  model.step(std::span<const float>(head).subspan(300 * f.hidden, 95 * f.hidden), 95);
  EXPECT_EQ(model.position(), 400);
  // Caught by hand rather than with EXPECT_THROW, because the message is checked too.
  try {
    model.rewind(250);
    FAIL() << "rewound to rows it did not keep";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the text model rewinds only to the rows whose states it kept");
  }
  // The refused rewind must not have moved the sequence.
  EXPECT_EQ(model.position(), 400);
  model.rewind(300);
  EXPECT_EQ(model.position(), 300);
  // Rows 305 to 399 of the cache were filled by the abandoned steps and are not cleared, so the
  // match also depends on attention ignoring rows beyond the current position.
  expect_near(model.step(next, 5), straight, 1e-6f, "after rewinding");
  // A reset drops the kept point, so the rewind that worked a moment ago is now refused.
  model.reset(500);
  EXPECT_THROW(model.rewind(300), std::invalid_argument);
}

TEST(Drama3TextModel, RefusesBrokenCalls) {
  Drama3Fixture f;
  Loaded m(f);
  // Returns the text of the std::invalid_argument a call throws, or an empty string when it throws
  // nothing. Any other exception escapes and fails the test.
  auto message = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  // In turn: a start below 0, an empty range, an end past the last layer, and a start that is not
  // below the end. In the last pair, -1 stands for the layer count, which is not above 2.
  for (auto range : std::vector<std::pair<int, int>>{{-1, 2}, {1, 1}, {0, 3}, {2, -1}}) {
    EXPECT_EQ(message([&] { Drama3TextModel(*m.file, m.backend.get(), range.first, range.second); }),
              "the text model's layers to run are not among its layers")
        << range.first << " " << range.second;
  }
  Drama3TextModel model(*m.file, m.backend.get());
  EXPECT_EQ(message([&] { model.reserve(10, 11); }), "the text model reserves for a prompt within its sequence");
  EXPECT_EQ(message([&] { model.reserve(10, 0); }), "the text model reserves for a prompt within its sequence");
  model.reserve(10, 10);
  EXPECT_EQ(model.position(), 0);
  const std::vector<float> six = random_inputs(6 * f.hidden, 3);
  model.step(six, 6);
  // The sequence was reserved for 10 rows and 6 are used, so 5 more would make 11.
  EXPECT_EQ(message([&] { model.step(std::span<const float>(six).first(5 * f.hidden), 5); }),
            "the text model's rows outgrow the sequence it was started for");
  // The length is checked before anything runs, so the refused call leaves the position at 6.
  EXPECT_EQ(model.position(), 6);
  EXPECT_EQ(message([&] { model.step(std::span<const float>(six).first(5), 1); }),
            "the text model takes an input of each row");
  EXPECT_EQ(message([&] { model.step({}, 0); }), "the text model takes an input of each row");
  EXPECT_EQ(message([&] { model.head(std::span<const float>(six).first(15)); }), "the head takes the state of one row");

  const int32_t vocabulary = static_cast<int32_t>(fixtures::drama3_semantic_start() + f.codes);
  // One row is four columns, the main token and three codes, so asking for two rows would need
  // eight values.
  const std::vector<int32_t> good = {5, 0, 0, 0};
  EXPECT_EQ(message([&] { model.embed(good, 2); }), "the text model embeds whole frames");
  EXPECT_EQ(message([&] { model.embed({}, 0); }), "the text model embeds whole frames");
  // Ids start at 0, so the vocabulary size itself is the first id out of range.
  EXPECT_EQ(message([&] { model.embed(std::vector<int32_t>{vocabulary, 0, 0, 0}, 1); }),
            "a frame's main token is outside the vocabulary");
  EXPECT_EQ(message([&] { model.embed(std::vector<int32_t>{-1, 0, 0, 0}, 1); }),
            "a frame's main token is outside the vocabulary");
  // A text row's backbone code is tested although it does not reach the result.
  EXPECT_EQ(message([&] { model.embed(std::vector<int32_t>{5, 0, -1, 0}, 1); }), "a frame's code is outside its codebook");
  EXPECT_EQ(message([&] { model.embed(std::vector<int32_t>{5, 0, 16, 0}, 1); }), "a frame's code is outside its codebook");
  // Column 1 (the semantic code) and the codebooks past the backbone are not read.
  EXPECT_EQ(message([&] { model.embed(std::vector<int32_t>{5, -7, 0, 99}, 1); }), "");
}

// Compares embeddings with sums worked out from the weight tables, then follows the cache through
// resets of different sizes, and last embeds a frame in a model without backbone codes.
TEST(Drama3TextModel, EmbeddingAndCacheRows) {
  Drama3Fixture f;
  f.backbone_codebooks = 2;
  Loaded m(f);
  Drama3TextModel model(*m.file, m.backend.get());
  const int32_t start = static_cast<int32_t>(fixtures::drama3_semantic_start());
  const int64_t h = f.hidden;
  const std::vector<float> table = tensor_floats(m.file->tensor("token_embd"));
  const std::vector<float> books = tensor_floats(m.file->tensor("ad.codebook_embd"));
  // A text row is its token embedding; a semantic row (both ends of the range) adds the
  // backbone codes' embeddings and divides by the square root of B + 1.
  const std::vector<int32_t> rows = {7, 0, 3, 4, start, 1, 3, 4, start + 15, 2, 5, 15};
  const std::vector<float> e = model.embed(rows, 3);
  for (int64_t i = 0; i < h; ++i) {
    EXPECT_FLOAT_EQ(e[i], table[7 * h + i]);
    // The row's backbone codes are 3 and 4. The second codebook begins after the 16 rows of the
    // first, so its code 4 is row 20 of the shared table.
    EXPECT_NEAR(e[h + i], (table[start * h + i] + books[3 * h + i] + books[(16 + 4) * h + i]) / std::sqrt(3.0f), 1e-6f);
    EXPECT_NEAR(e[2 * h + i],
                (table[(start + 15) * h + i] + books[5 * h + i] + books[(16 + 15) * h + i]) / std::sqrt(3.0f), 1e-6f);
  }
  // The cache grows only when a reset asks for more rows than it holds.
  model.reset(2000);
  const Drama3KvCache* big = model.cache();
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->rows(), 2000u);
  model.reset(100);
  // The same address shows that the cache was kept and not rebuilt, while the sequence limit still
  // drops to 100 below.
  EXPECT_EQ(model.cache(), big);
  EXPECT_EQ(model.sequence_rows(), 100);
  // This reset replaces the cache, so `big` is no longer valid and the size is read through
  // cache() again.
  model.reset(3000);
  EXPECT_EQ(model.cache()->rows(), 3000u);

  Drama3Fixture plain;
  plain.backbone_codebooks = 0;
  Loaded p(plain);
  Drama3TextModel bare(*p.file, p.backend.get());
  const std::vector<float> t = tensor_floats(p.file->tensor("token_embd"));
  const std::vector<float> only = bare.embed(std::vector<int32_t>{start + 2, 2, 9, 9}, 1);
  // With no backbone codes a semantic row equals its token embedding, unscaled. The codes of 9 are
  // not read at all.
  for (int64_t i = 0; i < h; ++i) EXPECT_FLOAT_EQ(only[i], t[(start + 2) * h + i]);
}

// With the experts of layer 1 on a second backend, the layer graphs run through the scheduler
// and give the states of a single backend.
TEST(Drama3TextModel, SchedulerForCpuExperts) {
  Drama3Fixture f;
  Loaded m(f);
  // Both backends are declared before the split file and the models that use them, so they are
  // destroyed after them.
  Drama3ExpertBackend device(2);
  Drama3ExpertBackend experts(2);
  const auto split = ModelFile::load_placed(m.path, drama3_file_layout(),
                                            drama3_tensor_placement(ExpertPlacement{2, 1}, device.backend(),
                                                                    experts.backend()));
  Drama3TextModel whole(*m.file, m.backend.get());
  Drama3TextModel shared(*split, device.backend(), 0, -1, experts.backend());
  // Reserves room for 700 rows with a prompt of 600, which leaves space for the single frame
  // stepped after the prompt.
  whole.reserve(700, 600);
  shared.reserve(700, 600);
  const std::vector<int32_t> rows = some_rows(f, 600, 8);
  const std::vector<float> inputs = whole.embed(rows, 600);
  // embed runs on the first backend alone in both models, without the scheduler, so the results
  // are expected to be equal and not just close.
  expect_near(shared.embed(rows, 600), inputs, 0.0f, "embedding");
  // 600 rows take two graphs, of 512 and 88 rows, so the scheduler also has to carry the states
  // from one to the next.
  expect_near(shared.step(inputs, 600), whole.step(inputs, 600), 1e-5f, "prompt");
  const std::vector<float> one = random_inputs(f.hidden, 6);
  // A single row gives a far smaller graph than the one reserved, and its result depends on the
  // cache and states that the prompt left in each model.
  expect_near(shared.step(one, 1), whole.step(one, 1), 1e-5f, "frame");
}

}  // namespace
}  // namespace speech

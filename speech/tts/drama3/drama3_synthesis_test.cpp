#include "speech/tts/drama3/drama3_synthesis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/error.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/reference.h"
#include "speech/tts/drama3/drama3_file.h"

namespace speech {
namespace {

using fixtures::Drama3End;
using fixtures::Drama3Fixture;

struct Loaded {
  fixtures::TempDir dir;
  fixtures::BackendHandle backend{ggml_backend_cpu_init()};
  std::shared_ptr<ModelFile> file;
  std::unique_ptr<Drama3Model> model;
  explicit Loaded(const Drama3Fixture& f) {
    // Tiny graphs: one thread is fastest and fair to a busy machine.
    ggml_backend_cpu_set_n_threads(backend.get(), 1);
    file = ModelFile::load(fixtures::drama3_writer(f).write_to(dir.path(), "m.gguf"), backend.get(),
                           drama3_file_layout());
    model = std::make_unique<Drama3Model>(file, backend.get(), nullptr);
  }
};

Drama3Fixture rigged(Drama3End end) {
  Drama3Fixture f;
  f.end = end;
  return f;
}

Drama3Request request_of(const std::string& text, int64_t frames, uint64_t seed = 1) {
  Drama3Request r;
  r.text = text;
  r.temperature = 0.8f;
  r.top_k = 10;
  r.top_p = 0.9f;
  r.seed = seed;
  r.max_frames = frames;
  return r;
}

struct Collected {
  std::vector<size_t> sizes;
  std::vector<float> samples;
  Drama3Audio sink(bool answer = true) {
    return [this, answer](const float* s, size_t n) {
      sizes.push_back(n);
      samples.insert(samples.end(), s, s + n);
      return answer;
    };
  }
};

TEST(Drama3Synthesis, EndIdFirstSpeaksNothingAndEnds) {
  Loaded m(rigged(Drama3End::first));
  Collected c;
  EXPECT_EQ(m.model->synthesize(request_of("Hello there.", 50), {}, c.sink()), 0);
  EXPECT_TRUE(c.sizes.empty());
}

TEST(Drama3Synthesis, NoEndIdDeliversInGrowingWindows) {
  Loaded m(rigged(Drama3End::never));
  Collected c;
  Drama3Timings timings;
  m.model->set_timings(&timings);
  EXPECT_EQ(m.model->synthesize(request_of("Hello.", 300), {}, c.sink()), 1);
  EXPECT_EQ(timings.frames, 300);
  EXPECT_EQ(timings.decoded_frames, 300);
  const size_t hop = 4;
  EXPECT_EQ(c.sizes, (std::vector<size_t>{4 * hop, 8 * hop, 16 * hop, 32 * hop, 64 * hop, 128 * hop, 48 * hop}));
  for (float s : c.samples) ASSERT_TRUE(s >= -1.0f && s <= 1.0f);
}

TEST(Drama3Synthesis, SameSeedSameSamplesAndTheSecondRewinds) {
  Loaded m(rigged(Drama3End::never));
  Collected a, b, other;
  m.model->synthesize(request_of("Hello.", 12, 5), {}, a.sink());
  EXPECT_EQ(m.model->prefills(), 1);
  m.model->synthesize(request_of("Hello.", 12, 5), {}, b.sink());
  // The voice prefix is computed once and rewound to by the second synthesis.
  EXPECT_EQ(m.model->prefills(), 1);
  EXPECT_EQ(a.samples, b.samples);
  m.model->synthesize(request_of("Hello.", 12, 6), {}, other.sink());
  EXPECT_NE(a.samples, other.samples);
  // Another voice computes its own prefix; the first again afterwards too.
  const Drama3Turn ref{"<|speaker:0|> hi", std::vector<int32_t>(3 * 2, 1), 2};
  Collected with_voice, again;
  m.model->synthesize(request_of("Hello.", 12, 5), {ref}, with_voice.sink());
  EXPECT_EQ(m.model->prefills(), 2);
  m.model->synthesize(request_of("Hello.", 12, 5), {}, again.sink());
  EXPECT_EQ(m.model->prefills(), 3);
  EXPECT_EQ(again.samples, a.samples);
}

TEST(Drama3Synthesis, SeveralChunksWithHistory) {
  Drama3Fixture f = rigged(Drama3End::never);
  f.chunk_bytes = 12;
  Loaded m(f);
  Collected c;
  // Three chunks of 6 frames each: every chunk but the first hears the ones before it.
  EXPECT_EQ(m.model->synthesize(request_of("One two. Three four. Five six.", 6), {}, c.sink()), 1);
  size_t total = 0;
  for (size_t n : c.sizes) total += n;
  EXPECT_EQ(total, 3u * 6u * 4u);
  EXPECT_EQ(m.model->prefills(), 1);
}

TEST(Drama3Synthesis, RefusalsBeforeAnyAudio) {
  Drama3Fixture f = rigged(Drama3End::never);
  f.max_prompt_rows = 40;
  Loaded m(f);
  Collected c;
  EXPECT_THROW(m.model->synthesize(request_of("Hello.", 0), {}, c.sink()), std::invalid_argument);
  try {
    m.model->synthesize(request_of(std::string(60, 'a'), 4), {}, c.sink());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::out_of_range);
    EXPECT_EQ(e.parameter(), "text");
    EXPECT_EQ(e.message().rfind("the text takes ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find(" tokens, more than the model's 40; split it into shorter texts"), std::string::npos);
  }
  try {
    m.model->synthesize(request_of("ok \xC3", 4), {}, c.sink());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "text");
    EXPECT_EQ(e.message(), "the text is not valid UTF-8; give UTF-8");
  }
  // Empty and white-space texts become one chunk that the prompt refuses.
  try {
    m.model->synthesize(request_of("  ", 4), {}, c.sink());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "the text is empty; give it words to speak");
  }
  // A later chunk that is bad stops the synthesis before the first chunk is spoken.
  try {
    m.model->synthesize(request_of("Fine words. <|speaker:7|> bad.", 4), {}, c.sink());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "text");
  }
  const Drama3Turn bad{"<|speaker:0|> hi", {1, 2}, 2};
  EXPECT_THROW(m.model->synthesize(request_of("Hello.", 4), {bad}, c.sink()), Error);
  EXPECT_TRUE(c.sizes.empty());
}

TEST(Drama3Synthesis, CancelAndRefusedAudioStop) {
  Loaded m(rigged(Drama3End::never));
  Collected c;
  Drama3Request r = request_of("Hello. Again.", 100);
  int asked = 0;
  // Cancelled before frame 7: the first window of 4 was delivered, frames 5 and 6 never are.
  r.cancelled = [&] { return ++asked > 6; };
  EXPECT_EQ(m.model->synthesize(r, {}, c.sink()), 2);
  EXPECT_EQ(c.sizes, (std::vector<size_t>{16}));
  Collected refused;
  EXPECT_EQ(m.model->synthesize(request_of("Hello. Again.", 100), {}, refused.sink(false)), 2);
  EXPECT_EQ(refused.sizes, (std::vector<size_t>{16}));
}

// The codec decoding each chunk's windows on its own thread beside the drawing of the next
// frames gives the bytes, windows and stops of decoding in turn, at any share of the threads.
TEST(Drama3Synthesis, OverlappedCodecGivesTheSameSamples) {
  struct Heard {
    std::vector<size_t> sizes;
    std::vector<float> samples;
    int result = -1;
  };
  for (uint32_t file_type : {0u, 1u}) {
    SCOPED_TRACE(file_type == 1 ? "F16" : "F32");
    Drama3Fixture f = rigged(Drama3End::never);
    f.file_type = file_type;
    f.chunk_bytes = 12;
    Loaded m(f);
    // Two chunks of 20 frames: windows of 4, 8 and a last 8 in each.
    const std::string text = "One two. Three four.";
    struct Stop {
      size_t refuse_at;
      int cancel_at;
      // Besides two threads (one for each side), four: two for each.
      bool four_threads;
    };
    const Stop stops[] = {
        {0, 0, true},    // spoken to the end
        {1, 0, false},   // the first window refused
        {2, 0, false},   // a window in the middle of a chunk
        {3, 0, false},   // the last window of the first chunk
        {5, 0, false},   // a window of the second chunk
        {0, 13, true},   // cancelled just after a window went to the codec
        {0, 34, false},  // cancelled in the second chunk, just after its second window
    };
    // `codec` of 0 leaves the way to the model's measurements.
    auto hear = [&](int overlap, int codec, const Stop& stop) {
      // Tiny graphs: in turn, one thread is fastest and fair to a busy machine.
      ggml_backend_cpu_set_n_threads(m.backend.get(), overlap > 0 ? overlap : 1);
      m.model->overlap_codec(overlap, codec);
      Drama3Request r = request_of(text, 20, 3);
      int asked = 0;
      if (stop.cancel_at > 0) r.cancelled = [&] { return ++asked >= stop.cancel_at; };
      Heard h;
      h.result = m.model->synthesize(r, {}, [&](const float* s, size_t n) {
        h.sizes.push_back(n);
        h.samples.insert(h.samples.end(), s, s + n);
        return h.sizes.size() != stop.refuse_at;
      });
      return h;
    };
    auto same = [](const Heard& overlapped, const Heard& in_turn) {
      EXPECT_EQ(overlapped.result, in_turn.result);
      EXPECT_EQ(overlapped.sizes, in_turn.sizes);
      ASSERT_EQ(overlapped.samples.size(), in_turn.samples.size());
      EXPECT_EQ(std::memcmp(overlapped.samples.data(), in_turn.samples.data(), in_turn.samples.size() * sizeof(float)),
                0);
    };
    for (const Stop& stop : stops) {
      SCOPED_TRACE("refused at call " + std::to_string(stop.refuse_at) + ", cancelled at frame " +
                   std::to_string(stop.cancel_at));
      const Heard in_turn = hear(0, 0, stop);
      EXPECT_FALSE(m.model->overlaps_codec());
      ASSERT_FALSE(in_turn.samples.empty());
      EXPECT_EQ(in_turn.result, stop.refuse_at == 0 && stop.cancel_at == 0 ? 1 : 2);
      std::vector<std::pair<int, int>> splits = {{2, 1}};
      if (stop.four_threads) splits.insert(splits.end(), {{4, 1}, {4, 2}, {4, 3}});
      for (const auto& [threads, codec] : splits) {
        SCOPED_TRACE(std::to_string(codec) + " of " + std::to_string(threads) + " threads");
        const Heard overlapped = hear(threads, codec, stop);
        EXPECT_TRUE(m.model->overlaps_codec());
        same(overlapped, in_turn);
      }
    }
    // The ways the measurements choose and probe, each chunk of the text taking one: in turn
    // first, then the default split, then whichever measured least, with probes among the others.
    const Heard in_turn = hear(0, 0, stops[0]);
    m.model->overlap_codec(4);
    m.model->overlap_choice().reset(4);
    for (int i = 0; i < 2 * OverlapChoice::kProbeEvery; ++i) {
      SCOPED_TRACE("chosen synthesis " + std::to_string(i));
      same(hear(4, 0, stops[0]), in_turn);
    }
    EXPECT_GT(m.model->overlap_choice().seconds_per_frame(0), 0.0);
    EXPECT_GT(m.model->overlap_choice().seconds_per_frame(codec_share(4)), 0.0);
    // One thread has no share to give the codec.
    m.model->overlap_codec(1);
    EXPECT_FALSE(m.model->overlaps_codec());
    m.model->overlap_codec(0);
  }
}

TEST(Drama3Synthesis, HistoryCandidatesRichestFirst) {
  auto turn = [](int i) { return Drama3Turn{"chunk " + std::to_string(i), {0, 0, 0}, 1}; };
  auto texts = [](const std::vector<std::vector<Drama3Turn>>& candidates) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : candidates) {
      out.emplace_back();
      for (const auto& t : c) out.back().push_back(t.text);
    }
    return out;
  };
  Drama3History h(2);
  EXPECT_EQ(texts(h.candidates()), (std::vector<std::vector<std::string>>{{}}));
  for (int i = 1; i <= 4; ++i) h.add(turn(i));
  EXPECT_EQ(texts(h.candidates()), (std::vector<std::vector<std::string>>{
                                       {"chunk 1", "chunk 3", "chunk 4"}, {"chunk 1", "chunk 4"}, {"chunk 1"}, {}}));
  Drama3History none(0);
  none.add(turn(1));
  none.add(turn(2));
  EXPECT_EQ(texts(none.candidates()), (std::vector<std::vector<std::string>>{{"chunk 1"}, {}}));
}

}  // namespace
}  // namespace speech

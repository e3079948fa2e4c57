#include "speech/asr/fastconformer/fastconformer_transducer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <limits>

#include "ggml-cpu.h"
#include "speech/asr/fastconformer/fastconformer_model.h"
#include "speech/core/devices.h"
#include "speech/testing/fastconformer_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"

namespace speech {
namespace {

using fixtures::BackendFree;
using fixtures::FastConformerFixture;
using fixtures::TempDir;

struct ThreadpoolFree {
  void operator()(ggml_threadpool* pool) const noexcept { ggml_threadpool_free(pool); }
};

struct Loaded {
  explicit Loaded(const FastConformerFixture& f) : backend(start_device(choose_device("cpu"), 2)) {
    model = std::make_unique<FastConformerModel>(fixtures::fastconformer_writer(f).write_to(dir.path(), "m.gguf"),
                                                 backend.get());
  }
  TempDir dir;
  std::unique_ptr<ggml_backend, BackendFree> backend;
  std::unique_ptr<FastConformerModel> model;
};

TEST(FastConformerTransducer, Argmax) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float a[] = {1, 3, 3};
  const float b[] = {5};
  const float c[] = {nan, 1};
  const float d[] = {1, nan};
  EXPECT_EQ(argmax(a, 3), 1);
  EXPECT_EQ(argmax(b, 1), 0);
  EXPECT_EQ(argmax(c, 2), 0);
  EXPECT_EQ(argmax(d, 2), 0);
}

TEST(FastConformerTransducer, MergedScores) {
  EXPECT_DOUBLE_EQ(fastconformer::merge_scores(-1.0, -1.0), -1.0 + std::log(2.0));
  EXPECT_DOUBLE_EQ(fastconformer::merge_scores(-1.0, -3.0), -1.0 + std::log1p(std::exp(-2.0)));
  EXPECT_DOUBLE_EQ(fastconformer::merge_scores(-3.0, -1.0), -1.0 + std::log1p(std::exp(-2.0)));
}

// Every decoding ends at once on a refused first progress call, gives nothing for no frames,
// and reports its blank.
TEST(FastConformerTransducer, StopsAndEmptyInput) {
  FastConformerFixture tdt;
  FastConformerFixture rnnt;
  rnnt.kind = "rnnt";
  for (const FastConformerFixture& f : {tdt, rnnt}) {
    Loaded m(f);
    const std::vector<float> frames(static_cast<size_t>(f.joint * 20), 0.5f);
    for (const std::string& name : m.model->decoding_names()) {
      SCOPED_TRACE(f.kind + " " + name);
      int calls = 0;
      const fastconformer::Decoding stopped = m.model->decode(frames, name, 1, [&](double) {
        ++calls;
        return false;
      });
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(stopped.tokens.empty());
      EXPECT_TRUE(m.model->decode(std::vector<float>(static_cast<size_t>(f.joint - 1), 0.5f), name, 1, {}).tokens.empty());
      std::vector<double> seen;
      const fastconformer::Decoding full = m.model->decode(frames, name, 1, [&](double x) {
        seen.push_back(x);
        return true;
      });
      ASSERT_FALSE(seen.empty());
      for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
      EXPECT_LT(seen.back(), 1.0);
      EXPECT_EQ(full.frames.size(), full.tokens.size());
      EXPECT_EQ(full.durations.size(), f.kind == "tdt" ? full.tokens.size() : 0u);
      for (int32_t t : full.tokens) EXPECT_LT(t, 12);
      // A CPU model decodes with its own networks whatever is asked.
      m.model->decode(frames, name, 0, {});
      EXPECT_FALSE(m.model->has_cpu_decoding());
    }
  }
}

// The CPU copy holds only the decoding networks and decodes as the model's own do; a warm-up
// of a model whose decoding weights are quantized makes it.
TEST(FastConformerTransducer, CpuDecodingCopy) {
  FastConformerFixture f;
  f.file_type = 7;
  f.prediction_width = 32;
  f.joint = 32;
  Loaded m(f);
  m.model->decode_as_if_on_a_device();
  std::vector<float> frames(static_cast<size_t>(f.joint * 25));
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = std::cos(0.21f * static_cast<float>(i)) * 2.0f;
  const fastconformer::Decoding own = m.model->decode(frames, "greedy", 1, {});
  EXPECT_FALSE(m.model->has_cpu_decoding());
  const fastconformer::Decoding copy = m.model->decode(frames, "greedy", 0, {});
  ASSERT_TRUE(m.model->has_cpu_decoding());
  EXPECT_EQ(copy.tokens, own.tokens);
  EXPECT_EQ(copy.frames, own.frames);
  const ModelFile* file = m.model->cpu_decoding_file();
  EXPECT_TRUE(file->is_loaded("pred.lstm.1.hh.weight"));
  EXPECT_TRUE(file->is_loaded("joint.out.bias"));
  EXPECT_FALSE(file->is_loaded("joint.enc.weight"));
  EXPECT_FALSE(file->is_loaded("blk.0.attn_q.weight"));

  FastConformerEngine engine(m.model->file().path(), m.backend.get());
  engine.model().decode_as_if_on_a_device();
  engine.warm_up();
  EXPECT_TRUE(engine.model().has_cpu_decoding());
  FastConformerFixture plain;
  FastConformerEngine unquantized(fixtures::fastconformer_writer(plain).write_to(m.dir.path(), "plain.gguf"),
                                  m.backend.get());
  unquantized.model().decode_as_if_on_a_device();
  unquantized.warm_up();
  EXPECT_FALSE(unquantized.model().has_cpu_decoding());
}

// The prediction network's table holds, for every token, exactly the first layer's input
// product a step would compute from the token's embedding (bit for bit, on every weight type),
// so that a step reading its column scores as before.
TEST(FastConformerTransducer, InputTableIsTheFirstLayersProduct) {
  for (uint32_t file_type : {0u, 1u, 7u}) {
    FastConformerFixture f;
    f.file_type = file_type;
    f.seed = 6;
    f.prediction_width = 64;
    f.extra_pieces = 40;
    Loaded m(f);
    SCOPED_TRACE("type " + std::to_string(file_type));
    const ModelFile& file = m.model->file();
    const PredictionNetwork& prediction = m.model->transducer().prediction();
    ggml_tensor* embed = file.tensor("pred.embed.weight");
    ggml_tensor* ih = file.tensor("pred.lstm.0.ih.weight");
    ASSERT_NE(prediction.input_table(), nullptr);
    ASSERT_EQ(prediction.input_table()->ne[0], ih->ne[1]);
    ASSERT_EQ(prediction.input_table()->ne[1], embed->ne[1]);
    const std::vector<float> table = tensor_floats(prediction.input_table());
    GraphAllocator allocator = make_graph_allocator(m.backend.get());
    const int64_t rows = ih->ne[1];
    std::vector<int32_t> unlike;
    for (int32_t token = 0; token < embed->ne[1]; ++token) {
      // The product as a step computed it before the table: one token's embedding, one column.
      Graph graph(16);
      const int32_t id[1] = {token};
      ggml_tensor* x = ggml_reshape_1d(graph.context(), ggml_get_rows(graph.context(), embed, graph.input_i32(id, 1)),
                                       embed->ne[0]);
      ggml_tensor* product = graph.mul_mat(ih, x);
      graph.output(product);
      graph.compute(m.backend.get(), allocator.get());
      const std::vector<float> expected = tensor_floats(product);
      ASSERT_EQ(expected.size(), static_cast<size_t>(rows));
      const float* column = table.data() + static_cast<size_t>(token) * static_cast<size_t>(rows);
      if (std::memcmp(expected.data(), column, expected.size() * sizeof(float)) != 0) unlike.push_back(token);
    }
    EXPECT_TRUE(unlike.empty()) << unlike.size() << " tokens' columns differ, the first " << unlike.front();
  }
}

// A model on the CPU decodes on its one thread exactly as the same networks decode step by step
// on a pool of several, for every decoding, on plain and quantized weights.
TEST(FastConformerTransducer, OneThreadDecodesAsThePool) {
  for (uint32_t file_type : {0u, 7u}) {
    FastConformerFixture tdt;
    tdt.file_type = file_type;
    tdt.seed = 4;
    tdt.max_symbols = 2;
    tdt.prediction_width = 32;
    tdt.joint = 32;
    FastConformerFixture rnnt = tdt;
    rnnt.kind = "rnnt";
    rnnt.seed = 9;
    for (const FastConformerFixture& f : {tdt, rnnt}) {
      Loaded m(f);
      // Workers kept between graphs, as the engine's are: a pool made for each of the many
      // small graphs would start its threads every time.
      ggml_threadpool_params params = ggml_threadpool_params_default(2);
      std::unique_ptr<ggml_threadpool, ThreadpoolFree> pool(ggml_threadpool_new(&params));
      ASSERT_TRUE(pool);
      ggml_backend_cpu_set_threadpool(m.backend.get(), pool.get());
      std::vector<float> frames(static_cast<size_t>(f.joint * 40));
      for (size_t i = 0; i < frames.size(); ++i) frames[i] = std::sin(0.37f * static_cast<float>(i)) * 2.5f;
      for (const std::string& name : m.model->decoding_names()) {
        SCOPED_TRACE(f.kind + " " + name + " type " + std::to_string(file_type));
        const fastconformer::Decoding solo = m.model->decode(frames, name, 1, {});
        fastconformer::Decoding pooled;
        m.model->transducer().decoder(name).decode(pooled, frames, m.backend.get(), {});
        EXPECT_FALSE(solo.tokens.empty());
        EXPECT_EQ(solo.tokens, pooled.tokens);
        EXPECT_EQ(solo.frames, pooled.frames);
        EXPECT_EQ(solo.durations, pooled.durations);
      }
      ggml_backend_cpu_set_threadpool(m.backend.get(), nullptr);
    }
  }
}

// TDT greedy decoding with each step's products shared among threads by rows gives exactly the
// tokens, frames and durations of the one-thread decoding, on one and two LSTM layers and every
// weight type, whatever the thread count; it stops and ends as the one-thread decoding does.
TEST(FastConformerTransducer, SharedStepsDecodeAsOneThread) {
  // Every product of these is cut into pieces; the few pieces give blanks to jump over, the many
  // a joint output of 70 rows cut too.
  for (uint32_t file_type : {0u, 1u, 7u}) {
    for (uint32_t layers : {1u, 2u}) {
      for (uint32_t extra : {0u, 52u}) {
        FastConformerFixture f;
        f.file_type = file_type;
        f.seed = 4;
        f.max_symbols = 2;
        f.prediction_width = 64;
        f.prediction_layers = layers;
        f.joint = 64;
        f.extra_pieces = extra;
        Loaded m(f);
        std::vector<float> frames(static_cast<size_t>(f.joint * 60));
        for (size_t i = 0; i < frames.size(); ++i) frames[i] = std::sin(0.37f * static_cast<float>(i)) * 2.5f;
        const fastconformer::Decoding serial = m.model->decode(frames, "greedy", 1, {});
        ASSERT_GT(serial.tokens.size(), 5u);
        int jumps = 0;
        for (size_t i = 1; i < serial.frames.size(); ++i) {
          jumps += serial.frames[i] > serial.frames[i - 1] + std::max(serial.durations[i - 1], 1) ? 1 : 0;
        }
        if (extra == 0) {
          EXPECT_GT(jumps, 0);
        }
        for (int threads : {2, 3, 5}) {
          SCOPED_TRACE("type " + std::to_string(file_type) + ", " + std::to_string(layers) + " layers, " +
                       std::to_string(extra) + " more pieces, " + std::to_string(threads) + " threads");
          m.model->set_decoding_threads(threads);
          const fastconformer::Decoding shared = m.model->decode(frames, "greedy", 1, {});
          EXPECT_EQ(shared.tokens, serial.tokens);
          EXPECT_EQ(shared.frames, serial.frames);
          EXPECT_EQ(shared.durations, serial.durations);
          int calls = 0;
          EXPECT_TRUE(m.model->decode(frames, "greedy", 1, [&](double) { return ++calls <= 3; }).tokens.size() <= 3u);
          EXPECT_EQ(calls, 4);
          EXPECT_TRUE(m.model->decode(std::vector<float>(static_cast<size_t>(f.joint - 1), 0.5f), "greedy", 1, {})
                          .tokens.empty());
        }
        m.model->set_decoding_threads(1);
      }
    }
  }
}

std::vector<int64_t> numbers(const std::string& line) {
  std::vector<int64_t> out;
  std::istringstream in(line);
  for (int64_t v; in >> v;) out.push_back(v);
  return out;
}

// The three decodings give exactly the tokens, frames and durations of a double-precision
// reference over the same weights and frames; a joint that always wants the blank gives nothing.
TEST(FastConformerTransducer, DecodingsMatchTheReference) {
  if (std::system((std::string(TOVAMI_PYTHON) + " -c 'import numpy' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  }
  struct Case {
    std::string mode;
    std::string name;
    FastConformerFixture f;
  };
  FastConformerFixture tdt;
  tdt.seed = 4;
  tdt.max_symbols = 2;
  FastConformerFixture rnnt;
  rnnt.kind = "rnnt";
  rnnt.seed = 9;
  rnnt.max_symbols = 2;
  FastConformerFixture norm = rnnt;
  norm.score_norm = false;
  norm.max_target_ratio = 0.5f;
  norm.beam_size = 3;
  for (const Case& c : {Case{"tdt", "greedy", tdt}, Case{"rnnt", "greedy", rnnt}, Case{"beam", "beam", rnnt},
                        Case{"beam", "beam", norm}}) {
    SCOPED_TRACE(c.mode);
    Loaded m(c.f);
    const fixtures::GgufWriter w = fixtures::fastconformer_writer(c.f);
    for (const fixtures::GgufWriter::Tensor& t : w.tensors()) {
      std::ofstream(m.dir.file(t.name + ".f32"), std::ios::binary)
          .write(reinterpret_cast<const char*>(t.data.data()), static_cast<std::streamsize>(t.data.size()));
    }
    std::vector<float> frames(static_cast<size_t>(c.f.joint * 40));
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = std::sin(0.37f * static_cast<float>(i)) * 2.5f;
    std::ofstream(m.dir.file("encoded.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 4));
    const fastconformer::Decoding got = m.model->decode(frames, c.name, 1, {});
    // TDT greedy also with its steps shared among threads.
    m.model->set_decoding_threads(3);
    const fastconformer::Decoding shared = m.model->decode(frames, c.name, 1, {});
    std::ofstream(m.dir.file("config.json"))
        << "{\"mode\":\"" << c.mode << "\",\"prediction_width\":" << c.f.prediction_width
        << ",\"prediction_layers\":" << c.f.prediction_layers << ",\"joint\":" << c.f.joint
        << ",\"outputs\":" << (c.f.kind == "tdt" ? 18 : 13) << ",\"blank\":12,\"max_symbols\":" << c.f.max_symbols
        << ",\"durations\":[0,1,2,3,4],\"beam_size\":" << c.f.beam_size << ",\"max_target_ratio\":"
        << c.f.max_target_ratio << ",\"score_norm\":" << (c.f.score_norm ? "true" : "false") << "}";
    const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                                "/speech/asr/fastconformer/fastconformer_decoding_reference.py' '" + m.dir.path().string() + "' '" +
                                m.dir.file("config.json") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(m.dir.file("decoding_ref.txt"));
    std::string tokens, at, durations;
    std::getline(in, tokens);
    std::getline(in, at);
    std::getline(in, durations);
    EXPECT_EQ(std::vector<int64_t>(got.tokens.begin(), got.tokens.end()), numbers(tokens));
    EXPECT_EQ(got.frames, numbers(at));
    EXPECT_EQ(std::vector<int64_t>(got.durations.begin(), got.durations.end()), numbers(durations));
    EXPECT_FALSE(got.tokens.empty());
    EXPECT_EQ(shared.tokens, got.tokens);
    EXPECT_EQ(shared.frames, got.frames);
    EXPECT_EQ(shared.durations, got.durations);
  }
  FastConformerFixture silent;
  silent.kind = "rnnt";
  silent.joint_out_scale = 0;
  silent.rigged = {{12, 30.0f}};
  Loaded m(silent);
  EXPECT_TRUE(m.model->decode(std::vector<float>(static_cast<size_t>(silent.joint * 30), 0.1f), "beam", 1, {}).tokens.empty());
}

}  // namespace
}  // namespace speech

/*
 * Checks the mask and position inputs by their bytes, cached attention against a reference that
 * sees all rows at once, and the error for a cache too large to allocate. The attention test
 * carries one cache through several graphs, so each step depends on the rows that earlier steps
 * left on the device.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "speech/core/error.h"
#include "speech/core/graph.h"
#include "speech/tts/drama3/drama3_cache.h"
#include "speech/tts/drama3/drama3_test_support.h"

namespace speech {
namespace {

using drama3_test::BackendPtr;

TEST(Drama3Cache, MaskAndPositions) {
  Graph graph(64);
  EXPECT_EQ(drama3_causal_mask(graph, 7, 1), nullptr);
  ggml_tensor* mask = drama3_causal_mask(graph, 3, 2);
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->ne[0], 5);
  EXPECT_EQ(mask->ne[1], 2);
  // back() is the input added last, so the mask has to be read before drama3_positions adds its
  // own.
  const std::vector<uint8_t>& bytes = graph.inputs().back().data;
  std::vector<float> values(10);
  std::memcpy(values.data(), bytes.data(), 40);
  const float inf = -std::numeric_limits<float>::infinity();
  // Two rows of five: the first new row is row 3 and must not see row 4, the second sees
  // everything.
  EXPECT_EQ(values, (std::vector<float>{0, 0, 0, 0, inf, 0, 0, 0, 0, 0}));
  ggml_tensor* positions = drama3_positions(graph, 4, 3);
  EXPECT_EQ(positions->type, GGML_TYPE_I32);
  std::vector<int32_t> p(3);
  std::memcpy(p.data(), graph.inputs().back().data.data(), 12);
  EXPECT_EQ(p, (std::vector<int32_t>{4, 5, 6}));
}

// Three steps of 3, 1 and 2 rows through the cache equal attention over all rows so far,
// computed in double precision by the reference.
TEST(Drama3Cache, MatchesTheReference) {
  if (!drama3_test::have_torch()) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap";
  BackendPtr backend(ggml_backend_cpu_init());
  const int32_t d = 8;
  const int32_t heads = 4;
  const int32_t kv = 2;
  // Two layers, of which only layer 1 is used, so a wrong layer offset would show.
  Drama3KvCache cache(backend.get(), 2, d, kv, 16);
  EXPECT_EQ(cache.rows(), 16u);
  EXPECT_EQ(cache.keys(1)->ne[1], 16);
  EXPECT_EQ(cache.values(1)->ne[0], 16);
  EXPECT_EQ(cache.values(1)->ne[1], d);
  ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get()));
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> all_q;
  std::vector<float> all_k;
  std::vector<float> all_v;
  uint64_t position = 0;
  // The steps start at positions 0, 3 and 4: several rows into an empty cache, a single row
  // without a mask, and several rows behind cached ones.
  for (int64_t n : {3, 1, 2}) {
    std::vector<float> q(static_cast<size_t>(d * heads * n));
    std::vector<float> k(static_cast<size_t>(d * kv * n));
    std::vector<float> v(static_cast<size_t>(d * kv * n));
    for (auto* list : {&q, &k, &v}) {
      for (float& x : *list) x = normal(random);
    }
    // The reference has no cache, so it gets every row up to now; n and total tell it which rows
    // the step added.
    all_q.insert(all_q.end(), q.begin(), q.end());
    all_k.insert(all_k.end(), k.begin(), k.end());
    all_v.insert(all_v.end(), v.begin(), v.end());
    // Each step builds a new graph, and only the cache carries keys and values over to the next.
    Graph graph(1024);
    ggml_tensor* out = cache.attend(graph, 1, graph.input_f32(q, d, heads, n), graph.input_f32(k, d, kv, n),
                                    graph.input_f32(v, d, kv, n), position, drama3_causal_mask(graph, position, n));
    EXPECT_EQ(out->ne[0], d * heads);
    EXPECT_EQ(out->ne[1], n);
    graph.output(out);
    graph.compute(backend.get(), allocator);
    const std::vector<float> got = tensor_floats(out);
    // Advanced before the config is written, so "total" includes this step's rows.
    position += static_cast<uint64_t>(n);

    fixtures::TempDir dir;
    drama3_test::write_floats(dir.file("q.f32"), all_q);
    drama3_test::write_floats(dir.file("k.f32"), all_k);
    drama3_test::write_floats(dir.file("v.f32"), all_v);
    std::ofstream(dir.file("config.json")) << "{\"D\":" << d << ",\"heads\":" << heads << ",\"kv\":" << kv
                                           << ",\"n\":" << n << ",\"total\":" << position << "}";
    ASSERT_EQ(drama3_test::run_reference(dir, dir.file("config.json"), "attend"), 0);
    const std::vector<float> want = drama3_test::read_floats(dir.file("attend_ref.f32"));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << "row set " << n << " value " << i;
  }
  // Values are stored transposed: row 4's values run along axis 0 of the value tensor.
  std::vector<float> values(static_cast<size_t>(16 * d * kv));
  // The whole tensor is read, 16 * 8 * 2 = 256 floats of 4 bytes.
  ggml_backend_tensor_get(cache.values(1), values.data(), 0, values.size() * 4);
  for (int32_t c = 0; c < d; ++c) {
    // Row 4 is the first row of the last step. Value c of key head 0 sits at c * 16 + 4 in the
    // cache, but at 4 * 16 + c in the input, where each row holds 8 * 2 values.
    EXPECT_EQ(values[static_cast<size_t>(c * 16 + 4)], all_v[static_cast<size_t>(4 * d * kv + c)]) << c;
  }
  ggml_gallocr_free(allocator);
}

TEST(Drama3Cache, RefusesWhatTheDeviceCannotHold) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stops at a request this large";
#else
  BackendPtr backend(ggml_backend_cpu_init());
  // At 64 * 8 floats a row, the keys alone would take 2^51 bytes: more than a machine can provide,
  // yet still within a 64-bit size, so the allocation itself is what fails.
  const uint64_t rows = uint64_t{1} << 40;
  try {
    Drama3KvCache cache(backend.get(), 1, 64, 8, rows);
    FAIL() << "a cache of 2^40 rows was allocated";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::out_of_memory);
    EXPECT_EQ(error.parameter(), "");
    EXPECT_EQ(error.message(), "cannot allocate the keys and values of " + std::to_string(rows) + " rows");
  }
#endif
}

}  // namespace
}  // namespace speech

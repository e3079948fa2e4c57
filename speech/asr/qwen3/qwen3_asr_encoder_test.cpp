/*
 * Checks the audio frontend and the encoder on tiny generated models on the CPU: frame, position
 * and window arithmetic, the features of silence, and encoded rows against NumPy and PyTorch. The
 * encoder keeps a reference to the loaded model file, so each test declares the model first and it
 * outlives the encoder. Two settings are flipped between encode calls on the same features, the
 * CPU's own nodes against ggml's and one window per graph against four, and the rows must agree
 * within a tolerance.
 */
#include "speech/asr/qwen3/qwen3_asr_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "speech/asr/qwen3/qwen3_asr_file.h"
#include "speech/asr/qwen3/qwen3_asr_model.h"
#include "speech/core/devices.h"
#include "speech/core/model_file.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/reference.h"

namespace speech {
namespace {

using fixtures::BackendFree;
using fixtures::GgufWriter;
using fixtures::Qwen3AsrFixture;
using fixtures::TempDir;
using fixtures::read_floats;
using fixtures::write_floats;

// A 220 Hz tone whose loudness swings with sin(3t), plus a little noise, so the frames differ over
// time. Time is counted at 16000 samples a second, and the seed makes a test's input the same on
// each run.
std::vector<float> speechlike(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    x[i] = 0.4f * std::sin(2.0f * 3.14159265f * 220.0f * t) * std::sin(3.0f * t) + noise(random);
  }
  return x;
}

// A tiny F32 model loaded on the CPU, its tensors also written raw for the references.
struct Loaded {
  // One writer gives both the GGUF file the encoder loads and the raw float files the Python
  // script opens by tensor name. The two sides thus compute from the same weights, and a
  // difference in the rows comes from the computation.
  explicit Loaded(const Qwen3AsrFixture& f) : backend(start_device(choose_device("cpu"), 2)) {
    const GgufWriter w = fixtures::qwen3_asr_writer(f);
    path = w.write_to(dir.path(), "m.gguf");
    fixtures::write_tensors_as_floats(dir, w);
    file = ModelFile::load(path, backend.get(), qwen3_asr_file_layout());
  }
  // Members are destroyed in reverse order: the model file goes before the backend it was loaded
  // on, and the directory goes last. The directory also has to exist before the constructor's body
  // writes into it.
  TempDir dir;
  std::unique_ptr<ggml_backend, BackendFree> backend;
  std::string path;
  std::shared_ptr<ModelFile> file;
};

TEST(Qwen3AsrEncoder, PositionsAndWindows) {
  Qwen3AsrFixture f;
  f.chunk_frames = 100;
  f.window_frames = 800;
  Loaded m(f);
  Qwen3AsrEncoder encoder(*m.file, m.backend.get());
  // A full chunk of 100 frames gives (100 - 1) / 8 + 1 = 13 positions, and a rest of s frames
  // gives (s - 1) / 8 + 1 more. So 108 frames make 13 + 1 = 14, 109 make 13 + 2 = 15, and 250 make
  // 2 * 13 + 7 = 33. The 8 comes from three convolutions of stride 2.
  EXPECT_EQ(encoder.positions(100), 13);
  EXPECT_EQ(encoder.positions(101), 14);
  EXPECT_EQ(encoder.positions(108), 14);
  EXPECT_EQ(encoder.positions(109), 15);
  EXPECT_EQ(encoder.positions(250), 33);
  EXPECT_TRUE(encoder.windows(0).empty());
  const std::vector<EncoderWindow> w = encoder.windows(1000);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ((std::vector<int64_t>{w[0].first_frame, w[0].frames, w[0].first_position, w[0].positions}),
            (std::vector<int64_t>{0, 800, 0, 8 * 13}));
  // The second window continues both counts where the first ends, at frame 800 and position 104.
  // Its 200 frames are two full chunks, so 26 positions.
  EXPECT_EQ((std::vector<int64_t>{w[1].first_frame, w[1].frames, w[1].first_position, w[1].positions}),
            (std::vector<int64_t>{800, 200, 8 * 13, 2 * 13}));
  EXPECT_EQ(encoder.windows_per_graph(), 1);
  // No frames: no graph, no rows, no progress.
  bool called = false;
  // The callback sets the flag as it returns, so a single call would show. An empty input still
  // counts as finished; false is kept for a run that progress stopped.
  auto [rows, finished] = encoder.encode({}, [&](int64_t) { return called = true; });
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(finished);
  EXPECT_FALSE(called);
  // 250 frames in one window: three chunks, of whose 39 positions 33 remain.
  Qwen3AsrFrontend frontend(*m.file);
  // 16 mel values a frame. The value itself does not matter, as only the number of rows, each 64
  // wide, is checked.
  std::vector<float> features(250 * 16, 0.25f);
  auto [kept, done] = encoder.encode(features, [](int64_t) { return true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(kept.size(), 33u * 64u);
}

TEST(Qwen3AsrFrontend, SilenceGivesTheFloor) {
  Loaded m(Qwen3AsrFixture{});
  Qwen3AsrFrontend frontend(*m.file);
  // Audio shorter than 1600 samples is treated as 1600 long, so no samples at all still give 1600
  // / 32 = 50 frames.
  EXPECT_EQ(frontend.frame_count(0), 1600 / 32);
  EXPECT_EQ(frontend.frame_count(3200), 100);
  const std::vector<float> values = frontend.features({});
  ASSERT_EQ(values.size(), 50u * 16u);
  // Power is floored at 1e-10, whose log10 is -10. The cut at 8 below the loudest value lies at
  // -18 here and changes nothing, so each value is (-10 + 4) / 4 = -1.5.
  for (float v : values) ASSERT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);
}

// The features match NumPy's, and the encoder's rows those of a PyTorch encoder in double
// precision over the same weights, window by window.
TEST(Qwen3AsrEncoder, MatchesTheReferences) {
  if (!fixtures::python_has("torch")) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap to check the encoder";
  Qwen3AsrFixture f;
  Loaded m(f);
  Qwen3AsrFrontend frontend(*m.file);
  Qwen3AsrEncoder encoder(*m.file, m.backend.get());
  // 1.23 s: three windows of 40 frames and a partial chunk at the end.
  const std::vector<float> samples = speechlike(19680, 3);
  const std::vector<float> features = frontend.features(samples);
  // The CPU's own convolution and GELU nodes, then ggml's, which other devices run.
  ASSERT_TRUE(encoder.cpu_nodes());
  auto [rows, finished] = encoder.encode(features, [](int64_t) { return true; });
  ASSERT_TRUE(finished);
  // Only the choice of nodes changes between the two runs. Both results are held to the reference
  // below, so an error the two paths share would show as well.
  encoder.set_cpu_nodes(false);
  auto [portable_rows, portable_finished] = encoder.encode(features, [](int64_t) { return true; });
  ASSERT_TRUE(portable_finished);
  write_floats(m.dir.file("samples.bin"), samples);
  write_floats(m.dir.file("features.bin"), features);
  // The script's encoder starts from features.bin, the features computed here, and not from its
  // own log-mel values. A frontend error therefore shows in the feature comparison without
  // spreading into the rows. It runs each window in its own loop pass, so its attention needs no
  // mask.
  std::ofstream(m.dir.file("reference.py")) << R"(import sys, math, numpy as np, torch
import torch.nn.functional as F
d = sys.argv[1]
N, hop, M, minimum, c, wf, D, heads, layers, Ch, H = [int(a) for a in sys.argv[2:13]]
def raw(name):
    return np.fromfile(d + '/' + name, dtype='<f4').astype(np.float64)
x = raw('samples.bin')
L = max(len(x), minimum)
buf = np.zeros(L); buf[:len(x)] = x
E = L // hop
padded = np.pad(buf, N // 2, mode='reflect')
window, bank = raw('frontend.window.f32'), raw('frontend.filterbank.f32').reshape(M, N // 2 + 1)
frames = np.stack([padded[i * hop:i * hop + N] * window for i in range(E)])
power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
logmel = np.log10(np.maximum(1e-10, power @ bank.T))
logmel = (np.maximum(logmel.max() - 8.0, logmel) + 4.0) / 4.0
logmel.astype('<f4').tofile(d + '/features_ref.bin')

def W(name, *shape):
    return torch.from_numpy(raw(name + '.f32').reshape(shape))
feats = torch.from_numpy(raw('features.bin').reshape(-1, M))
P = (c - 1) // 8 + 1
half = D // 2
inc = -math.log(10000.0) / (half - 1)
pos = torch.zeros(P, D, dtype=torch.float64)
for p in range(P):
    for ch in range(half):
        t = math.exp(ch * inc) * p
        pos[p, ch], pos[p, half + ch] = math.sin(t), math.cos(t)
def ln(x, name):
    return F.layer_norm(x, (D,), W(name + '.weight', D), W(name + '.bias', D), 1e-5)
def lin(x, name, i, o):
    return x @ W(name + '.weight', o, i).T + W(name + '.bias', o)
def positions(r):
    s = r % c
    return (r // c) * P + ((s - 1) // 8 + 1 if s > 0 else 0)
out = []
frames_total = feats.shape[0]
for start in range(0, frames_total, wf):
    n = min(wf, frames_total - start)
    Z = (n + c - 1) // c
    inp = torch.zeros(Z, 1, M, c, dtype=torch.float64)
    for z in range(Z):
        for i in range(c):
            fr = start + z * c + i
            if fr < frames_total:
                inp[z, 0, :, i] = feats[fr]
    h = inp
    for k, cin in ((1, 1), (2, Ch), (3, Ch)):
        h = F.gelu(F.conv2d(h, W('enc.conv.%d.weight' % k, Ch, cin, 3, 3), W('enc.conv.%d.bias' % k, Ch), stride=2, padding=1))
    Fq = h.shape[2]
    h = h.permute(0, 3, 1, 2).reshape(Z, P, Ch * Fq)
    h = h @ W('enc.conv_out.weight', D, Ch * Fq).T + pos
    T = positions(start + n) - positions(start)
    h = h.reshape(Z * P, D)[:T]
    hd = D // heads
    for b in range(layers):
        p = 'enc.blk.%d.' % b
        a = ln(h, p + 'attn_norm')
        q = lin(a, p + 'attn_q', D, D).view(T, heads, hd).transpose(0, 1)
        k = lin(a, p + 'attn_k', D, D).view(T, heads, hd).transpose(0, 1)
        v = lin(a, p + 'attn_v', D, D).view(T, heads, hd).transpose(0, 1)
        att = ((q @ k.transpose(1, 2)) / math.sqrt(hd)).softmax(-1) @ v
        h = h + lin(att.transpose(0, 1).reshape(T, D), p + 'attn_out', D, D)
        h = h + lin(F.gelu(lin(ln(h, p + 'ffn_norm'), p + 'ffn_up', D, 64)), p + 'ffn_down', 64, D)
    h = ln(h, 'enc.norm')
    h = lin(F.gelu(lin(h, 'proj.1', D, D)), 'proj.2', D, H)
    out.append(h)
torch.cat(out).numpy().astype('<f4').tofile(d + '/rows_ref.bin')
)";
  // The numbers follow the order in which the script unpacks sys.argv: FFT size, hop, mel bands,
  // least samples, chunk and window frames, then width, heads, layers, channels and output width.
  // They restate the fixture's shapes by hand, as does the feed-forward width 64 inside the
  // script, so a change to those defaults must be repeated here.
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + m.dir.file("reference.py") + "' '" +
                              m.dir.path().string() + "' 64 32 16 1600 20 40 32 4 2 8 64";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<float> features_ref = read_floats(m.dir.file("features_ref.bin"));
  ASSERT_EQ(features_ref.size(), features.size());
  for (size_t i = 0; i < features.size(); ++i) ASSERT_NEAR(features[i], features_ref[i], 2e-5) << "feature " << i;
  const std::vector<float> rows_ref = read_floats(m.dir.file("rows_ref.bin"));
  const int64_t frames = static_cast<int64_t>(features.size() / 16);
  // 19680 samples at a hop of 32 are 615 frames: 30 chunks of 20 with 3 positions each, and 15
  // frames that give 2 more, so 92 rows of 64 values.
  ASSERT_EQ(rows.size(), static_cast<size_t>(encoder.positions(frames) * 64));
  ASSERT_EQ(rows_ref.size(), rows.size());
  ASSERT_EQ(portable_rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_NEAR(rows[i], rows_ref[i], 2e-3) << "row value " << i;
    ASSERT_NEAR(portable_rows[i], rows_ref[i], 2e-3) << "row value " << i << " of ggml's nodes";
  }
}

// With half-precision kernels (as released files store them) the CPU's nodes give ggml's rows up to
// the F16 roundings of ggml's columns (the CPU's columns stay F32).
TEST(Qwen3AsrEncoder, CpuNodesAgreeWithGgmlsOnHalfKernels) {
  Qwen3AsrFixture f;
  f.file_type = 1;
  Loaded m(f);
  Qwen3AsrFrontend frontend(*m.file);
  Qwen3AsrEncoder encoder(*m.file, m.backend.get());
  const std::vector<float> features = frontend.features(speechlike(19680, 7));
  auto [rows, a] = encoder.encode(features, [](int64_t) { return true; });
  encoder.set_cpu_nodes(false);
  auto [portable, b] = encoder.encode(features, [](int64_t) { return true; });
  ASSERT_TRUE(a && b);
  ASSERT_EQ(rows.size(), portable.size());
  double largest = 0;
  for (float v : portable) largest = std::max(largest, std::abs(static_cast<double>(v)));
  // The tolerance below is a share of the largest value, so this makes sure the rows are not all
  // close to zero, where agreement would say little.
  ASSERT_GT(largest, 0.1);
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_NEAR(rows[i], portable[i], 1e-2 * largest) << i;
}

// Four windows in one graph, kept apart by the mask, give the rows of one graph per window.
TEST(Qwen3AsrEncoder, MaskedGroupsAgreeWithSingleWindows) {
  Qwen3AsrFixture f;
  Loaded m(f);
  Qwen3AsrFrontend frontend(*m.file);
  Qwen3AsrEncoder encoder(*m.file, m.backend.get());
  const std::vector<float> features = frontend.features(speechlike(13600, 5));
  std::vector<int64_t> single_progress;
  // 13600 samples are 425 frames, ten windows of 40 and one of 25, hence eleven calls with one
  // window per graph.
  auto [single, a] = encoder.encode(features, [&](int64_t w) {
    single_progress.push_back(w);
    return true;
  });
  // Groups of 4, 4 and 3 windows. Progress counts the windows done so far and not the groups, so
  // it reports 4, 8 and 11.
  encoder.set_windows_per_graph(4);
  std::vector<int64_t> grouped_progress;
  auto [grouped, b] = encoder.encode(features, [&](int64_t w) {
    grouped_progress.push_back(w);
    return true;
  });
  EXPECT_EQ(single_progress, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(grouped_progress, (std::vector<int64_t>{4, 8, 11}));
  ASSERT_EQ(single.size(), grouped.size());
  for (size_t i = 0; i < single.size(); ++i) ASSERT_NEAR(single[i], grouped[i], 1e-4) << i;
  // The call with 4 returns true and the call with 8 returns false. The rows of the two groups
  // already encoded are dropped, so a stopped run cannot be taken for a short result.
  auto [none, stopped] = encoder.encode(features, [](int64_t w) { return w < 8; });
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace speech

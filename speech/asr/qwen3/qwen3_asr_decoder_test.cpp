/*
 * Runs a small random-weight model on a synthetic waveform and checks its greedy tokens against a
 * PyTorch script that the test writes out itself. Model and script share two things through a
 * temporary directory: the decoder's weights and the prompt rows the model computed. The script
 * therefore starts behind the encoder and the prompt builder, and a mismatch points at the decoder
 * or its generation loop. The script's arguments repeat the fixture's dimensions by hand and have
 * to change with them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <memory>

#include "speech/asr/qwen3/qwen3_asr_model.h"
#include "speech/core/devices.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/qwen3_asr_fixture.h"
#include "speech/testing/reference.h"

namespace speech {
namespace {

using fixtures::BackendFree;
using fixtures::GgufWriter;
using fixtures::Qwen3AsrFixture;
using fixtures::TempDir;

// The prompt rows (looked-up tokens around the encoder's rows) through a PyTorch Qwen3 decoder in
// double precision, generating greedily without a cache, give the tokens the model generates,
// scored by the embedding table or by a head of the model's own.
TEST(Qwen3AsrDecoder, GeneratesTheReferenceTokens) {
  if (!fixtures::python_has("torch")) GTEST_SKIP() << "python3-torch is not installed; run scripts/bootstrap to check the decoder";
  for (const bool own_head : {false, true}) {
    SCOPED_TRACE(own_head ? "own head" : "tied head");
    TempDir dir;
    Qwen3AsrFixture f;
    f.seed = 5;
    f.max_new_tokens = 12;
    f.own_head = own_head;
    const GgufWriter w = fixtures::qwen3_asr_writer(f);
    // Dumps the decoder tensors' raw bytes, one file per tensor name. The script reads them as
    // little-endian 32-bit floats, so the fixture has to store them in that type.
    for (const GgufWriter::Tensor& t : w.tensors()) {
      if (t.name.rfind("dec.", 0) != 0) continue;
      std::ofstream(dir.file(t.name + ".f32"), std::ios::binary)
          .write(reinterpret_cast<const char*>(t.data.data()), static_cast<std::streamsize>(t.data.size()));
    }
    const std::string path = w.write_to(dir.path(), "m.gguf");
    // Declared before the model, which works on this raw pointer, so that the model is destroyed
    // first.
    std::unique_ptr<ggml_backend, BackendFree> backend(start_device(choose_device("cpu"), 2));
    Qwen3AsrModel model(path, backend.get());

    std::vector<float> samples(8000);
    // The integer i * i % 977 stays below 977, so the sine's argument stays below 9.77 and the
    // waveform is the same on each run.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.01f * static_cast<float>(i * i % 977));
    const std::vector<float> features = model.frontend().features(samples);
    auto [audio, encoded] = model.encoder().encode(features, [](int64_t) { return true; });
    ASSERT_TRUE(encoded);
    // The decoder's hidden size is 64 here, so the flat audio vector divided by 64 is the number
    // of audio rows the prompt must make room for.
    const PromptTokens prompt = model.prompt().build(Qwen3AsrRequest{"some context", std::nullopt, ""},
                                                     static_cast<int64_t>(audio.size() / 64));
    const std::vector<float> rows = model.decoder().embed_prompt(prompt, audio);
    ASSERT_EQ(rows.size(), prompt.ids.size() * 64);
    // Prefill has to come before generate, which takes no prompt and continues from the state left
    // here.
    ASSERT_TRUE(model.decoder().prefill(rows, static_cast<int64_t>(prompt.ids.size()), [](int64_t) { return true; }));
    const GenerationResult generated = model.decoder().generate([](int64_t) { return true; }, nullptr);
    ASSERT_TRUE(generated.finished);

    std::ofstream(dir.file("rows.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * 4));
    // The script picks its scoring matrix by whether dec.output.f32 exists, so the own_head case
    // needs no argument. Each step runs the whole sequence again and appends the chosen token's
    // embedding as the next row. A stop id is recorded before the loop breaks, so the expected
    // list ends with it, and the model's list has to as well.
    std::ofstream(dir.file("reference.py")) << R"(import os, sys, numpy as np, torch
d = sys.argv[1]
H, I, layers, heads, kv, D, V, steps = [int(a) for a in sys.argv[2:10]]
eos = [int(a) for a in sys.argv[10].split(',')]
eps, theta = 1e-6, 1000000.0
def W(name, *shape):
    return torch.from_numpy(np.fromfile(d + '/' + name + '.f32', dtype='<f4').reshape(shape).astype(np.float64))
def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w
embed = W('dec.token_embd', V, H)
head = W('dec.output', V, H) if os.path.exists(d + '/dec.output.f32') else embed
x0 = torch.from_numpy(np.fromfile(d + '/rows.bin', dtype='<f4').reshape(-1, H).astype(np.float64))
def logits_of(x):
    T = x.shape[0]
    pos = torch.arange(T, dtype=torch.float64)
    inv = theta ** (-torch.arange(0, D, 2, dtype=torch.float64) / D)
    ang = pos[:, None] * inv[None, :]
    cos, sin = torch.cat([ang.cos(), ang.cos()], -1), torch.cat([ang.sin(), ang.sin()], -1)
    def rope(t):
        half = t.shape[-1] // 2
        return t * cos[:, None, :] + torch.cat([-t[..., half:], t[..., :half]], -1) * sin[:, None, :]
    causal = torch.full((T, T), float('-inf'), dtype=torch.float64).triu(1)
    for l in range(layers):
        p = 'dec.blk.%d.' % l
        xn = rms(x, W(p + 'attn_norm', H))
        q = (xn @ W(p + 'attn_q', -1, H).T).view(T, heads, D)
        k = (xn @ W(p + 'attn_k', -1, H).T).view(T, kv, D)
        v = (xn @ W(p + 'attn_v', -1, H).T).view(T, kv, D)
        q, k = rope(rms(q, W(p + 'attn_q_norm', D))), rope(rms(k, W(p + 'attn_k_norm', D)))
        k, v = k.repeat_interleave(heads // kv, dim=1), v.repeat_interleave(heads // kv, dim=1)
        s = torch.einsum('thd,shd->hts', q, k) / D ** 0.5 + causal
        x = x + torch.einsum('hts,shd->thd', s.softmax(-1), v).reshape(T, heads * D) @ W(p + 'attn_o', -1, heads * D).T
        xn = rms(x, W(p + 'ffn_norm', H))
        x = x + (torch.nn.functional.silu(xn @ W(p + 'ffn_gate', -1, H).T) * (xn @ W(p + 'ffn_up', -1, H).T)) @ W(p + 'ffn_down', -1, I).T
    return rms(x[-1], W('dec.norm', H)) @ head.T
x = x0
out = []
for _ in range(steps):
    t = int(logits_of(x).argmax())
    out.append(t)
    if t in eos:
        break
    x = torch.cat([x, embed[t][None, :]])
print(' '.join(str(t) for t in out))
)";
    // Has to equal the row count of dec.token_embd, because the script reshapes that file to V by
    // H and fails on any other size.
    const int vocab = static_cast<int>(fixtures::qwen3_asr_tokens().size()) + 4;
    const int first_added = static_cast<int>(fixtures::qwen3_asr_tokens().size()) - 7;
    // In the script's order: hidden 64, feed-forward 32, 2 layers, 4 heads, 2 key/value heads,
    // head size 16, vocabulary, 12 steps, then the stop ids joined by a comma. The 12 must match
    // max_new_tokens above.
    const std::string command = std::string(TOVAMI_PYTHON) + " '" + dir.file("reference.py") + "' '" +
                                dir.path().string() + "' 64 32 2 4 2 16 " + std::to_string(vocab) + " 12 " +
                                std::to_string(first_added + 2) + "," + std::to_string(first_added) + " > '" +
                                dir.file("tokens.txt") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(dir.file("tokens.txt"));
    std::vector<int32_t> expected;
    for (int32_t t; in >> t;) expected.push_back(t);
    EXPECT_EQ(generated.tokens, expected);
    // The picks follow the context rather than repeating one token.
    EXPECT_GE(std::set<int32_t>(expected.begin(), expected.end()).size(), 3u);
    // A list shorter than 12 means that a stop id ended the script's loop early, and then the
    // model must not report its limit.
    EXPECT_EQ(generated.reached_limit, expected.size() == 12);
  }
}

}  // namespace
}  // namespace speech

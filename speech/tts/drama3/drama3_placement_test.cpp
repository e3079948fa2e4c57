/*
 * Checks the placement arithmetic at its exact boundaries, then the name parsing, the messages and
 * a real load. Model files are written from a fixture into a temporary directory, so expected
 * sizes follow from the fixture's fields or are measured from the file itself. No GPU is needed:
 * memory sizes are passed in as numbers, and a second CPU backend plays the device.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/tts/drama3/drama3_file.h"
#include "speech/tts/drama3/drama3_placement.h"

namespace speech {
namespace {

using fixtures::Drama3Fixture;
using fixtures::TempDir;

TEST(Drama3Placement, CacheBytesAndGibText) {
  Drama3Fixture f;
  f.head_dim = 128;
  f.rotary_dim = 64;
  f.kv_heads = 2;
  f.heads = 4;
  // Five layers, of which four are full_attention, so a count of all layers would give a different
  // sum.
  f.layer_types = {"full_attention", "linear_attention", "full_attention", "full_attention", "full_attention"};
  f.ad_head_dim = 64;
  f.ad_rotary_dim = 32;
  f.ad_kv_heads = 4;
  f.ad_heads = 4;
  f.codebooks = 8;
  f.shared_blocks = 2;
  f.max_prompt_rows = 1000;
  f.max_frames = 1000;
  TempDir dir;
  const auto file = ModelFile::open(fixtures::drama3_writer(f).write_to(dir.path(), "m.gguf"), drama3_file_layout());
  // (8 * 128 * 2 * 4 + 8 * 64 * 4 * 9) * 2000 = 26624 * 2000 = 53248000, and the allowance of
  // 1610612736 makes 1663860736. That is just under 1.55 GiB, so the text still rounds down to
  // 1.5.
  EXPECT_EQ(drama3_cache_bytes(*file), uint64_t{1663860736});
  EXPECT_EQ(gib_text(drama3_cache_bytes(*file)), "1.5 GiB");
  // Gated DeltaNet layers add nothing: only the audio decoder's rows and the allowance.
  f.layer_types = {"linear_attention"};
  const auto linear = ModelFile::open(fixtures::drama3_writer(f).write_to(dir.path(), "l.gguf"), drama3_file_layout());
  EXPECT_EQ(drama3_cache_bytes(*linear), uint64_t{8 * 64 * 4 * 9} * 2000 + 1610612736);

  // The pair 53687091 and 53687092 straddles 0.05 GiB, where rounding turns from 0.0 to 0.1. The
  // largest uint64_t would overflow if multiplied by 10 directly; split, its low 30 bits round up
  // to 10 tenths and carry into the whole part.
  const struct {
    uint64_t bytes;
    const char* text;
  } texts[] = {{0, "0.0 GiB"},
               {53687091, "0.0 GiB"},
               {53687092, "0.1 GiB"},
               {1610612736, "1.5 GiB"},
               {uint64_t{1} << 30, "1.0 GiB"},
               {uint64_t{10} << 30, "10.0 GiB"},
               {std::numeric_limits<uint64_t>::max(), "17179869184.0 GiB"}};
  for (const auto& c : texts) EXPECT_EQ(gib_text(c.bytes), c.text) << c.bytes;
}

// The false cases each miss one condition: "_shexp" is not the suffix "_exps", and "ad.layer.0."
// lacks the "blk." prefix.
TEST(Drama3Placement, ExpertNamesAndLayers) {
  EXPECT_TRUE(is_expert_tensor("blk.3.ffn_up_exps"));
  EXPECT_FALSE(is_expert_tensor("blk.3.ffn_up_shexp"));
  EXPECT_FALSE(is_expert_tensor("blk.3.ffn_gate_inp"));
  EXPECT_FALSE(is_expert_tensor("ad.layer.0.ffn_up"));
  EXPECT_EQ(tensor_layer("blk.12.attn_q"), 12);
  EXPECT_EQ(tensor_layer("token_embd"), -1);
  EXPECT_EQ(tensor_layer("blk12.attn_q"), -1);
  EXPECT_EQ(tensor_layer("blk.7"), -1);
  EXPECT_EQ(tensor_layer("blk.-1.attn_q"), -1);
  // Exceeds int32_t, so the parse reports an error instead of a truncated layer.
  EXPECT_EQ(tensor_layer("blk.99999999999.attn_q"), -1);
  EXPECT_TRUE(drama3_layer_expert_filter(1)("blk.1.ffn_down_exps"));
  EXPECT_FALSE(drama3_layer_expert_filter(1)("blk.10.ffn_down_exps"));
  EXPECT_FALSE(drama3_non_expert_filter()("blk.0.ffn_gate_exps"));
  EXPECT_TRUE(drama3_non_expert_filter()("codec.dec.out_conv.bias"));
}

TEST(Drama3Placement, WalkFromLayerZero) {
  Drama3Fixture f;
  f.layer_types = {"linear_attention", "full_attention", "linear_attention"};
  TempDir dir;
  const auto file = ModelFile::open(fixtures::drama3_writer(f).write_to(dir.path(), "m.gguf"), drama3_file_layout());
  // The thresholds are measured with the same functions the walk uses, so the test pins the walk's
  // boundaries and not the fixture's tensor sizes.
  const uint64_t need = file->tensor_bytes(drama3_non_expert_filter()) + drama3_cache_bytes(*file);
  const uint64_t e = file->tensor_bytes(drama3_layer_expert_filter(0));
  // With e at zero, need + e - 1 would fall below need and the table would make no sense, so the
  // test stops here.
  ASSERT_GT(e, 0u);
  EXPECT_EQ(file->tensor_bytes(drama3_layer_expert_filter(2)), e);
  // One byte short of a layer's experts keeps that layer off the device, and an exact fit lets it
  // on. A surplus of 2e + 1 still gives two layers, and unlimited memory stops at the model's
  // three.
  const struct {
    uint64_t free;
    int layers;
  } walk[] = {{need, 0}, {need + e - 1, 0}, {need + e, 1}, {need + 2 * e + 1, 2}, {need + 3 * e, 3},
              {std::numeric_limits<uint64_t>::max(), 3}};
  for (const auto& c : walk) EXPECT_EQ(check_drama3_device_memory(*file, c.free, "GPU0"), c.layers) << c.free;
  try {
    // One byte below the smallest accepted size. The table's first row shows that need itself is
    // taken, with no experts on the device.
    check_drama3_device_memory(*file, need - 1, "GPU0");
    FAIL() << "a device without room for the model was taken";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::out_of_memory);
    // Running out of memory is not tied to one argument, so the error names no parameter.
    EXPECT_EQ(error.parameter(), "");
    EXPECT_EQ(error.message(), "GPU0 has " + gib_text(need - 1) + " free, and Drama 3 needs " + gib_text(need) +
                                   " there beside its experts; load it on the CPU or on a GPU with more memory free");
  }
}

TEST(Drama3Placement, BackendsWarningAndExpertsOnCpu) {
  // Aggregate order is layers, then device_layers: 48 in all and 10 on the device leave 38 for the
  // CPU.
  const ExpertPlacement split{48, 10};
  EXPECT_EQ(drama3_placement_warning(split, "CUDA0"),
            "Drama 3 computes the experts of 38 of its 48 layers on the CPU, since CUDA0 holds those of 10 beside the "
            "rest of the model; a GPU with more memory free speaks faster\n");
  try {
    check_experts_on_cpu(split, false);
    FAIL() << "experts_on_cpu false was taken with a split";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::out_of_range);
    EXPECT_EQ(error.parameter(), "experts_on_cpu");
    EXPECT_EQ(error.message(),
              "the GPU holds the experts of 10 of the model's 48 layers and the CPU computes the rest, which "
              "experts_on_cpu false refuses; free the GPU's memory or load the model on a GPU with more");
  }
  EXPECT_NO_THROW(check_experts_on_cpu(split, true));
  // With nothing split off there is no CPU work to refuse, so false is accepted.
  EXPECT_NO_THROW(check_experts_on_cpu(ExpertPlacement{48, 48}, false));

  // A second CPU backend stands in for the device; the experts of layers 1 on go to the CPU.
  Drama3ExpertBackend device(1);
  // Both backends are declared before the files loaded below. Locals are destroyed in reverse
  // order, so the tensors' buffers go before the backends they were placed on.
  Drama3ExpertBackend experts(2);
  const TensorPlacement place = drama3_tensor_placement(ExpertPlacement{3, 1}, device.backend(), experts.backend());
  EXPECT_EQ(place("blk.0.ffn_up_exps"), device.backend());
  EXPECT_EQ(place("blk.1.ffn_up_exps"), experts.backend());
  EXPECT_EQ(place("blk.2.ffn_down_exps"), experts.backend());
  // Layer 2 lies past the device's single layer, yet this tensor stays, because only names ending
  // in "_exps" move.
  EXPECT_EQ(place("blk.2.ffn_up_shexp"), device.backend());
  EXPECT_EQ(place("token_embd"), device.backend());
  // A null expert backend sends every tensor to the device.
  const TensorPlacement whole = drama3_tensor_placement(ExpertPlacement{3, 3}, device.backend(), nullptr);
  EXPECT_EQ(whole("blk.2.ffn_down_exps"), device.backend());

  // On a CPU device every layer keeps its experts, whatever its memory.
  Drama3Fixture f;
  TempDir dir;
  const auto file = ModelFile::open(fixtures::drama3_writer(f).write_to(dir.path(), "m.gguf"), drama3_file_layout());
  // Two layers is what the fixture has by default; both counts must equal it because a CPU device
  // skips the memory walk.
  const ExpertPlacement cpu = place_drama3_experts(*file, device.backend());
  EXPECT_EQ(cpu.layers, 2);
  EXPECT_EQ(cpu.device_layers, 2);
  EXPECT_FALSE(cpu.split());

  // Loading with the placement puts the experts where it says.
  const auto loaded = ModelFile::load_placed(fixtures::drama3_writer(f).write_to(dir.path(), "p.gguf"),
                                             drama3_file_layout(),
                                             drama3_tensor_placement(ExpertPlacement{2, 1}, device.backend(),
                                                                     experts.backend()));
  // Buffers are compared by identity. With one device layer, the experts of layer 1 must share a
  // buffer apart from the one that holds layer 0's experts and the token embedding.
  ggml_backend_buffer_t on_cpu = loaded->tensor("blk.1.ffn_gate_exps")->buffer;
  ggml_backend_buffer_t on_device = loaded->tensor("blk.0.ffn_gate_exps")->buffer;
  EXPECT_NE(on_cpu, on_device);
  EXPECT_EQ(loaded->tensor("blk.1.ffn_up_exps")->buffer, on_cpu);
  EXPECT_EQ(loaded->tensor("token_embd")->buffer, on_device);
}

}  // namespace
}  // namespace speech

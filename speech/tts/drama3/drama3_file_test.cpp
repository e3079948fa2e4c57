/*
 * Tests the layout by writing small model files, changing one thing in a valid fixture and
 * comparing the refusal word for word, with an empty message meaning the file is accepted. The
 * rule and key tests also pin the order of the checks, since the first fault found is the one
 * reported. The remaining tests look at the tensor list itself, its names, positions, shapes and
 * storages, and at the types a written file ends up with. Files that are opened directly live in a
 * temporary directory, which has to outlast the open file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/refusal.h"
#include "speech/tts/drama3/drama3_file.h"

namespace speech {
namespace {

using fixtures::Drama3Fixture;
using fixtures::GgufWriter;
using fixtures::TempDir;

// Spelled out again here, so a changed prefix in the layout code makes these tests fail.
const std::string t = "drama3.text.";
const std::string a = "drama3.audio_decoder.";

// The refusal's message with the file's path written as "M" and the advice taken off its end.
std::string refusal(const GgufWriter& w) { return fixtures::layout_refusal(w, drama3_file_layout(), "M"); }

// A change made through the function acts on the fixture before the file is written, so dependent
// tensors and keys follow it and the file stays consistent. A set() on the returned writer changes
// one key and leaves the rest as it was. Accepted variants mostly use the first way and broken
// ones the second.
GgufWriter base(const std::function<void(Drama3Fixture&)>& change = {}) {
  Drama3Fixture f;
  // A default-constructed function tests false, so base() alone gives the plain fixture.
  if (change) change(f);
  return fixtures::drama3_writer(f);
}

// Consecutive ids: ids_from(5, 3) gives 5, 6, 7.
std::vector<int32_t> ids_from(uint32_t first, uint32_t count) {
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < count; ++i) ids.push_back(static_cast<int32_t>(first + i));
  return ids;
}

// Walks through the layout's rules roughly in the order they are checked, with values on both
// sides of a limit where that matters.
TEST(Drama3File, RulesInOrder) {
  const uint32_t end = fixtures::drama3_end_id();
  const uint32_t start = fixtures::drama3_semantic_start();
  // The fixture has 16 codes, so the semantic ids run from start to start + 15 and are the last
  // ids of the vocabulary.
  const uint32_t last = start + 15;
  const uint32_t vocabulary = last + 1;
  std::vector<std::string> full_tokens = fixtures::drama3_tokens();
  // Pads the fixture's tokens to exactly one per id, the largest number accepted; too_many goes
  // one past it.
  full_tokens.resize(vocabulary, "x");
  std::vector<std::string> too_many = full_tokens;
  too_many.push_back("y");
  std::vector<std::string> with_empty = fixtures::drama3_tokens();
  // Blanks a text without shortening the list, so id 260 stays in range and can fail only for
  // being empty.
  with_empty[260] = "";
  const std::string m = "M: ";
  // The name only labels a failure. An empty message expects the file to be accepted.
  struct Case {
    const char* name;
    GgufWriter file;
    std::string message;
  };
  // Values are picked to isolate a rule where they can. Heads are 8 wide, so a rotary of 10 is
  // even but too wide, while 3 fits but is odd. A vocabulary of last leaves out just the last
  // semantic id. An end id of last + 1 is accepted when the output list is changed with it. Pad
  // among the semantic ids passes because no rule ties the pad id to them.
  const std::vector<Case> cases = {
      {"the fixture", base(), ""},
      {"a rigged head", base([](auto& f) { f.end = fixtures::Drama3End::first; }), ""},
      {"a wrong task", base().set("speech.task", "recognition"),
       "M says its speech.task is recognition, where its family does synthesis"},
      {"one layer kind too many",
       base().set_array(t + "layer_types", std::vector<std::string>{"linear_attention", "full_attention",
                                                                    "full_attention"}),
       m + "drama3.text.layer_types does not name a kind for each of the text model's layers"},
      {"one layer kind too few", base().set_array(t + "layer_types", std::vector<std::string>{"full_attention"}),
       m + "drama3.text.layer_types does not name a kind for each of the text model's layers"},
      {"a capital kind, found at its layer",
       base().set_array(t + "layer_types", std::vector<std::string>{"linear_attention", "Full_attention"}),
       m + "drama3.text.layer_types names Full_attention, which is neither full_attention nor linear_attention"},
      {"uneven key/value heads", base().set(t + "num_key_value_heads", uint32_t{3}),
       m + "the text model's attention heads do not share its key/value heads evenly"},
      {"rotary the whole head", base([](auto& f) { f.rotary_dim = 8; }), ""},
      {"rotary wider than a head", base().set(t + "rotary_dim", uint32_t{10}),
       m + "drama3.text.rotary_dim is odd or wider than a head"},
      {"odd rotary", base().set(t + "rotary_dim", uint32_t{3}), m + "drama3.text.rotary_dim is odd or wider than a head"},
      {"uneven value heads", base().set(t + "linear_num_value_heads", uint32_t{3}),
       m + "the Gated DeltaNet's value heads do not share its key heads evenly"},
      {"key and value widths apart", base().set(t + "linear_key_head_dim", uint32_t{4}),
       m + "the Gated DeltaNet's key and value heads differ in width, which ggml_gated_delta_net() does not take"},
      {"value heads equal to key heads", base([](auto& f) { f.value_heads = 2; }), ""},
      {"more chosen than experts", base().set(t + "num_experts_per_tok", uint32_t{5}),
       m + "drama3.text.num_experts_per_tok is more than the experts"},
      {"every expert chosen", base([](auto& f) { f.experts_per_token = 4; }), ""},
      {"uneven audio key/value heads", base().set(a + "n_local_heads", uint32_t{3}),
       m + "the audio decoder's attention heads do not share its key/value heads evenly"},
      {"one codebook", base().set(a + "num_codebooks", uint32_t{1}),
       m + "drama3.audio_decoder.num_codebooks is 1, where the audio decoder draws the codes after a frame's first"},
      {"no backbone codebook", base().set(a + "vq_backbone_codebooks", uint32_t{0}), ""},
      {"backbone codebooks at num_codebooks", base().set(a + "vq_backbone_codebooks", uint32_t{3}),
       m + "drama3.audio_decoder.vq_backbone_codebooks is not below num_codebooks"},
      {"audio rotary the whole head", base([](auto& f) { f.ad_rotary_dim = 8; }), ""},
      {"audio rotary one above", base().set(a + "rotary_dim", uint32_t{9}),
       m + "drama3.audio_decoder.rotary_dim is odd or wider than a head"},
      {"audio width apart", base().set(a + "dim", uint32_t{32}),
       m + "the audio decoder's width is not the text model's, whose hidden state it takes"},
      {"end id at the first semantic id", base().set("drama3.eos_token_id", start),
       m + "the semantic ids are not drama3.audio_decoder.vocab_size ids of the vocabulary apart from the end id"},
      {"end id at the last semantic id", base().set("drama3.eos_token_id", last),
       m + "the semantic ids are not drama3.audio_decoder.vocab_size ids of the vocabulary apart from the end id"},
      {"end id above the semantic ids, listed last",
       base().set("drama3.eos_token_id", last + 1).set_array("drama3.output.token_ids", ids_from(start, 17)), ""},
      {"end id above the semantic ids, listed first",
       base().set("drama3.eos_token_id", last + 1)
           .set_array("drama3.output.token_ids",
                      [&] {
                        // Holds the right 17 ids, but the end id is above the semantic ones and
                        // belongs last. The count matches, so only the comparison of order can
                        // refuse it.
                        std::vector<int32_t> ids = {static_cast<int32_t>(last + 1)};
                        for (int32_t id : ids_from(start, 16)) ids.push_back(id);
                        return ids;
                      }()),
       m + "drama3.output.token_ids is not the end id and the semantic ids in order"},
      {"semantic end at the vocabulary", base().set(t + "vocab_size", last),
       m + "the semantic ids are not drama3.audio_decoder.vocab_size ids of the vocabulary apart from the end id"},
      {"one semantic id short", base().set("drama3.semantic_end_token_id", last - 1),
       m + "the semantic ids are not drama3.audio_decoder.vocab_size ids of the vocabulary apart from the end id"},
      {"semantic ids reversed", base().set("drama3.semantic_start_token_id", last).set("drama3.semantic_end_token_id", start),
       m + "the semantic ids are not drama3.audio_decoder.vocab_size ids of the vocabulary apart from the end id"},
      {"pad among the semantic ids", base().set("drama3.pad_token_id", start), ""},
      {"output ids without the end id", base().set_array("drama3.output.token_ids", ids_from(start, 16)),
       m + "drama3.output.token_ids is not the end id and the semantic ids in order"},
      {"end id listed after the semantic ids below them",
       base().set_array("drama3.output.token_ids",
                        [&] {
                          // The opposite case: the fixture's end id lies below the semantic ids,
                          // so it belongs first and is wrong at the back.
                          std::vector<int32_t> ids = ids_from(start, 16);
                          ids.push_back(static_cast<int32_t>(end));
                          return ids;
                        }()),
       m + "drama3.output.token_ids is not the end id and the semantic ids in order"},
      {"default frames at the limit", base([](auto& f) { f.default_frames = f.max_frames; }), ""},
      {"default frames past the limit", base([](auto& f) { f.default_frames = f.max_frames + 1; }),
       m + "drama3.generation.default_frames is more than max_frames"},
      {"another template", base().set("drama3.prompt.template", "reference-bracket-v2"),
       m + "drama3.prompt.template names a prompt this release does not write"},
      {"a token for every id", base().set_array("drama3.tokenizer.tokens", full_tokens), ""},
      {"a token more than ids", base().set_array("drama3.tokenizer.tokens", too_many),
       m + "drama3.tokenizer.tokens has more tokens than the text model's vocabulary"},
      {"an added id of -1", base().set_array("drama3.tokenizer.added_ids", std::vector<int32_t>{-1}),
       m + "drama3.tokenizer.added_ids holds an id that is not one of the tokens"},
      {"an added id past the tokens",
       base().set_array("drama3.tokenizer.added_ids",
                        std::vector<int32_t>{static_cast<int32_t>(fixtures::drama3_tokens().size())}),
       m + "drama3.tokenizer.added_ids holds an id that is not one of the tokens"},
      {"an added id of an empty token",
       base().set_array("drama3.tokenizer.tokens", with_empty).set_array("drama3.tokenizer.added_ids",
                                                                       std::vector<int32_t>{260}),
       m + "drama3.tokenizer.added_ids holds an id that is not one of the tokens"},
      {"an unknown split pattern", base().set("drama3.tokenizer.pre_tokenizer", "\\s+"),
       m + "drama3.tokenizer.pre_tokenizer is a pattern this release does not split by"},
      {"one layer kind only: attention", base([](auto& f) { f.layer_types = {"full_attention", "full_attention"}; }),
       ""},
      {"one layer kind only: Gated DeltaNet",
       base([](auto& f) { f.layer_types = {"linear_attention", "linear_attention", "linear_attention"}; }), ""},
      {"one shared block and one codebook block", base([](auto& f) { f.codebooks = 2; f.shared_blocks = 1; }), ""},
      {"the codec's hop apart", base().set("drama3.codec.hop_length", uint32_t{40}),
       m + "drama3.codec.encoder_rates and downsample_factors do not multiply to drama3.codec.hop_length"},
      {"codebooks apart from the codec's", base().set("drama3.codec.residual_codebooks", uint32_t{3}),
       m + "drama3.audio_decoder.num_codebooks is not drama3.codec.residual_codebooks + 1, the codes of a frame the "
           "codec reads"},
      {"codes apart from the semantic codebook", base().set("drama3.codec.semantic_codebook_size", uint32_t{17}),
       m + "drama3.audio_decoder.vocab_size differs from the codec's codebook sizes, whose codes it draws"},
      {"codes apart from the residual codebooks", base().set("drama3.codec.codebook_size", uint32_t{15}),
       m + "drama3.audio_decoder.vocab_size differs from the codec's codebook sizes, whose codes it draws"},
  };
  // EXPECT_EQ lets the remaining cases run after a failure, and the name tells which one it was.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.file), c.message) << c.name;
}

// Key faults are found in the order of the key table: the first missing key is named.
TEST(Drama3File, KeysReadInOrder) {
  const std::string advice = drama3_file_layout().advice;
  // A selection of the keys in the order the layout reads them, with entries from each section up
  // to the codec's last ones. A key moved in the layout code has to move here as well.
  const std::vector<std::string> order = {
      t + "hidden_size", t + "layer_types", t + "rope_theta", a + "dim", a + "vq_backbone_codebooks",
      a + "rope_base", "drama3.eos_token_id", "drama3.pad_token_id", "drama3.output.token_ids",
      "drama3.sampling.top_k", "drama3.repeat.top_p", "drama3.generation.max_frames",
      "drama3.generation.speakers", "drama3.prompt.template", "drama3.prompt.assistant", "drama3.prompt.reserved",
      "drama3.tokenizer.tokens", "drama3.tokenizer.pre_tokenizer", "drama3.codec.encoder_dim",
      "drama3.codec.quantizer_transformer.norm_eps"};
  for (size_t i = 0; i < order.size(); ++i) {
    GgufWriter w = base();
    // Removes the key under test and every later one in the list, so the message can name order[i]
    // only if it is read before all the others. Removing a single key would show that it is
    // required but not when it is read. The last round removes just the final key.
    for (size_t j = i; j < order.size(); ++j) w.remove_key(order[j]);
    EXPECT_EQ(refusal(w), "M has no key " + order[i] + ", which layout 1 of drama3 requires") << order[i];
  }
  // A key of another type is refused when it is read.
  GgufWriter w = base().retype_key(t + "num_experts", GGUF_TYPE_INT32);
  // The message gives both the type found and the type required, so a retyped key is not mistaken
  // for a missing one.
  EXPECT_EQ(refusal(w), "the key drama3.text.num_experts of M has the type i32, where layout 1 of drama3 gives it "
                        "the type u32");
  // rfind() with position 0 matches only at the start, so this pins the opening of the message and
  // leaves the rest free. A count of zero layers is refused as the key is read, before layer_types
  // is compared with it.
  EXPECT_EQ(refusal(base().set(t + "num_hidden_layers", uint32_t{0})).rfind("the key drama3.text.num_hidden_layers of M is 0", 0),
            0u);
}

// Covers both directions: a tensor that the keys call for and the file lacks, and one that the
// file holds and no key calls for.
TEST(Drama3File, TensorsByLayerKind) {
  // Every layer holds its experts; a tensor its kind does not call for is refused.
  EXPECT_EQ(refusal(base().drop_tensor("blk.1.ffn_gate_exps")),
            "M does not hold the tensors that layout 1 of drama3 calls for: it lacks blk.1.ffn_gate_exps");
  GgufWriter extra = base([](auto& f) { f.layer_types = {"full_attention", "full_attention"}; });
  // Four values fit the fixture's four value heads, so this would suit a linear attention layer.
  // It is refused because both layers here are full attention.
  extra.add_f32("blk.0.ssm_a_log", {4}, {0, 0, 0, 0});
  EXPECT_EQ(refusal(extra), "M does not hold the tensors that layout 1 of drama3 calls for: its keys call for no "
                            "blk.0.ssm_a_log");
  // Missing tensors are collected and named together, in list order: the layers come before the
  // heads.
  EXPECT_EQ(refusal(base().drop_tensor("ad.layer.1.ffn_down").drop_tensor("ad.head.1")),
            "M does not hold the tensors that layout 1 of drama3 calls for: it lacks ad.layer.1.ffn_down, "
            "ad.head.1");
  // The 17 tensors of each audio-decoder block, and the list's order.
  TempDir dir;
  const std::string path = base().write_to(dir.path(), "m.gguf");
  // Opening runs the layout's checks once; the direct call afterwards returns the list for
  // inspection.
  const auto file = ModelFile::open(path, drama3_file_layout());
  const std::vector<TensorSpec> list = drama3_layout(*file);
  std::vector<std::string> names;
  for (const TensorSpec& s : list) names.push_back(s.name);
  ASSERT_GE(names.size(), 3u);
  // Positions 0 to 2 are the tensors outside the layers. Layer 0 is linear attention and fills 3
  // to 21 with its 19 tensors; layer 1 is full attention and fills 22 to 38 with 17. Adding a
  // tensor to either kind shifts every index after it.
  EXPECT_EQ(names[0], "token_embd");
  EXPECT_EQ(names[1], "output");
  EXPECT_EQ(names[2], "output_norm");
  EXPECT_EQ(names[3], "blk.0.attn_norm");
  EXPECT_EQ(names[4], "blk.0.post_attn_norm");
  EXPECT_EQ(names[5], "blk.0.ssm_in_qkv");
  EXPECT_EQ(names[13], "blk.0.ssm_out");
  EXPECT_EQ(names[14], "blk.0.ffn_gate_inp");
  EXPECT_EQ(names[21], "blk.0.ffn_gate_inp_shexp");
  EXPECT_EQ(names[24], "blk.1.attn_q");
  EXPECT_EQ(names[30], "blk.1.attn_k_norm");
  EXPECT_EQ(names[38], "blk.1.ffn_gate_inp_shexp");
  // After the shared embedding come one shared block at 40 to 56, two codebook layers at 57 to 90
  // and their two heads at 91 and 92. The codec's tensors start right behind them.
  EXPECT_EQ(names[39], "ad.codebook_embd");
  EXPECT_EQ(names[40], "ad.shared.0.embd");
  EXPECT_EQ(names[56], "ad.shared.0.ffn_down");
  EXPECT_EQ(names[57], "ad.layer.0.embd");
  EXPECT_EQ(names[90], "ad.layer.1.ffn_down");
  EXPECT_EQ(names[91], "ad.head.0");
  EXPECT_EQ(names[92], "ad.head.1");
  EXPECT_EQ(names[93], "codec.enc.in_conv.weight");
  // The fixture's hidden width is 16 and its vocabulary ends with the 16 semantic ids. Shapes
  // always have four dimensions, the unused ones set to 1.
  EXPECT_EQ(list[0].shape, (Shape{16, static_cast<int64_t>(fixtures::drama3_semantic_start()) + 16, 1, 1}));
  // One row for the end id and 16 for the semantic ids.
  EXPECT_EQ(list[1].shape, (Shape{16, 17, 1, 1}));
  // Queries and keys take 8 * 2 = 16 channels each and values 8 * 4 = 32, which makes 64.
  EXPECT_EQ(list[5].shape, (Shape{16, 2 * 8 * 2 + 8 * 4, 1, 1}));
  // The convolution: a kernel of 4 for each of those 64 channels.
  EXPECT_EQ(list[9].shape, (Shape{4, 64, 1, 1}));
  // The experts' down matrix, from a width of 8 back to 16, for 4 experts.
  EXPECT_EQ(list[17].shape, (Shape{8, 16, 4, 1}));
  // This is eh_proj, whose rows are twice the model's width: 2 * 16 = 32.
  EXPECT_EQ(list[43].shape, (Shape{32, 16, 1, 1}));
  // Three codebooks leave two after the first, and 2 * 16 codes make 32 rows.
  EXPECT_EQ(list[39].shape, (Shape{16, 32, 1, 1}));
  // Compares addresses, which works because each storage function returns the same object on every
  // call.
  EXPECT_EQ(list[0].storage, &drama3_weight_storage());
  EXPECT_EQ(list[2].storage, &drama3_f32_storage());
  EXPECT_EQ(list[9].storage, &drama3_f32_storage());
}

TEST(Drama3File, StorageRecords) {
  // Quantized files: matrices whose rows fit the blocks take the type, others fall back.
  for (uint32_t file_type : {1u, 7u}) {
    EXPECT_EQ(refusal(base([&](auto& f) { f.file_type = file_type; f.hidden = 32; })), "") << file_type;
  }
  TempDir dir;
  // A hidden width of 256 fills one K-quant block per row, so matrices with rows of that length
  // can be quantized.
  const std::string path = base([](auto& f) { f.file_type = 14; f.hidden = 256; }).write_to(dir.path(), "q.gguf");
  const auto file = ModelFile::open(path, drama3_file_layout());
  // Rows of the up matrix are as long as the hidden width and take the quantized type. Those of
  // the down matrix are as long as the expert width, which does not fill a block here, so it falls
  // back to F16.
  EXPECT_EQ(file->tensor_type("blk.0.ffn_up_exps"), GGML_TYPE_Q4_K);
  EXPECT_EQ(file->tensor_type("blk.0.ffn_down_exps"), GGML_TYPE_F16);
  // Its rows would fill a block too, but its storage is F32 in every file.
  EXPECT_EQ(file->tensor_type("blk.0.ffn_gate_inp"), GGML_TYPE_F32);
  // The codec's matrices follow neither path: they are F16 in a quantized file.
  EXPECT_EQ(file->tensor_type("codec.dec.in_conv.weight"), GGML_TYPE_F16);
  // A norm is F32 only; a weight may take any of the six types.
  GgufWriter norm = base();
  // Dropped and added again with the right name and shape, so the type is all that can be refused.
  norm.drop_tensor("output_norm").add_f16("output_norm", {16}, std::vector<float>(16, 1.0f));
  EXPECT_EQ(refusal(norm), "the tensor output_norm of M has the type F16, where layout 1 of drama3 stores it in F32");
  GgufWriter weight = base();
  // The counterpart in a weight matrix: F16 is accepted for this one tensor while the rest of the
  // file stays as the fixture writes it.
  weight.drop_tensor("ad.head.0").add_f16("ad.head.0", {16, 16}, std::vector<float>(256, 0.5f));
  EXPECT_EQ(refusal(weight), "");
  EXPECT_EQ(drama3_weight_storage().release_of("x", GGML_TYPE_Q4_K), "0.8.8");
  EXPECT_EQ(drama3_f32_storage().release_of("x", GGML_TYPE_F32), "0.7.0");
  // With the same file type, a Q4_K request gives F16 and an F32 request stays F32.
  EXPECT_EQ(drama3_f16_storage().choose_type("x", 7, GGML_TYPE_Q4_K), GGML_TYPE_F16);
  EXPECT_EQ(drama3_f16_storage().choose_type("x", 7, GGML_TYPE_F32), GGML_TYPE_F32);
}

// The middle text is empty, so id 1 is in range and still invalid, while ids 0 and 2 around it
// pass.
TEST(Drama3File, AllTokensValid) {
  const std::vector<std::string> texts = {"a", "", "c"};
  // No ids means nothing to refuse, so a tokenizer without added ids is valid.
  EXPECT_TRUE(all_tokens_valid(std::vector<int32_t>{}, texts));
  EXPECT_TRUE(all_tokens_valid(std::vector<int32_t>{0, 2}, texts));
  EXPECT_FALSE(all_tokens_valid(std::vector<int32_t>{1}, texts));
  EXPECT_FALSE(all_tokens_valid(std::vector<int32_t>{-1}, texts));
  // Equal to the number of texts, so it is the first id past the end.
  EXPECT_FALSE(all_tokens_valid(std::vector<int32_t>{3}, texts));
}

}  // namespace
}  // namespace speech

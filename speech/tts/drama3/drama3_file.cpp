/*
 * Reads a model file's keys in a fixed order, refuses the file at the first one that is missing or
 * breaks a rule, and builds from the accepted values the name, shape and storage of each tensor.
 * drama3_file_layout() passes drama3_layout on as a function, to be run on a file. The order of
 * the reads is behaviour, since it decides which fault gets reported. Values that shape no tensor
 * are read all the same, so their absence shows here and not at first use. The codec appends its
 * own tensors near the end, and only then are its code counts compared with the audio decoder's.
 */
#include "speech/tts/drama3/drama3_file.h"

#include <algorithm>

#include "speech/core/bpe_tokenizer.h"
#include "speech/core/engine.h"
#include "speech/core/error.h"
#include "speech/tts/drama3/drama3_codec_file.h"

namespace speech {
namespace {

const std::string t = "drama3.text.";
const std::string a = "drama3.audio_decoder.";

}  // namespace

// Built on the first call and kept until the program ends. Tensor specs hold the address of their
// storage, so each call has to return the same object.
const Storage& drama3_f32_storage() {
  static const Storage storage = storage_releases_f32();
  return storage;
}

const Storage& drama3_weight_storage() {
  // Pairs each accepted type with the release that release_of() reports for it.
  static const Storage storage = storage_release_map({{GGML_TYPE_F32, "0.8.8"}, {GGML_TYPE_F16, "0.8.8"},
                                                      {GGML_TYPE_Q8_0, "0.8.8"}, {GGML_TYPE_Q6_K, "0.8.8"},
                                                      {GGML_TYPE_Q5_K, "0.8.8"}, {GGML_TYPE_Q4_K, "0.8.8"}});
  return storage;
}

const Storage& drama3_f16_storage() {
  static const Storage storage = storage_releases_flagged();
  return storage;
}

// The range tests come first, so a text is looked up only for an id that has one. An empty list
// passes.
bool all_tokens_valid(std::span<const int32_t> ids, const std::vector<std::string>& texts) {
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= texts.size() || texts[static_cast<size_t>(id)].empty()) return false;
  }
  return true;
}

std::vector<TensorSpec> drama3_layout(const ModelFile& file) {
  // Comes before the family's keys, so a file for another task is refused for its task and not for
  // some drama3 key.
  check_speech_keys(file, "synthesis", "checked");

  // The text model.
  const int64_t hidden = file.get_size(t + "hidden_size");
  const int64_t vocabulary = file.get_size(t + "vocab_size");
  const int layers = file.get_count(t + "num_hidden_layers");
  const std::vector<std::string> kinds = file.get_string_array(t + "layer_types");
  // The layer loop below indexes kinds by layer and relies on this count.
  require_in_file(kinds.size() == static_cast<size_t>(layers), file,
                  "drama3.text.layer_types does not name a kind for each of the text model's layers");
  const int64_t heads = file.get_size(t + "num_attention_heads");
  const int64_t kv_heads = file.get_size(t + "num_key_value_heads");
  const int64_t head_dim = file.get_size(t + "head_dim");
  // Each key/value head serves heads / kv_heads query heads: 4 over 2 gives two each, while 4 over
  // 3 is refused.
  require_in_file(heads % kv_heads == 0, file,
                  "the text model's attention heads do not share its key/value heads evenly");
  const int64_t rotary = file.get_size(t + "rotary_dim");
  // Rotation turns channels in pairs, hence the even number. It may cover part of a head or all of
  // it.
  require_in_file(rotary <= head_dim && rotary % 2 == 0, file, "drama3.text.rotary_dim is odd or wider than a head");
  const int64_t key_heads = file.get_size(t + "linear_num_key_heads");
  const int64_t value_heads = file.get_size(t + "linear_num_value_heads");
  const int64_t key_dim = file.get_size(t + "linear_key_head_dim");
  const int64_t value_dim = file.get_size(t + "linear_value_head_dim");
  require_in_file(value_heads % key_heads == 0, file,
                  "the Gated DeltaNet's value heads do not share its key heads evenly");
  require_in_file(key_dim == value_dim, file,
                  "the Gated DeltaNet's key and value heads differ in width, which ggml_gated_delta_net() does not "
                  "take");
  const int64_t kernel = file.get_size(t + "linear_conv_kernel_dim");
  const int64_t experts = file.get_size(t + "num_experts");
  const int64_t chosen = file.get_size(t + "num_experts_per_tok");
  require_in_file(chosen <= experts, file, "drama3.text.num_experts_per_tok is more than the experts");
  const int64_t expert_width = file.get_size(t + "moe_intermediate_size");
  const int64_t shared_width = file.get_size(t + "shared_expert_intermediate_size");
  // Read for the check alone: a missing key or one of another type is refused here, and the value
  // is dropped.
  file.get_size(t + "max_position_embeddings");
  file.get_bool(t + "norm_topk_prob");
  file.get_f32(t + "rms_norm_eps");
  file.get_f32(t + "rope_theta");

  // The audio decoder.
  const int64_t dim = file.get_size(a + "dim");
  const int64_t ad_heads = file.get_size(a + "n_head");
  const int64_t ad_kv_heads = file.get_size(a + "n_local_heads");
  const int64_t ad_head_dim = file.get_size(a + "head_dim");
  require_in_file(ad_heads % ad_kv_heads == 0, file,
                  "the audio decoder's attention heads do not share its key/value heads evenly");
  const int64_t ad_inner = file.get_size(a + "intermediate_size");
  const int64_t codes = file.get_size(a + "vocab_size");
  const int codebooks = file.get_count(a + "num_codebooks");
  const int shared_blocks = file.get_count(a + "shared_enrichment_layers");
  // The counts below use codebooks - 1, so a single codebook would leave no layers, no heads and
  // an embedding without rows.
  require_in_file(codebooks >= 2, file,
                  "drama3.audio_decoder.num_codebooks is 1, where the audio decoder draws the codes after a frame's "
                  "first");
  // Read as a plain u32 because 0 is a valid value. The cast below cannot go wrong, as codebooks
  // is at least 2 by now.
  const uint32_t backbone = file.get_u32(a + "vq_backbone_codebooks");
  require_in_file(backbone < static_cast<uint32_t>(codebooks), file,
                  "drama3.audio_decoder.vq_backbone_codebooks is not below num_codebooks");
  const int64_t ad_rotary = file.get_size(a + "rotary_dim");
  require_in_file(ad_rotary <= ad_head_dim && ad_rotary % 2 == 0, file,
                  "drama3.audio_decoder.rotary_dim is odd or wider than a head");
  // The tensor list has no projection between the two networks, so their widths must be equal.
  require_in_file(dim == hidden, file,
                  "the audio decoder's width is not the text model's, whose hidden state it takes");
  file.get_f32(a + "norm_eps");
  file.get_f32(a + "rope_base");

  // Ids.
  const uint32_t end_id = file.get_u32("drama3.eos_token_id");
  const uint32_t first = file.get_u32("drama3.semantic_start_token_id");
  const uint32_t last = file.get_u32("drama3.semantic_end_token_id");
  file.get_u32("drama3.pad_token_id");
  // Testing first <= last before the subtraction keeps it from wrapping, and widening to 64 bits
  // keeps the + 1 from overflowing. Ids 100 to 115 count 115 - 100 + 1 = 16 and so need 16 codes.
  // The end id may lie on either side of the range but not inside it.
  const bool semantic_valid = first <= last && last < static_cast<uint64_t>(vocabulary) &&
                              uint64_t{last} - first + 1 == static_cast<uint64_t>(codes) &&
                              (end_id < first || end_id > last);
  require_in_file(semantic_valid, file,
                  "the semantic ids are not drama3.audio_decoder.vocab_size ids of the vocabulary apart from the end "
                  "id");
  const std::vector<int32_t> output_ids = file.get_i32_array("drama3.output.token_ids");
  // The end id starts in front and the sort moves it to its place. End id 5 with semantic ids 10
  // to 12 gives 5, 10, 11, 12; end id 13 gives 10, 11, 12, 13. The output matrix has one row per
  // listed id, so this order ties a row to its id.
  std::vector<int64_t> expected = {end_id};
  for (uint64_t id = first; id <= last; ++id) expected.push_back(static_cast<int64_t>(id));
  std::sort(expected.begin(), expected.end());
  bool output_valid = output_ids.size() == expected.size();
  // The flag in the loop condition stops at the first mismatch and skips the loop when the sizes
  // differ, so output_ids is not read past its end.
  for (size_t i = 0; output_valid && i < expected.size(); ++i) output_valid = output_ids[i] == expected[i];
  require_in_file(output_valid, file, "drama3.output.token_ids is not the end id and the semantic ids in order");

  // Sampling and the repeat rule.
  file.get_f32("drama3.sampling.temperature");
  file.get_f32("drama3.sampling.top_p");
  file.get_u32("drama3.sampling.top_k");
  file.get_size("drama3.repeat.window");
  file.get_f32("drama3.repeat.temperature");
  file.get_u32("drama3.repeat.top_k");
  file.get_f32("drama3.repeat.top_p");

  // Generation limits.
  const int default_frames = file.get_size("drama3.generation.default_frames");
  const int max_frames = file.get_size("drama3.generation.max_frames");
  // Equal values pass.
  require_in_file(default_frames <= max_frames, file, "drama3.generation.default_frames is more than max_frames");
  file.get_size("drama3.generation.max_prompt_rows");
  file.get_size("drama3.generation.chunk_bytes");
  file.get_size("drama3.generation.chunk_speakers");
  file.get_u32("drama3.generation.recent_turns");
  file.get_size("drama3.generation.speakers");

  // The prompt.
  require_in_file(file.get_string("drama3.prompt.template") == "reference-bracket-v1", file,
                  "drama3.prompt.template names a prompt this release does not write");
  // The pieces are read in this order, so the first one missing is the one named.
  for (const char* piece : {"system", "instruction", "reference_instruction", "reference_open", "reference_text",
                            "reference_speech", "end", "user", "assistant"}) {
    file.get_string(std::string("drama3.prompt.") + piece);
  }
  file.get_string_array("drama3.prompt.reserved");

  // The tokenizer.
  const std::vector<std::string> tokens = file.get_string_array("drama3.tokenizer.tokens");
  // Fewer tokens than the vocabulary is fine: the embedding then has rows for ids without a text.
  require_in_file(tokens.size() <= static_cast<uint64_t>(vocabulary), file,
                  "drama3.tokenizer.tokens has more tokens than the text model's vocabulary");
  file.get_string_array("drama3.tokenizer.merges");
  const std::vector<int32_t> added = file.get_i32_array("drama3.tokenizer.added_ids");
  // Needs the token texts, so it follows their read. An id counts only when its text is not empty.
  require_in_file(all_tokens_valid(added, tokens), file,
                  "drama3.tokenizer.added_ids holds an id that is not one of the tokens");
  // Only whether the pattern is known matters here; kind is filled in and then dropped.
  PretokenizerKind kind{};
  require_in_file(known_pretokenizer(file.get_string("drama3.tokenizer.pre_tokenizer"), kind), file,
                  "drama3.tokenizer.pre_tokenizer is a pattern this release does not split by");

  // The tensors; shapes are products of key values, in 64 bits.
  const Storage& w = drama3_weight_storage();
  const Storage& f = drama3_f32_storage();
  const int64_t h = hidden;
  // Heads times head width need not equal hidden, which is why attn_output maps from q_width back
  // to h.
  const int64_t q_width = head_dim * heads;
  const int64_t kv_width = head_dim * kv_heads;
  // One matrix yields queries, keys and values together. Queries and keys take key_dim * key_heads
  // each: with 2 key heads, 4 value heads and a width of 8, that is 2 * 8 * 2 + 8 * 4 = 64.
  const int64_t qkv = 2 * key_dim * key_heads + value_dim * value_heads;
  const int64_t inner = value_dim * value_heads;
  // Shapes follow ggml's order, row length first. The output matrix covers only the ids that can
  // be drawn, not the whole vocabulary: 16 codes and the end id make 17 rows.
  std::vector<TensorSpec> list = {
      tensor_entry("token_embd", {h, vocabulary}, w),
      tensor_entry("output", {h, static_cast<int64_t>(output_ids.size())}, w),
      tensor_entry("output_norm", {h}, f),
  };
  const std::vector<TensorSpec> norms = {tensor_entry("attn_norm", {h}, f), tensor_entry("post_attn_norm", {h}, f)};
  const std::vector<TensorSpec> attention = {
      tensor_entry("attn_q", {h, q_width}, w),        tensor_entry("attn_gate", {h, q_width}, w),
      tensor_entry("attn_k", {h, kv_width}, w),       tensor_entry("attn_v", {h, kv_width}, w),
      tensor_entry("attn_output", {q_width, h}, w),   tensor_entry("attn_q_norm", {head_dim}, f),
      tensor_entry("attn_k_norm", {head_dim}, f),
  };
  // The input matrices take the model's width; the convolution holds one kernel for each of the
  // qkv channels, and the gates and biases one value per value head.
  const std::vector<TensorSpec> delta_net = {
      tensor_entry("ssm_in_qkv", {h, qkv}, w),        tensor_entry("ssm_in_z", {h, inner}, w),
      tensor_entry("ssm_in_b", {h, value_heads}, f),  tensor_entry("ssm_in_a", {h, value_heads}, f),
      tensor_entry("ssm_conv1d", {kernel, qkv}, f),   tensor_entry("ssm_dt_bias", {value_heads}, f),
      tensor_entry("ssm_a_log", {value_heads}, f),    tensor_entry("ssm_norm", {value_dim}, f),
      tensor_entry("ssm_out", {inner, h}, w),
  };
  // All experts share one tensor per matrix, with the expert as its third dimension. The down
  // matrices swap the first two dimensions to lead back to h.
  const std::vector<TensorSpec> mixture = {
      tensor_entry("ffn_gate_inp", {h, experts}, f),
      tensor_entry("ffn_gate_exps", {h, expert_width, experts}, w),
      tensor_entry("ffn_up_exps", {h, expert_width, experts}, w),
      tensor_entry("ffn_down_exps", {expert_width, h, experts}, w),
      tensor_entry("ffn_gate_shexp", {h, shared_width}, w),
      tensor_entry("ffn_up_shexp", {h, shared_width}, w),
      tensor_entry("ffn_down_shexp", {shared_width, h}, w),
      tensor_entry("ffn_gate_inp_shexp", {h, 1}, f),
  };
  // Each layer lists its norms, then the tensors of its kind, then the mixture: 2 + 7 + 8 = 17 for
  // full attention and 2 + 9 + 8 = 19 for linear attention.
  for (int layer = 0; layer < layers; ++layer) {
    const std::string prefix = "blk." + std::to_string(layer) + ".";
    add_prefixed_specs(list, prefix, norms);
    const std::string& kind_name = kinds[static_cast<size_t>(layer)];
    if (kind_name == "full_attention") {
      add_prefixed_specs(list, prefix, attention);
    } else {
      // The comparison is exact, so Full_attention is refused. Since it is made here, faults in
      // the keys read above are reported first.
      require_in_file(kind_name == "linear_attention", file,
                      "drama3.text.layer_types names " + kind_name +
                          ", which is neither full_attention nor linear_attention");
      add_prefixed_specs(list, prefix, delta_net);
    }
    add_prefixed_specs(list, prefix, mixture);
  }

  // The audio decoder.
  const int64_t d = dim;
  const int64_t ad_q = ad_head_dim * ad_heads;
  const int64_t ad_kv = ad_head_dim * ad_kv_heads;
  // A single table for the codebooks after the first: 3 codebooks of 16 codes give 32 rows.
  list.push_back(tensor_entry("ad.codebook_embd", {d, (codebooks - 1) * codes}, w));
  const std::vector<TensorSpec> block = {
      tensor_entry("embd", {d, codes}, w),          tensor_entry("enorm", {d}, f),
      tensor_entry("hnorm", {d}, f),                tensor_entry("eh_proj", {2 * d, d}, w),
      tensor_entry("final_norm", {d}, f),           tensor_entry("attn_norm", {d}, f),
      tensor_entry("ffn_norm", {d}, f),             tensor_entry("attn_q", {d, ad_q}, w),
      tensor_entry("attn_gate", {d, ad_q}, w),      tensor_entry("attn_k", {d, ad_kv}, w),
      tensor_entry("attn_v", {d, ad_kv}, w),        tensor_entry("attn_q_norm", {ad_head_dim}, f),
      tensor_entry("attn_k_norm", {ad_head_dim}, f), tensor_entry("attn_output", {ad_q, d}, w),
      tensor_entry("ffn_gate", {d, ad_inner}, w),   tensor_entry("ffn_up", {d, ad_inner}, w),
      tensor_entry("ffn_down", {ad_inner, d}, w),
  };
  add_block_specs(list, "ad.shared.", shared_blocks, block);
  // Layers and heads come one per codebook after the first, unlike the shared blocks, which have a
  // count of their own.
  add_block_specs(list, "ad.layer.", codebooks - 1, block);
  add_block_specs(list, "ad.head.", codebooks - 1, {tensor_entry("", {d, codes}, w)});

  // Also checks the codec's keys, so a fault among them is reported before the comparisons below.
  drama3_codec_layout(list, file);

  // The audio decoder draws the codes the codec reads: one per codebook, from its codebooks.
  const int residual = file.get_count("drama3.codec.residual_codebooks");
  // The codec counts its residual codebooks without the semantic one: 3 codebooks here need 2
  // there.
  require_in_file(codebooks == residual + 1, file,
                  "drama3.audio_decoder.num_codebooks is not drama3.codec.residual_codebooks + 1, the codes of a "
                  "frame the codec reads");
  // The audio decoder has one code count for all its codebooks, so both codec sizes must equal it.
  require_in_file(codes == file.get_size("drama3.codec.semantic_codebook_size") &&
                      codes == file.get_size("drama3.codec.codebook_size"),
                  file,
                  "drama3.audio_decoder.vocab_size differs from the codec's codebook sizes, whose codes it draws");
  return list;
}

Layout drama3_file_layout() {
  Layout layout;
  layout.architecture = "drama3";
  // This number appears in refusals as "layout 1 of drama3".
  layout.number = 1;
  // The family table's advice, as every family gives it.
  layout.advice = family_advice("drama3");
  // Stored as a function and not called here, since the tensor list depends on the keys of the
  // file at hand.
  layout.specs = drama3_layout;
  return layout;
}

}  // namespace speech

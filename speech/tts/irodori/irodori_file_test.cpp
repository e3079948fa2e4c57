/*
 * These tests write small model and voice files from fixtures, open them against the Irodori
 * layouts, and compare either the settings read back or the exact refusal. A fixture holds
 * consistent settings. Changes made to it before writing keep keys and tensors in step, while
 * edits to the finished writer set them at odds, and most refusals are provoked in one of these
 * two ways. Model files pass through the layout check before their settings are read. Voice files
 * are opened against a model that is already loaded, so their tests share one holder that keeps
 * that model alive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "speech/core/engine.h"
#include "speech/core/error.h"
#include "speech/core/model_file.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/testing/refusal.h"
#include "speech/tts/irodori/irodori_file.h"

namespace speech {
namespace {

using fixtures::GgufWriter;
using fixtures::IrodoriFixture;
using fixtures::IrodoriVoiceFixture;
using fixtures::TempDir;

// Key prefixes for edits on a finished writer, where keys are spelled in full. They must match the
// names the check reads, or an edit would add an unrelated key and leave the tested one as it was.
const std::string k = "irodori-tts.";
const std::string vk = "irodori-tts-voice.";
// NaN compares false with every number, so a bound tested only as "refuse when below" would let it
// through. The bounds cases use it together with infinity to hold both ends.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Opening runs the upgrade and the whole check, so a file returned from here meets the
// precondition of read_irodori_config. A refused fixture throws out of this call and fails the
// test that made it.
std::shared_ptr<ModelFile> open_fixture(const TempDir& dir, const IrodoriFixture& f, const std::string& name = "m.gguf") {
  return ModelFile::open(fixtures::irodori_writer(f).write_to(dir.path(), name), irodori_tts_layout());
}

// Every variant of the fixture passes the check, in every storage type.
TEST(IrodoriFile, FixturesOfEveryVariantOpen) {
  // One directory serves all 96 combinations (five two-way choices times three storage types), and
  // each round writes m.gguf over the last one.
  TempDir dir;
  for (const char* backbone : {"modernbert", "t5gemma2"}) {
    for (const char* flow : {"rf_velocity", "meanflow"}) {
      for (bool caption : {false, true}) {
        for (bool null_speaker : {false, true}) {
          for (const char* tokenizer : {"unigram", "bpe"}) {
            for (uint32_t type : {0u, 1u, 7u}) {
              IrodoriFixture f;
              f.backbone = backbone;
              f.flow = flow;
              f.caption = caption;
              f.null_speaker = null_speaker;
              f.tokenizer = tokenizer;
              f.file_type = type;
              // The six loop values are attached to any failure in this round, as the expectations
              // alone would not tell which of the combinations broke. The two booleans print as 0
              // or 1.
              SCOPED_TRACE(std::string(backbone) + " " + flow + " caption " + std::to_string(caption) + " null " +
                           std::to_string(null_speaker) + " " + tokenizer + " type " + std::to_string(type));
              const auto file = open_fixture(dir, f);
              const IrodoriConfig c = read_irodori_config(*file);
              EXPECT_EQ(c.flow == IrodoriFlow::meanflow, std::string(flow) == "meanflow");
              EXPECT_EQ(c.text.backbone == IrodoriBackbone::t5gemma2, std::string(backbone) == "t5gemma2");
              EXPECT_EQ(c.caption_condition, caption);
              EXPECT_EQ(c.null_speaker, null_speaker);
              // The guidance defaults must be present exactly for rf_velocity, so code that reads
              // them for a mean flow would dereference an empty optional.
              EXPECT_EQ(c.guidance.has_value(), std::string(flow) == "rf_velocity");
              // Both backbones end at 8 by different routes: modernbert divides its width of 32 by
              // 4 heads, while t5gemma2 takes the value from its own head_dim key.
              EXPECT_EQ(c.text.head_dim, std::string(backbone) == "t5gemma2" ? 8 : 8);
              EXPECT_EQ(c.caption_residual, caption ? 8 : 0);
            }
          }
        }
      }
    }
  }
}

// What a failed open reported, in a form that can be compared after the exception is gone.
struct Refusal {
  // Tells a file that is wrong in itself (model_file) from a sound voice that belongs to another
  // model (invalid_argument).
  ErrorCode code;
  // Without the path in front and the advice behind, when they are there.
  std::string message;
};

// Runs the callback and turns a thrown Error into a value. Exceptions of other types are not
// caught and fail the calling test.
Refusal refusal_of(const std::function<void()>& open, const std::string& path, const std::string& advice) {
  try {
    open();
    // Nothing was thrown. The empty message is what marks success, since invalid_argument is also
    // a code that real refusals carry.
    return {ErrorCode::invalid_argument, ""};
  } catch (const Error& e) {
    return {e.code(), fixtures::without_path_and_advice(e.message(), path, advice)};
  }
}

// The model check's first complaint about a file; empty when it opens.
std::string refusal(const GgufWriter& w) { return fixtures::layout_refusal(w, irodori_tts_layout()); }

// The change is applied before the writer is built, so tensors that depend on a setting are
// written to suit it. Edits chained onto the result, such as set, remove_key or drop_tensor, touch
// the finished file alone and can leave keys and tensors in disagreement. Pick the side by what
// the case should break.
GgufWriter base(const std::function<void(IrodoriFixture&)>& change = {}) {
  IrodoriFixture f;
  // The default argument is an empty std::function, and calling one throws std::bad_function_call.
  if (change) change(f);
  return fixtures::irodori_writer(f);
}

// Sets the backbone first and runs the caller's change after it, so cases about head_dim or
// key-value heads start from a valid t5gemma2 file.
GgufWriter t5(const std::function<void(IrodoriFixture&)>& change = {}) {
  return base([&](IrodoriFixture& f) {
    f.backbone = "t5gemma2";
    if (change) change(f);
  });
}

// One file and the complaint it must draw. In the rule table an empty message means that the file
// must open.
struct Case {
  std::string name;
  GgufWriter file;
  std::string message;
};

// One mutation per rule, each refused with the rule's text, and the mutations next to a rule
// that still pass.
TEST(IrodoriFile, RulesInOrder) {
  // Begins with a space because it is appended to the names of the width and heads keys. With the
  // fixture's 4 text heads, a width of 30 does not divide at all, and 36 divides into heads of 9,
  // which is odd, so both halves of the rule are met.
  const std::string r9_text = " heads of an even width, which RoPE turns in pairs";
  // One message covers both conditions. With 4 heads, 3 key-value heads are refused and 1 passes,
  // since 4 is a multiple of 1.
  const std::string r1 =
      "irodori-tts.text.head_dim is odd, which RoPE turns in pairs, or irodori-tts.text.num_heads is not a multiple of "
      "irodori-tts.text.num_kv_heads";
  const std::string r2 = "irodori-tts.text.rope_scale_global or irodori-tts.text.query_pre_attn_scalar is not finite and above 0";
  // Equal bounds count as in order: a longest of 0.1 beside a shortest of 0.1 passes, and 0.05 is
  // refused.
  const std::string r4 = "the bounds of irodori-tts.length are not finite, above 0 and in order";
  // Shared by both ids. The unknown id may be absent, and the case that removes it shows that <s>
  // is still checked then.
  const std::string r10 = "the tokenizer's <s> or unknown piece is not a piece";
  // The number of pieces, which is also the first id past them, as ids run from 0 to v - 1. The
  // cases use it and -1 to test both ends of the range.
  const int32_t v = static_cast<int32_t>(fixtures::irodori_fixture_tokens().size());
  // Values are chosen so that just the named rule can object. Strides 2, 4, 5 come with a hop of
  // 40, their product, so only the odd 5 is wrong; -2, -4, 8 multiply to the true hop of 64, so
  // only the signs are. Forty strides of 2^20 would overflow 64 bits if multiplied without a
  // limit. Thirty strides of 2 match a hop of 2^30, but an encoder width of 2 doubled thirty times
  // is 2^31, one past the largest size. A decoder width of 12 halves to 6 and 3, and 3 cannot be
  // halved.
  const std::vector<Case> cases = {
      {"the fixture", base(), ""},
      {"r1 odd head width", t5([](auto& f) { f.text_head_dim = 7; }), r1},
      {"r1 heads not a multiple of key-value heads", t5([](auto& f) { f.text_kv_heads = 3; }), r1},
      {"r1 one key-value head", t5([](auto& f) { f.text_kv_heads = 1; }), ""},
      {"r2 NaN scale", t5([](auto& f) { f.rope_scale_global = nan; }), r2},
      {"r2 infinite scale", t5([](auto& f) { f.rope_scale_global = inf; }), r2},
      {"r2 zero scalar", t5([](auto& f) { f.query_pre_attn_scalar = 0; }), r2},
      {"r2 negative scalar", t5([](auto& f) { f.query_pre_attn_scalar = -1; }), r2},
      {"r3 too few entries", base([](auto& f) { f.layer_global = {1, 0}; }), "irodori-tts.text.layer_global does not have one entry per layer"},
      {"r3 too many entries", base([](auto& f) { f.layer_global = {1, 0, 0, 1}; }), "irodori-tts.text.layer_global does not have one entry per layer"},
      {"r4 no shortest", base([](auto& f) { f.min_seconds = 0; }), r4},
      {"r4 longest below shortest", base([](auto& f) { f.max_seconds = 0.05f; }), r4},
      {"r4 longest equal to shortest", base([](auto& f) { f.max_seconds = 0.1f; }), ""},
      {"r4 infinite longest", base([](auto& f) { f.max_seconds = inf; }), r4},
      {"r4 NaN shortest", base([](auto& f) { f.min_seconds = nan; }), r4},
      {"r4 no slowest", base([](auto& f) { f.min_speed = 0; }), r4},
      {"r4 fastest below slowest", base([](auto& f) { f.max_speed = 0.4f; }), r4},
      {"r4 infinite fastest", base([](auto& f) { f.max_speed = inf; }), r4},
      {"r4 NaN fastest", base([](auto& f) { f.max_speed = nan; }), r4},
      {"r5 lists of two lengths",
       base([](auto& f) { f.tokenizer = "bpe"; }).set_array(k + "tokenizer.merges_right", std::vector<int32_t>{261}),
       "irodori-tts.tokenizer.merges_left and merges_right do not have one piece each per merge"},
      {"r6 a merge past the pieces",
       base([](auto& f) { f.tokenizer = "bpe"; })
           .set_array(k + "tokenizer.merges_left", std::vector<int32_t>{261, v})
           .set_array(k + "tokenizer.merges_right", std::vector<int32_t>{262, 262}),
       "a merge of the tokenizer is not of pieces"},
      {"r6 a negative merge",
       base([](auto& f) { f.tokenizer = "bpe"; })
           .set_array(k + "tokenizer.merges_left", std::vector<int32_t>{261})
           .set_array(k + "tokenizer.merges_right", std::vector<int32_t>{-1}),
       "a merge of the tokenizer is not of pieces"},
      {"r7 a score short", base().set_array(k + "tokenizer.scores", std::vector<double>(static_cast<size_t>(v - 1), -1.0)),
       "irodori-tts.tokenizer.scores does not have one score per piece"},
      {"r8 an added id past the pieces", base().set_array(k + "tokenizer.added_ids", std::vector<int32_t>{261, v}),
       "an added token is not a piece"},
      {"r8 a negative added id", base().set_array(k + "tokenizer.added_ids", std::vector<int32_t>{-1}),
       "an added token is not a piece"},
      {"r9 text width not a multiple of its heads", base([](auto& f) { f.text_hidden = 30; }),
       "irodori-tts.text.hidden_size does not split into irodori-tts.text.num_heads" + r9_text},
      {"r9 odd text head width", base([](auto& f) { f.text_hidden = 36; }),
       "irodori-tts.text.hidden_size does not split into irodori-tts.text.num_heads" + r9_text},
      {"r9 odd speaker head width", base([](auto& f) { f.speaker_dim = 18; }),
       "irodori-tts.speaker.dim does not split into irodori-tts.speaker.num_heads" + r9_text},
      {"r9 DiT width not a multiple of its heads", base([](auto& f) { f.dit_dim = 34; }),
       "irodori-tts.dit.dim does not split into irodori-tts.dit.num_heads" + r9_text},
      {"r10 <s> past the pieces", base().set(k + "tokenizer.bos_id", static_cast<uint32_t>(v)), r10},
      {"r10 <s> past the pieces, no unknown id", base().set(k + "tokenizer.bos_id", static_cast<uint32_t>(v)).remove_key(k + "tokenizer.unknown_id"), r10},
      {"r10 unknown past the pieces", base().set(k + "tokenizer.unknown_id", static_cast<uint32_t>(v)), r10},
      {"r11 an odd encoder stride", base([](auto& f) { f.encoder_rates = {2, 4, 5}; f.hop_length = 40; }),
       "irodori-tts.codec.encoder_rates holds a stride that is odd or below 2"},
      {"r11 a zero decoder stride", base().set_array(k + "codec.decoder_rates", std::vector<int32_t>{8, 0, 2}),
       "irodori-tts.codec.decoder_rates holds a stride that is odd or below 2"},
      {"r11 a negative decoder stride", base().set_array(k + "codec.decoder_rates", std::vector<int32_t>{-2, -4, 8}),
       "irodori-tts.codec.decoder_rates holds a stride that is odd or below 2"},
      {"r12 encoder strides short of the hop", base().set_array(k + "codec.encoder_rates", std::vector<int32_t>{2, 4}),
       "irodori-tts.codec.encoder_rates does not multiply to irodori-tts.codec.hop_length"},
      {"r12 no encoder strides", base().set_array(k + "codec.encoder_rates", std::vector<int32_t>{}),
       "irodori-tts.codec.encoder_rates does not multiply to irodori-tts.codec.hop_length"},
      {"r12 decoder strides past the hop", base().set_array(k + "codec.decoder_rates", std::vector<int32_t>{8, 4, 4}),
       "irodori-tts.codec.decoder_rates does not multiply to irodori-tts.codec.hop_length"},
      {"r12 a long list does not overflow",
       base().set_array(k + "codec.decoder_rates", std::vector<int32_t>(40, 1 << 20)),
       "irodori-tts.codec.decoder_rates does not multiply to irodori-tts.codec.hop_length"},
      {"r12 no strides and a hop of 1", base([](auto& f) { f.encoder_rates = {}; f.decoder_rates = {}; f.hop_length = 1; }), ""},
      {"r13 63 bytes", base([](auto& f) { f.codec_sha256.pop_back(); }), "irodori-tts.codec.sha256 is not a SHA-256 in hexadecimal"},
      {"r13 65 bytes", base([](auto& f) { f.codec_sha256 += "0"; }), "irodori-tts.codec.sha256 is not a SHA-256 in hexadecimal"},
      {"r13 any 64 bytes", base([](auto& f) { f.codec_sha256 = std::string(64, 'Z'); }), ""},
      {"r14 widths past any tensor's",
       base()
           .set(k + "codec.hop_length", uint32_t{1} << 30)
           .set_array(k + "codec.encoder_rates", std::vector<int32_t>(30, 2))
           .set_array(k + "codec.decoder_rates", std::vector<int32_t>(30, 2)),
       "codec.enc.conv_in.weight has 2 outputs, which the encoder's blocks widen past any tensor's"},
      {"r15 decoder widths 12, 6, 3", base([](auto& f) { f.decoder_in = 12; }),
       "codec.dec.conv_in.weight has 12 outputs, which the decoder's blocks cannot each halve"},
  };
  // EXPECT rather than ASSERT, so one broken rule does not hide the result of the cases after it.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.file), c.message) << c.name;
}

// The readers' own complaints come first wherever a key is missing, mistyped or out of range.
TEST(IrodoriFile, ReadersRefuseMissingAndMistypedKeys) {
  TempDir dir;
  // Fixed before the table is built, because the expected messages below spell the path out in
  // full, in front or in the middle.
  const std::string path = dir.file("m.gguf");
  const std::string layout = "layout 3 of irodori-tts";
  // Taken from the engine, so a change to the wording of the advice does not break each message
  // here.
  const std::string advice = family_advice("irodori-tts");
  // Several of these files have further faults that must not be reported first. A latent_dim of 0,
  // for instance, also disagrees with the tensors already written for the old width, yet the
  // complaint is about the key. The tail window of 4.0 is a whole number and is still refused,
  // since the stored type counts and not the value.
  const std::vector<Case> cases = {
      {"an unknown flow", base([](auto& f) { f.flow = "ddpm"; }),
       "the key irodori-tts.flow of " + path + " is \"ddpm\", which " + layout +
           " does not know; it knows \"meanflow\", \"rf_velocity\"; " + advice},
      {"an unknown backbone", base([](auto& f) { f.backbone = "bert"; }),
       "the key irodori-tts.text.backbone of " + path + " is \"bert\", which " + layout +
           " does not know; it knows \"modernbert\", \"t5gemma2\"; " + advice},
      {"modernbert without a window", base().remove_key(k + "text.window"),
       path + " has no key irodori-tts.text.window, which " + layout + " requires; " + advice},
      {"t5gemma2 without key-value heads", t5().remove_key(k + "text.num_kv_heads"),
       path + " has no key irodori-tts.text.num_kv_heads, which " + layout + " requires; " + advice},
      {"rf_velocity with a caption but no caption guidance", base([](auto& f) { f.caption = true; }).remove_key(k + "sampler.cfg_caption"),
       path + " has no key irodori-tts.sampler.cfg_caption, which " + layout + " requires; " + advice},
      {"rf_velocity without speaker guidance", base().remove_key(k + "sampler.cfg_speaker"),
       path + " has no key irodori-tts.sampler.cfg_speaker, which " + layout + " requires; " + advice},
      {"a caption without its token limit", base([](auto& f) { f.caption = true; }).remove_key(k + "caption.max_tokens"),
       path + " has no key irodori-tts.caption.max_tokens, which " + layout + " requires; " + advice},
      {"a zero latent width", base().set(k + "latent_dim", uint32_t{0}),
       "the key irodori-tts.latent_dim of " + path + " is 0, where " + layout +
           " takes a size from 1 to 2147483647; " + advice},
      {"the tail window as a float", base().set(k + "tail.window", 4.0f),
       "the key irodori-tts.tail.window of " + path + " has the type f32, where " + layout + " gives it the type u32; " + advice},
      {"an unknown tokenizer", base([](auto& f) { f.tokenizer = "wordpiece"; }),
       "the key irodori-tts.tokenizer.model of " + path + " is \"wordpiece\", which " + layout +
           " does not know; it knows \"unigram\", \"bpe\"; " + advice},
      {"a recognition file", base().set("speech.task", "recognition"),
       path + " says its speech.task is recognition, where its family does synthesis; " + advice},
  };
  for (const Case& c : cases) {
    // Written to the shared path instead of going through refusal(), so that the whole message can
    // be compared, path and advice included.
    c.file.write(path);
    try {
      ModelFile::open(path, irodori_tts_layout());
      // Reached only when the open did not throw. The failure is recorded and the loop goes on
      // with the next case.
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::model_file) << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

// Which tensors a file must hold, and which it must not.
TEST(IrodoriFile, TensorsFollowTheKeys) {
  // The fixed middle of a tensor list complaint. What follows it names the tensors that are
  // missing or uncalled for.
  const std::string head = " does not hold the tensors that layout 3 of irodori-tts calls for: ";
  auto tensors_refusal = [&](const GgufWriter& w) {
    const std::string m = refusal(w);
    const size_t at = m.find(head);
    // A message without the expected middle is returned whole, so a refusal for some other reason
    // shows up in the comparison instead of being cut to something misleading.
    return at == std::string::npos ? m : m.substr(at + head.size());
  };
  // Extra tensors come from writing a fixture with a feature and then switching its key off;
  // missing ones from dropping a tensor or switching a key on afterwards. The mean flow file
  // turned into rf_velocity also needs the five guidance keys, or the check would stop at a
  // missing key before it reached the tensors. A long list names five tensors and counts the rest,
  // so the caption case stands for 12 in all.
  const std::vector<Case> cases = {
      {"modernbert with an attention norm in block 0",
       base().add_f32("text.blk.0.attn_norm", {32}, std::vector<float>(32, 1.0f)),
       "its keys call for no text.blk.0.attn_norm"},
      {"modernbert without block 1's attention norm", base().drop_tensor("text.blk.1.attn_norm"),
       "it lacks text.blk.1.attn_norm"},
      {"caption tensors without a caption", base([](auto& f) { f.caption = true; }).set(k + "caption_condition", false),
       "its keys call for no caption.proj.weight, caption.proj.bias, caption.proj.res_norm, caption.proj.res_up.weight, "
       "caption.proj.res_up.bias and 7 more"},
      {"a caption without its DiT keys",
       base([](auto& f) { f.caption = true; }).drop_tensor("dit.blk.1.attn_k_caption"),
       "it lacks dit.blk.1.attn_k_caption"},
      {"a time conditioning of the mean flow in an rf_velocity file",
       base([](auto& f) { f.flow = "meanflow"; })
           .set(k + "flow", "rf_velocity")
           .set(k + "sampler.cfg_text", 1.0f)
           .set(k + "sampler.cfg_speaker", 1.0f)
           .set(k + "sampler.cfg_min_t", 0.0f)
           .set(k + "sampler.cfg_max_t", 1.0f)
           .set(k + "sampler.speaker_kv_min_t", 0.9f),
       "its keys call for no dit.delta_cond.0, dit.delta_cond.1, dit.delta_cond.2"},
      {"a mean flow without its time conditioning", base([](auto& f) { f.flow = "meanflow"; }).drop_tensor("dit.delta_cond.2"),
       "it lacks dit.delta_cond.2"},
      {"a null speaker without its tensor", base().set(k + "duration.null_speaker", true), "it lacks duration.null_speaker"},
      {"a null speaker tensor the keys do not ask for", base([](auto& f) { f.null_speaker = true; }).set(k + "duration.null_speaker", false),
       "its keys call for no duration.null_speaker"},
      {"duration blocks need the caption modulation without a caption", base().drop_tensor("duration.blk.1.caption_mod.weight"),
       "it lacks duration.blk.1.caption_mod.weight"},
      {"t5gemma2 without its end-of-input embedding", t5().drop_tensor("text.embd_eoi"), "it lacks text.embd_eoi"},
      {"a codec residual unit missing", base().drop_tensor("codec.dec.blk.2.res.1.conv2.bias"),
       "it lacks codec.dec.blk.2.res.1.conv2.bias"},
  };
  for (const Case& c : cases) EXPECT_EQ(tensors_refusal(c.file), c.message) << c.name;

  // Shapes and storage.
  GgufWriter wrong_kernel = base().drop_tensor("codec.enc.conv_out.weight");
  wrong_kernel.add_f32("codec.enc.conv_out.weight", {16, 8, 5}, std::vector<float>(16 * 8 * 5, 0.1f));
  EXPECT_NE(refusal(wrong_kernel).find("the tensor codec.enc.conv_out.weight of "), std::string::npos);
  EXPECT_NE(refusal(wrong_kernel).find("has the shape [16, 8, 5], where layout 3 of irodori-tts gives it the shape [16, 8, 3]"),
            std::string::npos);
  GgufWriter half_codec = base();
  // The shape stays right and the data type changes, so the refusal can only come from the rule
  // that this codec tensor is stored in F32.
  half_codec.drop_tensor("codec.dec.conv_out.bias").add_f16("codec.dec.conv_out.bias", {1}, {0.5f});
  EXPECT_NE(refusal(half_codec).find("has the type F16, where layout 3 of irodori-tts stores it in F32"), std::string::npos);
  // A missing width tensor fails with the reader's words.
  EXPECT_NE(refusal(base().drop_tensor("dit.blk.0.attn_ada.shift.down"))
                .find("does not hold the tensor dit.blk.0.attn_ada.shift.down, which layout 3 of irodori-tts calls for"),
            std::string::npos);
}

TEST(IrodoriFile, EdgesThatPass) {
  TempDir dir;
  // t5gemma2 needs no split of its width: 1000 wide, 8 heads of 64, 4 key-value heads.
  IrodoriFixture wide;
  // The attention is 8 * 64 = 512 wide here, apart from the model width of 1000. Under modernbert
  // the same width would split into heads of 125 and be refused as odd.
  wide.backbone = "t5gemma2";
  wide.file_type = 1;
  wide.text_hidden = 1000;
  wide.text_heads = 8;
  wide.text_head_dim = 64;
  wide.text_kv_heads = 4;
  wide.text_layers = 1;
  // Must be shortened along with text_layers, as the check wants one entry per layer.
  wide.layer_global = {1};
  wide.text_ffn = 8;
  // The file is released at the end of this statement. The settings hold their own numbers,
  // strings and vectors, so they can be read after it.
  const IrodoriConfig w = read_irodori_config(*open_fixture(dir, wide));
  EXPECT_EQ(w.text.hidden, 1000);
  EXPECT_EQ(w.text.head_dim, 64);
  EXPECT_EQ(w.text.kv_heads, 4);
  EXPECT_EQ(w.text.ffn, 8);

  // Repeated pieces are the tokenizer's business, not the check's.
  IrodoriFixture repeated;
  repeated.tokens = fixtures::irodori_fixture_tokens();
  repeated.tokens.push_back("a");
  repeated.scores = fixtures::irodori_fixture_scores();
  // A score goes in with the added piece, since the two lists must have equal lengths; otherwise
  // the file would be refused for that and not show that a repeat passes.
  repeated.scores.push_back(-1.0);
  EXPECT_NO_THROW(open_fixture(dir, repeated));

  // The widths and chains the networks read.
  IrodoriFixture f;
  // Both options are switched on so that the fields that depend on them hold real values below
  // instead of zeros.
  f.caption = true;
  f.null_speaker = true;
  const IrodoriConfig c = read_irodori_config(*open_fixture(dir, f));
  // Three blocks give four widths. The encoder starts at 2 and doubles with each block; the
  // decoder starts at 8 and halves down to 1.
  EXPECT_EQ(c.encoder_widths, (std::vector<int64_t>{2, 4, 8, 16}));
  EXPECT_EQ(c.decoder_widths, (std::vector<int64_t>{8, 4, 2, 1}));
  EXPECT_EQ(c.encoder_out, 8);
  EXPECT_EQ(c.text.head_dim, 8);
  // modernbert has no key-value heads of its own, so this repeats its head count.
  EXPECT_EQ(c.text.kv_heads, 4);
  EXPECT_EQ(c.text.layer_global, (std::vector<int32_t>{1, 0, 0}));
  EXPECT_EQ(c.text.residual, 16);
  EXPECT_EQ(c.caption_residual, 8);
  EXPECT_EQ(c.caption_max_tokens, 32);
  EXPECT_EQ(c.caption_dim, 20);
  EXPECT_EQ(c.speaker_ffn, 24);
  EXPECT_EQ(c.duration_dim, 8);
  EXPECT_EQ(c.dit_ffn, 64);
  EXPECT_EQ(c.adapter_rank, 4);
  EXPECT_EQ(c.patch_size, 2);
  EXPECT_EQ(c.vocabulary, static_cast<int64_t>(fixtures::irodori_fixture_tokens().size()));
  // ASSERT, because the next lines dereference the optional, which is undefined when it is empty.
  ASSERT_TRUE(c.guidance.has_value());
  // Comparing an optional with a plain value is equal only when it holds one, so this also checks
  // that the caption guidance is there.
  EXPECT_EQ(c.guidance->cfg_caption, 3.0f);
  EXPECT_EQ(c.guidance->speaker_kv_min_t, 0.9f);
  EXPECT_EQ(c.sample_rate, 16000u);
  EXPECT_EQ(c.hop_length, 64u);
}

TEST(IrodoriFile, OlderLayoutsAreUpgraded) {
  TempDir dir;
  for (const char* flow : {"rf_velocity", "meanflow"}) {
    IrodoriFixture f;
    f.layout = 1;
    f.flow = flow;
    const auto file = open_fixture(dir, f, std::string(flow) + "1.gguf");
    // The upgrade changes the keys in memory, and layout() goes on reporting the number the file
    // was written with. Code that must know whether a feature exists should read the keys, not
    // this number.
    EXPECT_EQ(file->layout(), 1u);
    const IrodoriConfig c = read_irodori_config(*file);
    EXPECT_FALSE(c.caption_condition);
    EXPECT_FALSE(c.null_speaker);
    // A layout 1 file has no caption width to offer, so the text width stands in for it.
    EXPECT_EQ(c.caption_dim, c.text.dim);
    EXPECT_EQ(c.text.backbone, IrodoriBackbone::modernbert);
    EXPECT_EQ(c.tokenizer, IrodoriTokenizerModel::unigram);
    if (std::string(flow) == "rf_velocity") {
      ASSERT_TRUE(c.guidance.has_value());
      EXPECT_EQ(c.guidance->speaker_kv_min_t, 0.9f);
    } else {
      EXPECT_FALSE(c.guidance.has_value());
      // gguf_find_key returns a negative index for an absent key. The upgrade must not give a mean
      // flow file a guidance value that it has no use for.
      EXPECT_LT(gguf_find_key(file->keys(), (k + "sampler.speaker_kv_min_t").c_str()), 0);
    }
  }
  // Layout 2 keeps its caption, null speaker and speaker guidance, and gains the backbone and
  // the tokenizer model.
  IrodoriFixture f;
  f.layout = 2;
  f.caption = true;
  f.null_speaker = true;
  // Differs from the 0.9 seen with layout 1, so an upgrade that overwrote the file's own value
  // would be caught.
  f.speaker_kv_min_t = 0.7f;
  const auto file = open_fixture(dir, f, "2.gguf");
  const IrodoriConfig c = read_irodori_config(*file);
  EXPECT_TRUE(c.caption_condition);
  EXPECT_TRUE(c.null_speaker);
  EXPECT_EQ(c.caption_dim, 20);
  EXPECT_EQ(c.guidance->speaker_kv_min_t, 0.7f);
  // Read from the file's keys and not from the settings, which shows that the upgrade adds the
  // keys themselves and the later check sees them like any others.
  EXPECT_EQ(file->get_string(k + "text.backbone"), "modernbert");
  EXPECT_EQ(file->get_string(k + "tokenizer.model"), "unigram");
  // A layout-2 file whose upgrade leaves a key missing still fails on that key.
  GgufWriter w = fixtures::irodori_writer(f).remove_key(k + "caption.dim");
  EXPECT_NE(refusal(w).find("has no key irodori-tts.caption.dim"), std::string::npos);
  // Layout 0 and later layouts are refused by the engine.
  EXPECT_NE(refusal(fixtures::irodori_writer(IrodoriFixture{}).set("speech.layout", uint32_t{4})).find("has layout 4"),
            std::string::npos);
}

// --- voice files ----------------------------------------------------------------------------

struct VoiceFiles {
  // Declared before the model so that it is destroyed after it: the model is released before its
  // directory goes.
  TempDir dir;
  // The voice layout refers to this file and does not keep it alive, so it has to be held for as
  // long as voices are opened.
  std::shared_ptr<ModelFile> model;
  VoiceFiles() {
    IrodoriFixture f;
    model = open_fixture(dir, f);
  }
  std::shared_ptr<ModelFile> open(const IrodoriVoiceFixture& v) const {
    return open(fixtures::irodori_voice_writer(v));
  }
  // Each call writes v.gguf afresh, which lets tests know the path in a message before they open
  // anything.
  std::shared_ptr<ModelFile> open(const GgufWriter& w) const {
    return ModelFile::open(w.write_to(dir.path(), "v.gguf"), irodori_voice_layout(*model));
  }
  // Keeps the error code, unlike the model's refusal(), because voices can be refused with either
  // of two codes.
  Refusal refusal(const GgufWriter& w) const {
    const std::string path = dir.file("v.gguf");
    return refusal_of([&] { open(w); }, path, irodori_voice_advice);
  }
};

// A voice whose rows were learned rather than encoded from recordings. Its width of 16 is what the
// fixture model demands; the number of rows is free.
IrodoriVoiceFixture embedding_voice() {
  IrodoriVoiceFixture v;
  v.source = "embedding";
  v.width = 16;
  v.rows = 3;
  return v;
}

TEST(IrodoriVoiceFile, OpensVoicesOfItsModel) {
  VoiceFiles files;
  const auto refs = files.open(IrodoriVoiceFixture{});
  // The first dimension is the model's latent width, the second the voice's own length of 12.
  EXPECT_EQ(refs->dimension("latent", 0), 4);
  EXPECT_EQ(refs->dimension("latent", 1), 12);
  const auto embedding = files.open(embedding_voice());
  EXPECT_EQ(embedding->dimension("speaker", 0), 16);
  EXPECT_EQ(embedding->dimension("speaker", 1), 3);
  IrodoriVoiceFixture plain;
  plain.normalized = false;
  EXPECT_NO_THROW(files.open(plain));
  IrodoriVoiceFixture two;
  // Two recordings with a length and a rate each. The rate of 44100 is not the model's 16000, and
  // the voice passes all the same.
  two.seconds = {1.5f, 0.25f};
  two.sample_rates = {16000, 44100};
  two.device_kind = "igpu";
  EXPECT_NO_THROW(files.open(two));
}

TEST(IrodoriVoiceFile, RefusesVoicesOfOtherModels) {
  VoiceFiles files;
  const std::string path = files.dir.file("v.gguf");
  const std::string url = "https://huggingface.co/tovami/irodori-tts-tiny/tree/abc123";
  // An embedding is tied to its model by name, compared exactly: here only the case of one letter
  // differs, and that is enough to refuse it.
  IrodoriVoiceFixture other_case = embedding_voice();
  other_case.model = "https://huggingface.co/Tovami/irodori-tts-tiny/tree/abc123";
  try {
    files.open(other_case);
    // Inside the try on purpose: it records the failure and returns from the test without throwing
    // an Error that the handler could mistake for the refusal.
    FAIL();
  } catch (const Error& e) {
    // The voice file is well formed and merely belongs to another model, hence not the model_file
    // code.
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(e.parameter(), "");
    EXPECT_EQ(e.message(), path + " was made of an embedding for the model " + other_case.model +
                               ", and Irodori-TTS Tiny is " + url +
                               "; make the voice again from an embedding learned against this model");
  }
  IrodoriVoiceFixture other_codec;
  // Still 64 characters, so the digest passes the form check and is refused only by comparison
  // with the model's codec. A references voice depends on the codec that made its latents.
  other_codec.codec_sha256 = std::string(64, 'f');
  try {
    files.open(other_codec);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(e.message(), path + " was made with the codec of SHA-256 " + std::string(64, 'f') +
                               ", and Irodori-TTS Tiny has the codec " + IrodoriFixture{}.codec_sha256 +
                               "; make the voice again from its WAVE files with this model");
  }
}

TEST(IrodoriVoiceFile, RulesInOrder) {
  VoiceFiles files;
  struct VoiceCase {
    std::string name;
    GgufWriter file;
    ErrorCode code;
    std::string message;
  };
  // Calls the change without testing it, so each use must pass a function, even an empty one as in
  // the case without a loudness.
  auto voice = [](const std::function<void(IrodoriVoiceFixture&)>& change) {
    IrodoriVoiceFixture v;
    change(v);
    return fixtures::irodori_voice_writer(v);
  };
  const std::string path = files.dir.file("v.gguf");
  const std::string layout = "layout 2 of irodori-tts-voice";
  // Covers both an empty list and lists of different lengths, such as two lengths beside one rate.
  const std::string lengths = "the voice file does not give each of its recordings a length and a rate";
  const std::string no_length = "the voice file gives a recording no length or no rate";
  // The digest of 63 bytes carries model_file, so its form is checked before it is compared with
  // the model's, which would give invalid_argument. In the width cases the expected shape takes
  // its first number from the model and keeps the file's own 12 or 3 as the second.
  const std::vector<VoiceCase> cases = {
      {"an unknown source", voice([](auto& v) { v.source = "latent"; }), ErrorCode::model_file,
       "the key irodori-tts-voice.source of " + path + " is \"latent\", which " + layout +
           " does not know; it knows \"references\", \"embedding\""},
      {"a digest of 63 bytes", voice([](auto& v) { v.codec_sha256.pop_back(); }), ErrorCode::model_file,
       "irodori-tts-voice.codec_sha256 is not a SHA-256 in hexadecimal"},
      {"no recordings", voice([](auto& v) { v.seconds = {}; v.sample_rates = {}; }), ErrorCode::model_file, lengths},
      {"a rate short", voice([](auto& v) { v.seconds = {1.0f, 2.0f}; }), ErrorCode::model_file, lengths},
      {"a recording of no length", voice([](auto& v) { v.seconds = {1.0f, 0.0f}; v.sample_rates = {8000, 8000}; }),
       ErrorCode::model_file, no_length},
      {"a recording of NaN seconds", voice([](auto& v) { v.seconds = {nan}; }), ErrorCode::model_file, no_length},
      {"a recording of no rate", voice([](auto& v) { v.sample_rates = {0}; }), ErrorCode::model_file, no_length},
      {"normalized without a loudness", voice([](auto&) {}).remove_key(vk + "lufs"), ErrorCode::model_file,
       path + " has no key irodori-tts-voice.lufs, which " + layout + " requires"},
      {"an unknown device kind", voice([](auto& v) { v.device_kind = "npu"; }), ErrorCode::model_file,
       "the key irodori-tts-voice.device_kind of " + path + " is \"npu\", which " + layout +
           " does not know; it knows \"cpu\", \"gpu\", \"igpu\""},
      {"a latent of another width", voice([](auto& v) { v.width = 5; }), ErrorCode::model_file,
       "the tensor latent of " + path + " has the shape [5, 12], where " + layout + " gives it the shape [4, 12]"},
      {"an embedding of another width",
       [] {
         // Built in a lambda called on the spot, because the voice helper starts from a references
         // voice and this case needs an embedding.
         IrodoriVoiceFixture v = embedding_voice();
         v.width = 17;
         return fixtures::irodori_voice_writer(v);
       }(),
       ErrorCode::model_file,
       "the tensor speaker of " + path + " has the shape [17, 3], where " + layout + " gives it the shape [16, 3]"},
  };
  for (const VoiceCase& c : cases) {
    const Refusal r = files.refusal(c.file);
    EXPECT_EQ(r.code, c.code) << c.name;
    // A file that opened by mistake arrives here with an empty message, which matches none of the
    // expected texts.
    EXPECT_EQ(r.message, c.message) << c.name;
  }
}

TEST(IrodoriVoiceFile, LayoutOneIsOneNormalizedRecording) {
  VoiceFiles files;
  IrodoriVoiceFixture old;
  old.layout = 1;
  // Layout 1 describes a single recording, so the fixture must hold exactly one length and one
  // rate.
  old.seconds = {2.5f};
  old.sample_rates = {22050};
  const auto voice = files.open(old);
  EXPECT_EQ(voice->layout(), 1u);
  // The keys from here on are those of layout 2, as the upgrade leaves them: the single length and
  // rate become lists of one, and the voice counts as normalized references. Later code can then
  // read old and new files alike.
  EXPECT_EQ(voice->get_string(vk + "source"), "references");
  EXPECT_EQ(voice->get_f32_array(vk + "references.seconds"), (std::vector<float>{2.5f}));
  EXPECT_EQ(voice->get_i32_array(vk + "references.sample_rates"), (std::vector<int32_t>{22050}));
  EXPECT_TRUE(voice->get_bool(vk + "normalized"));
  EXPECT_EQ(voice->get_f32(vk + "lufs"), -16.0f);
  // Its digest is still checked against the model.
  old.codec_sha256 = std::string(64, 'e');
  // Only the code is compared; invalid_argument is enough to show that the upgraded voice reached
  // the comparison with the model.
  EXPECT_EQ(files.refusal(fixtures::irodori_voice_writer(old)).code, ErrorCode::invalid_argument);
}

}  // namespace
}  // namespace speech

/*
 * Checks that voice files hold the keys and tensors expected of them, that the model takes them
 * back, and that bad input is refused under the right parameter name. The tests write a tiny
 * fixture model, and where needed synthetic recordings, into a temporary folder, make voice files
 * there, and read them back through the plain gguf library or through the model. Reading with gguf
 * directly checks the bytes on disk apart from the loader that normally consumes them. Folder
 * listings after successes and failures show that no temporary file is left. Some tests reuse a
 * file made in an earlier step, so the order of steps inside a test matters.
 */
#include "speech/tts/irodori/irodori_voice.h"
#include "speech/tts/irodori/irodori_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "ggml-cpu.h"
#include "gguf.h"
#include "speech/tts/irodori/irodori_file.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"
#include "speech/testing/refusal.h"

namespace speech {
namespace {

// A gguf file opened for inspection without the project's own loader. It owns both the key table
// and the tensor context, which are released together; tensors and strings obtained from them are
// valid only while this object lives.
struct Gguf {
  explicit Gguf(const std::string& path) {
    ggml_context* meta = nullptr;
    // The false is no_alloc: tensor data is read into the context as well, which is what lets the
    // tests look at t->data directly. With true there would be only shapes and names.
    gguf_init_params params{false, &meta};
    keys = gguf_init_from_file(path.c_str(), params);
    context = meta;
  }
  ~Gguf() {
    // Either pointer is null when the file could not be opened, so each is tested before it is
    // freed.
    if (keys) gguf_free(keys);
    if (context) ggml_free(context);
  }
  // Keys in the order they stand in the file, unsorted, so that comparing the result also pins the
  // order of writing. It needs a file that opened; callers that doubt it assert on keys first.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int64_t i = 0; i < gguf_get_n_kv(keys); ++i) out.emplace_back(gguf_get_key(keys, i));
    return out;
  }
  gguf_context* keys = nullptr;
  ggml_context* context = nullptr;
};

// The names in the folder, used to prove that no temporary file stayed behind. Directory iteration
// has no defined order, hence the sort before comparing with a literal list.
std::vector<std::string> folder(const fixtures::TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IrodoriVoice, EmbeddingFile) {
  fixtures::TempDir dir;
  const fixtures::IrodoriFixture f;
  const std::string model = fixtures::irodori_writer(f).write_to(dir.path(), "model.gguf");
  std::vector<float> values(3 * f.speaker_dim);
  // Every value differs, so a shifted or transposed write shows up; index 5 below must read 0.05,
  // the sixth value of the first token.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.01f * static_cast<float>(i);
  const std::string voice = dir.file("voice.gguf");
  write_irodori_voice_from_embedding(model, values, 3, voice);
  Gguf g(voice);
  ASSERT_NE(g.keys, nullptr);
  // An embedding file names the model it was learned against, where a file of references carries
  // the codec's SHA-256 instead.
  EXPECT_EQ(g.names(), (std::vector<std::string>{"general.architecture", "speech.layout", "speech.requires",
                                                 "irodori-tts-voice.source", "irodori-tts-voice.model"}));
  EXPECT_STREQ(gguf_get_val_str(g.keys, gguf_find_key(g.keys, "irodori-tts-voice.model")),
               (f.repo_url + "/tree/" + f.revision).c_str());
  EXPECT_EQ(gguf_get_val_u32(g.keys, gguf_find_key(g.keys, "speech.layout")), 2u);
  ASSERT_EQ(gguf_get_n_tensors(g.keys), 1);
  ggml_tensor* t = ggml_get_tensor(g.context, "speaker");
  ASSERT_NE(t, nullptr);
  // ggml puts the fastest-running dimension first: ne[0] is the values of one token and ne[1] the
  // tokens, so the flat vector is stored row after row without reordering.
  EXPECT_EQ(t->ne[0], f.speaker_dim);
  EXPECT_EQ(t->ne[1], 3);
  EXPECT_EQ(static_cast<const float*>(t->data)[5], values[5]);
  // It passes the voice check against its model.
  const std::shared_ptr<ModelFile> loaded = ModelFile::open(model, irodori_tts_layout());
  EXPECT_NO_THROW(ModelFile::open(voice, irodori_voice_layout(*loaded)));
  EXPECT_EQ(folder(dir), (std::vector<std::string>{"model.gguf", "voice.gguf"}));
}

TEST(IrodoriVoice, EmbeddingRefusals) {
  fixtures::TempDir dir;
  const fixtures::IrodoriFixture f;
  const std::string model = fixtures::irodori_writer(f).write_to(dir.path(), "model.gguf");
  // 3 x 17 = 51 values for 3 tokens: they divide evenly, so the refusal comes from the width of 17
  // against the model's 16 and not from a remainder.
  const std::vector<float> wide(3 * (f.speaker_dim + 1), 0.5f);
  EXPECT_TRUE(fixtures::raises_error([&] { write_irodori_voice_from_embedding(model, wide, 3, dir.file("voice.gguf")); },
                                     ErrorCode::invalid_argument, "embedding",
                                     "the embedding has 17 values a token, and Irodori-TTS Tiny's speaker condition 16; "
                                     "give an embedding learned against this model"));
  // 2 x 16 values fit the model, so the failures below can only come from the paths.
  const std::vector<float> right(2 * f.speaker_dim, 0.5f);
  try {
    write_irodori_voice_from_embedding(dir.file("missing.gguf"), right, 2, dir.file("voice.gguf"));
    FAIL() << "a missing model passed";
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "model_path");
  }
  // A folder that does not exist: nothing is written, the error names voice_path.
  EXPECT_TRUE(fixtures::raises_error(
      [&] { write_irodori_voice_from_embedding(model, right, 2, dir.file("no/voice.gguf")); }, ErrorCode::io,
      "voice_path", "cannot write " + dir.file("no/voice.gguf") + "; check that its folder exists and is writable"));
  // A target that cannot be replaced (a folder): the temporary file is gone again.
  std::filesystem::create_directory(dir.file("taken.gguf"));
  // A file cannot be renamed over a folder, so this fails at the last step, after the temporary
  // file was written; the listing below then shows that the cleanup ran.
  EXPECT_THROW(write_irodori_voice_from_embedding(model, right, 2, dir.file("taken.gguf")), Error);
  EXPECT_EQ(folder(dir), (std::vector<std::string>{"model.gguf", "taken.gguf"}));
}

TEST(IrodoriVoice, ReferencesFileKeysInOrder) {
  fixtures::TempDir dir;
  // Six frames of four values, matching ne[0] = 4 and ne[1] = 6 below.
  const std::vector<float> latent(4 * 6, 0.25f);
  VoiceReferences refs;
  // Pairs of seconds and sample rate; the file keeps them as two parallel arrays, so index 1 of
  // the rates belongs to the second reference, 44100.
  refs.references = {{1.5, 16000}, {0.75, 44100}};
  refs.lufs = -18;
  refs.normalized = true;
  refs.device_kind = "cpu";
  const std::string sha = std::string(64, 'a');
  write_irodori_voice_file(dir.file("a.gguf"), latent, 4, sha, refs);
  Gguf a(dir.file("a.gguf"));
  EXPECT_EQ(a.names(),
            (std::vector<std::string>{"general.architecture", "speech.layout", "speech.requires",
                                      "irodori-tts-voice.source", "irodori-tts-voice.codec_sha256",
                                      "irodori-tts-voice.references.seconds", "irodori-tts-voice.references.sample_rates",
                                      "irodori-tts-voice.normalized", "irodori-tts-voice.lufs",
                                      "irodori-tts-voice.device_kind"}));
  // The loudness is a double in memory and a 32-bit float in the file; -18 is exact in both, so
  // equality can be asked for.
  EXPECT_EQ(gguf_get_val_f32(a.keys, gguf_find_key(a.keys, "irodori-tts-voice.lufs")), -18.0f);
  const int64_t rates = gguf_find_key(a.keys, "irodori-tts-voice.references.sample_rates");
  EXPECT_EQ(gguf_get_arr_n(a.keys, rates), 2u);
  EXPECT_EQ(static_cast<const int32_t*>(gguf_get_arr_data(a.keys, rates))[1], 44100);
  ggml_tensor* t = ggml_get_tensor(a.context, "latent");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ne[0], 4);
  EXPECT_EQ(t->ne[1], 6);
  // Without normalization there is no target.
  refs.normalized = false;
  write_irodori_voice_file(dir.file("b.gguf"), latent, 4, sha, refs);
  Gguf b(dir.file("b.gguf"));
  // gguf_find_key gives -1 for an absent key. refs.lufs still holds -18 here, so it is the
  // normalized flag, not the value, that decides whether the key is written.
  EXPECT_EQ(gguf_find_key(b.keys, "irodori-tts-voice.lufs"), -1);
  EXPECT_FALSE(gguf_get_val_bool(b.keys, gguf_find_key(b.keys, "irodori-tts-voice.normalized")));
  // An earlier file under the name stays whole when a new one cannot be written over it.
  EXPECT_THROW(write_irodori_voice_file(dir.file("a.gguf/x"), latent, 4, sha, refs), Error);
  EXPECT_EQ(folder(dir), (std::vector<std::string>{"a.gguf", "b.gguf"}));
}

TEST(IrodoriVoice, JoinedReferencesLimit) {
  std::vector<EncodedReference> refs(2);
  // 60 frames of ones and 40 of twos, four values each: the total is 100 frames, and the differing
  // values show where one reference ends and the next begins.
  refs[0].latent.assign(4 * 60, 1.0f);
  refs[1].latent.assign(4 * 40, 2.0f);
  // 16 kHz, 64 samples a frame, 6.4 s: 1600 frames; 0.4 s: 100.
  EXPECT_EQ(join_references(refs, 4, 16000, 64, 0.4, "references").size(), 400u);
  // Value 240 is the first of the second reference, which proves that the frames are joined in the
  // order given and with no gap.
  EXPECT_EQ(join_references(refs, 4, 16000, 64, 0.4, "references")[4 * 60], 2.0f);
  // 0.39 s x 16000 / 64 = 97.5 frames, which the limit counts as 98, still under the 100 given.
  // The parameter name is the caller's, passed through to the error.
  EXPECT_TRUE(fixtures::raises_error([&] { join_references(refs, 4, 16000, 64, 0.39, "reference_path"); },
                                     ErrorCode::out_of_range, "reference_path",
                                     "the references are 100 frames of the codec together and a voice takes at most "
                                     "98, 0.390000 s; give shorter references"));
}

TEST(IrodoriVoice, ErrorParameterNaming) {
  // Runs a step under with_error_parameter and flattens the outcome to "parameter|message", with
  // "other" for exceptions that are not Error and "none" when nothing was thrown.
  auto named = [](const std::function<void()>& step) {
    try {
      with_error_parameter("voice_path", step);
    } catch (const Error& e) {
      return e.parameter() + "|" + e.message();
    } catch (const std::exception& e) {
      return std::string("other|") + e.what();
    }
    return std::string("none");
  };
  // The name is filled in only where the error has none: the next case keeps its own "text".
  EXPECT_EQ(named([] { throw Error(ErrorCode::io, "cannot write"); }), "voice_path|cannot write");
  EXPECT_EQ(named([] { throw Error(ErrorCode::io, "x", "text"); }), "text|x");
  // Device and out-of-memory errors stay without a parameter, since no argument of the caller's is
  // to blame for them.
  EXPECT_EQ(named([] { throw Error(ErrorCode::device, "gone"); }), "|gone");
  EXPECT_EQ(named([] { throw Error(ErrorCode::out_of_memory, "full"); }), "|full");
  EXPECT_EQ(named([] { throw std::runtime_error("plain"); }), "other|plain");
  EXPECT_EQ(named([] {}), "none");
  // Sharing the codec prefix is not enough: the encoder and bottleneck names are taken, the
  // decoder's is not.
  EXPECT_TRUE(is_codec_encoder_tensor("codec.enc.conv_in.weight"));
  EXPECT_TRUE(is_codec_encoder_tensor("codec.bottleneck.mean.bias"));
  EXPECT_FALSE(is_codec_encoder_tensor("codec.dec.conv_in.weight"));
  EXPECT_FALSE(is_codec_encoder_tensor("speaker.norm"));
}

// A mono 16-bit WAVE file of the samples.
void write_wave(const std::string& path, const std::vector<float>& samples, int32_t rate, int channels = 1) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Two bytes a sample, counted over all channels, because the vector is written as it stands,
  // already interleaved if there is more than one.
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes, so 36 of them plus the
  // data are counted.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  // The length of the format chunk, followed by format 1, plain PCM.
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  // Bytes a second, then the bytes of one sample across all channels; at 16000 Hz mono these are
  // 32000 and 2.
  u32(static_cast<uint32_t>(rate * 2 * channels));
  u16(static_cast<uint16_t>(2 * channels));
  u16(16);
  out.write("data", 4);
  u32(bytes);
  // Clamped first, because a value beyond 1 would not fit 16 bits after scaling. A sample of 0.3
  // becomes 9830.
  for (float v : samples) u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767))));
}

// A sine under a slow sine envelope, so the level rises and falls instead of staying constant. The
// steps are per sample, so the pitch follows the rate: about 127 Hz at 16 kHz. The gain bounds the
// peak.
std::vector<float> tone(size_t n, float gain) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = gain * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0011f * static_cast<float>(i));
  return s;
}

// The CPU backend for the tests that run the codec. Tests declare it before the models that use
// it, so that it is destroyed after them.
struct Cpu {
  Cpu() : backend(ggml_backend_cpu_init()) { ggml_backend_cpu_set_n_threads(backend, 2); }
  ~Cpu() { ggml_backend_free(backend); }
  ggml_backend_t backend;
};

// Recordings made into a voice file, and the same recordings given straight to the model, make
// one voice; an embedding file gives its rows.
TEST(IrodoriVoice, FromRecordingsLatentsAndEmbeddings) {
  fixtures::TempDir dir;
  Cpu cpu;
  const fixtures::IrodoriFixture f;
  const std::string model_path = fixtures::irodori_writer(f).write_to(dir.path(), "model.gguf");
  write_wave(dir.file("a.wav"), tone(16000, 0.3f), 16000);
  // Left at its defaults: normalize, with no target of its own, so the model's -16 is what the
  // file must record.
  LoudnessOptions loudness;
  write_irodori_voice_from_references(model_path, {dir.file("a.wav")}, loudness, dir.file("v.gguf"), cpu.backend);
  Gguf g(dir.file("v.gguf"));
  ASSERT_NE(g.keys, nullptr);
  EXPECT_EQ(gguf_get_val_f32(g.keys, gguf_find_key(g.keys, "irodori-tts-voice.lufs")), -16.0f);
  EXPECT_STREQ(gguf_get_val_str(g.keys, gguf_find_key(g.keys, "irodori-tts-voice.device_kind")), "cpu");
  EXPECT_STREQ(gguf_get_val_str(g.keys, gguf_find_key(g.keys, "irodori-tts-voice.codec_sha256")),
               f.codec_sha256.c_str());
  ggml_tensor* latent = ggml_get_tensor(g.context, "latent");
  ASSERT_NE(latent, nullptr);
  // One second of sound makes 250 frames, so a frame lasts 4 ms.
  EXPECT_EQ(latent->ne[1], 250);

  IrodoriTtsModel model(model_path, cpu.backend);
  // make_voice accepts a recording or a voice file by path. The first encodes the sound now, the
  // second starts from the stored frames, and both must end in the same speaker condition.
  const IrodoriVoice from_wave = model.make_voice(dir.file("a.wav"));
  const IrodoriVoice from_file = model.make_voice(dir.file("v.gguf"));
  EXPECT_EQ(from_wave.frames, 250);
  EXPECT_EQ(from_wave.rows, 126);
  // The sizes must agree before the loop below indexes both vectors.
  ASSERT_EQ(from_file.speaker.size(), from_wave.speaker.size());
  for (size_t i = 0; i < from_wave.speaker.size(); ++i) ASSERT_NEAR(from_file.speaker[i], from_wave.speaker[i], 1e-5f);

  std::vector<float> values(3 * f.speaker_dim, 0.25f);
  write_irodori_voice_from_embedding(model_path, values, 3, dir.file("e.gguf"));
  const IrodoriVoice embedded = model.make_voice(dir.file("e.gguf"));
  // The embedding's three tokens come back as rows, bit for bit, and frames is 0 because no
  // recording lies behind them.
  EXPECT_EQ(embedded.rows, 3);
  EXPECT_EQ(embedded.frames, 0);
  EXPECT_EQ(embedded.speaker, values);

  // Kept loudness: only the peak is limited, and the file says so.
  LoudnessOptions kept;
  kept.normalize = false;
  write_wave(dir.file("b.wav"), tone(8000, 0.9f), 8000, 1);
  write_irodori_voice_from_references(model_path, {dir.file("a.wav"), dir.file("b.wav")}, kept, dir.file("k.gguf"),
                                      cpu.backend);
  Gguf k(dir.file("k.gguf"));
  EXPECT_FALSE(gguf_get_val_bool(k.keys, gguf_find_key(k.keys, "irodori-tts-voice.normalized")));
  EXPECT_EQ(gguf_find_key(k.keys, "irodori-tts-voice.lufs"), -1);
  const int64_t seconds = gguf_find_key(k.keys, "irodori-tts-voice.references.seconds");
  // 8000 samples at 8000 Hz are 1 s: the length is measured at the recording's own rate, not after
  // conversion to the codec's.
  EXPECT_EQ(static_cast<const float*>(gguf_get_arr_data(k.keys, seconds))[1], 1.0f);
  // Two recordings of one second, 250 frames each, although their rates differ.
  EXPECT_EQ(ggml_get_tensor(k.context, "latent")->ne[1], 500);
  // A target of the caller's is recorded in place of the model's.
  LoudnessOptions target;
  // normalize stays true by default; only the target changes.
  target.lufs = -20;
  write_irodori_voice_from_references(model_path, {dir.file("a.wav")}, target, dir.file("t.gguf"), cpu.backend);
  Gguf t(dir.file("t.gguf"));
  EXPECT_EQ(gguf_get_val_f32(t.keys, gguf_find_key(t.keys, "irodori-tts-voice.lufs")), -20.0f);
}

TEST(IrodoriVoice, RecordingRefusals) {
  fixtures::TempDir dir;
  Cpu cpu;
  fixtures::IrodoriFixture f;
  // One second, or 250 frames, is now the limit both for a single recording and for all of them
  // joined.
  f.reference_max_seconds = 1.0f;
  const std::string model_path = fixtures::irodori_writer(f).write_to(dir.path(), "model.gguf");
  // Right at the limit, one sample over it, and far less than a frame: 20 samples last 1.25 ms
  // against the 4 ms of a frame.
  write_wave(dir.file("exact.wav"), tone(16000, 0.3f), 16000);
  write_wave(dir.file("long.wav"), tone(16001, 0.3f), 16000);
  write_wave(dir.file("short.wav"), tone(20, 0.3f), 16000);
  const LoudnessOptions loudness;
  // The limit itself is allowed. The file v.gguf made here is used again further down, with a
  // model of another codec.
  EXPECT_NO_THROW(write_irodori_voice_from_references(model_path, {dir.file("exact.wav")}, loudness,
                                                      dir.file("v.gguf"), cpu.backend));
  // Tries to write w.gguf and returns "parameter|message", or "none" if nothing was refused. The
  // target is the same for each attempt, so one check at the end covers them all.
  auto refusal = [&](const std::vector<std::string>& paths, const std::string& model) {
    try {
      write_irodori_voice_from_references(model, paths, loudness, dir.file("w.gguf"), cpu.backend);
    } catch (const Error& e) {
      return e.parameter() + "|" + e.message();
    }
    return std::string("none");
  };
  // 16001 / 16000 = 1.0000625 s, printed as 1.000063: a single extra sample is refused, not cut
  // off.
  EXPECT_EQ(refusal({dir.file("long.wav")}, model_path),
            "reference_path|" + dir.file("long.wav") + " is 1.000063 s long; a reference voice is at most 1.000000 s");
  EXPECT_EQ(refusal({dir.file("exact.wav"), dir.file("short.wav")}, model_path),
            "references|the reference is shorter than one frame of the codec");
  // Each recording passes alone; together they are 250 + 250 = 500 frames, which only the check on
  // the joined frames can catch.
  EXPECT_EQ(refusal({dir.file("exact.wav"), dir.file("exact.wav")}, model_path),
            "references|the references are 500 frames of the codec together and a voice takes at most 250, 1.000000 "
            "s; give shorter references");
  // Only the parameter and the bar are compared, 15 characters here and 11 for model_path, leaving
  // the wording of the message open.
  EXPECT_EQ(refusal({dir.file("missing.wav")}, model_path).substr(0, 15), "reference_path|");
  EXPECT_EQ(refusal({dir.file("exact.wav")}, dir.file("missing.gguf")).substr(0, 11), "model_path|");
  EXPECT_FALSE(std::filesystem::exists(dir.file("w.gguf")));
  // A file made with another codec is refused when it is added.
  fixtures::IrodoriFixture other = f;
  other.codec_sha256 = std::string(64, 'f');
  const std::string other_path = fixtures::irodori_writer(other).write_to(dir.path(), "other.gguf");
  IrodoriTtsModel model(other_path, cpu.backend);
  try {
    // v.gguf carries the digest of the first fixture's codec, and this model holds a different
    // one; frames of one codec mean nothing to another, so the voice must not be taken.
    model.make_voice(dir.file("v.gguf"));
    FAIL() << "a voice of another codec was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_NE(e.message().find("was made with the codec of SHA-256"), std::string::npos) << e.message();
  }
  // Too few frames for one speaker patch: written, but refused when added.
  fixtures::IrodoriFixture wide = f;
  // 250 frames cannot fill one patch of 300. Writing does not look at the patch size, so the
  // refusal comes only from make_voice.
  wide.patch_size = 300;
  const std::string wide_path = fixtures::irodori_writer(wide).write_to(dir.path(), "wide.gguf");
  write_irodori_voice_from_references(wide_path, {dir.file("exact.wav")}, loudness, dir.file("p.gguf"), cpu.backend);
  IrodoriTtsModel wide_model(wide_path, cpu.backend);
  try {
    wide_model.make_voice(dir.file("p.gguf"));
    FAIL() << "a voice shorter than a patch was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::out_of_range);
    EXPECT_EQ(e.message(), "the reference is shorter than one patch of the speaker encoder");
  }
}

}  // namespace
}  // namespace speech

#include "speech/tts/irodori/irodori_voice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "gguf.h"
#include "speech/tts/irodori/irodori_file.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/irodori_fixture.h"

namespace speech {
namespace {

struct Gguf {
  explicit Gguf(const std::string& path) {
    ggml_context* meta = nullptr;
    gguf_init_params params{false, &meta};
    keys = gguf_init_from_file(path.c_str(), params);
    context = meta;
  }
  ~Gguf() {
    if (keys) gguf_free(keys);
    if (context) ggml_free(context);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int64_t i = 0; i < gguf_get_n_kv(keys); ++i) out.emplace_back(gguf_get_key(keys, i));
    return out;
  }
  gguf_context* keys = nullptr;
  ggml_context* context = nullptr;
};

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
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.01f * static_cast<float>(i);
  const std::string voice = dir.file("voice.gguf");
  write_irodori_voice_from_embedding(model, values, 3, voice);
  Gguf g(voice);
  ASSERT_NE(g.keys, nullptr);
  EXPECT_EQ(g.names(), (std::vector<std::string>{"general.architecture", "speech.layout", "speech.requires",
                                                 "irodori-tts-voice.source", "irodori-tts-voice.model"}));
  EXPECT_STREQ(gguf_get_val_str(g.keys, gguf_find_key(g.keys, "irodori-tts-voice.model")),
               (f.repo_url + "/tree/" + f.revision).c_str());
  EXPECT_EQ(gguf_get_val_u32(g.keys, gguf_find_key(g.keys, "speech.layout")), 2u);
  ASSERT_EQ(gguf_get_n_tensors(g.keys), 1);
  ggml_tensor* t = ggml_get_tensor(g.context, "speaker");
  ASSERT_NE(t, nullptr);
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
  const std::vector<float> wide(3 * (f.speaker_dim + 1), 0.5f);
  try {
    write_irodori_voice_from_embedding(model, wide, 3, dir.file("voice.gguf"));
    FAIL() << "a wrong width passed";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(e.parameter(), "embedding");
    EXPECT_EQ(e.message(), "the embedding has 17 values a token, and Irodori-TTS Tiny's speaker condition 16; give an "
                           "embedding learned against this model");
  }
  const std::vector<float> right(2 * f.speaker_dim, 0.5f);
  try {
    write_irodori_voice_from_embedding(dir.file("missing.gguf"), right, 2, dir.file("voice.gguf"));
    FAIL() << "a missing model passed";
  } catch (const Error& e) {
    EXPECT_EQ(e.parameter(), "model_path");
  }
  // A folder that does not exist: nothing is written, the error names voice_path.
  try {
    write_irodori_voice_from_embedding(model, right, 2, dir.file("no/voice.gguf"));
    FAIL() << "a missing folder passed";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::io);
    EXPECT_EQ(e.parameter(), "voice_path");
    EXPECT_EQ(e.message(), "cannot write " + dir.file("no/voice.gguf") + "; check that its folder exists and is writable");
  }
  // A target that cannot be replaced (a folder): the temporary file is gone again.
  std::filesystem::create_directory(dir.file("taken.gguf"));
  EXPECT_THROW(write_irodori_voice_from_embedding(model, right, 2, dir.file("taken.gguf")), Error);
  EXPECT_EQ(folder(dir), (std::vector<std::string>{"model.gguf", "taken.gguf"}));
}

TEST(IrodoriVoice, ReferencesFileKeysInOrder) {
  fixtures::TempDir dir;
  const std::vector<float> latent(4 * 6, 0.25f);
  VoiceReferences refs;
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
  EXPECT_EQ(gguf_find_key(b.keys, "irodori-tts-voice.lufs"), -1);
  EXPECT_FALSE(gguf_get_val_bool(b.keys, gguf_find_key(b.keys, "irodori-tts-voice.normalized")));
  // An earlier file under the name stays whole when a new one cannot be written over it.
  EXPECT_THROW(write_irodori_voice_file(dir.file("a.gguf/x"), latent, 4, sha, refs), Error);
  EXPECT_EQ(folder(dir), (std::vector<std::string>{"a.gguf", "b.gguf"}));
}

TEST(IrodoriVoice, JoinedReferencesLimit) {
  std::vector<EncodedReference> refs(2);
  refs[0].latent.assign(4 * 60, 1.0f);
  refs[1].latent.assign(4 * 40, 2.0f);
  // 16 kHz, 64 samples a frame, 6.4 s: 1600 frames; 0.4 s: 100.
  EXPECT_EQ(join_references(refs, 4, 16000, 64, 0.4, "references").size(), 400u);
  EXPECT_EQ(join_references(refs, 4, 16000, 64, 0.4, "references")[4 * 60], 2.0f);
  try {
    join_references(refs, 4, 16000, 64, 0.39, "reference_path");
    FAIL() << "too long passed";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::out_of_range);
    EXPECT_EQ(e.parameter(), "reference_path");
    EXPECT_EQ(e.message(), "the references are 100 frames of the codec together and a voice takes at most 98, "
                           "0.390000 s; give shorter references");
  }
}

TEST(IrodoriVoice, ErrorParameterNaming) {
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
  EXPECT_EQ(named([] { throw Error(ErrorCode::io, "cannot write"); }), "voice_path|cannot write");
  EXPECT_EQ(named([] { throw Error(ErrorCode::io, "x", "text"); }), "text|x");
  EXPECT_EQ(named([] { throw Error(ErrorCode::device, "gone"); }), "|gone");
  EXPECT_EQ(named([] { throw Error(ErrorCode::out_of_memory, "full"); }), "|full");
  EXPECT_EQ(named([] { throw std::runtime_error("plain"); }), "other|plain");
  EXPECT_EQ(named([] {}), "none");
  EXPECT_TRUE(is_codec_encoder_tensor("codec.enc.conv_in.weight"));
  EXPECT_TRUE(is_codec_encoder_tensor("codec.bottleneck.mean.bias"));
  EXPECT_FALSE(is_codec_encoder_tensor("codec.dec.conv_in.weight"));
  EXPECT_FALSE(is_codec_encoder_tensor("speaker.norm"));
}

}  // namespace
}  // namespace speech

// The synthesis families' converters (reference/<family>/convert.py) run as child processes on
// tiny checkpoints in their publishers' layouts; what they write is quantized and spoken by the
// real `speech` program, and checked number by number against an evaluation of the checkpoint
// itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/file_run.h"
#include "speech/cli/cli_test_support.h"
#include "speech/core/devices.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"
#include "speech/tts/qwen3/qwen3_tts_codec.h"
#include "speech/tts/qwen3/qwen3_tts_model.h"
#include "speech/tts/qwen3/qwen3_tts_talker.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using cli::testing_support::Outcome;
using cli::testing_support::slurp;
using fixtures::TempDir;

std::string reference_script(const std::string& family, const std::string& name) {
  return std::string(TOVAMI_SOURCE_DIR) + "/reference/" + family + "/" + name;
}

Outcome python(const std::vector<std::string>& args) {
  TempDir dir;
  tovami::platform::testing::FileRun run;
  run.program = TOVAMI_PYTHON;
  run.args = args;
  run.input = "/dev/null";
  run.output = (dir.path() / "out").string();
  run.error = (dir.path() / "err").string();
  const int status = tovami::platform::testing::RunWithFiles(run);
  return {status, slurp(run.output), slurp(run.error)};
}

std::string last_line(const std::string& text) {
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  const size_t at = s.rfind('\n');
  return at == std::string::npos ? s : s.substr(at + 1);
}

// Every name in the folder, so that a refusal can be seen to leave nothing behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + k));
  return v;
}

// The samples of a mono WAVE of 16-bit or float samples, checked for its header's sizes.
std::vector<float> wave_samples(const std::string& bytes) {
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  std::vector<float> samples;
  size_t at = 12;
  uint16_t format = 0, bits = 0;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = u32_at(bytes, at + 4);
    if (id == "fmt ") {
      format = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 8]) | static_cast<uint8_t>(bytes[at + 9]) << 8);
      bits = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 22]) | static_cast<uint8_t>(bytes[at + 23]) << 8);
    } else if (id == "data") {
      EXPECT_EQ(at + 8 + size, bytes.size());
      const char* p = bytes.data() + at + 8;
      if (format == 3 && bits == 32) {
        samples.resize(size / 4);
        std::memcpy(samples.data(), p, samples.size() * 4);
      } else {
        EXPECT_EQ(format, 1);
        EXPECT_EQ(bits, 16);
        for (uint32_t i = 0; i + 1 < size; i += 2) {
          int16_t v;
          std::memcpy(&v, p + i, 2);
          samples.push_back(static_cast<float>(v) / 32768.0f);
        }
      }
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << "the WAVE has no data chunk";
  return samples;
}

class Qwen3TtsConvert : public ::testing::Test {
 protected:
  // A tiny checkpoint (with the fault named, if any) in `dir`/name.
  fs::path checkpoint(const std::string& name, const std::string& fault = "") {
    const fs::path folder = dir.path() / name;
    std::vector<std::string> args = {reference_script("qwen3-tts", "tiny_checkpoint.py"), folder.string()};
    if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
    const Outcome made = python(args);
    EXPECT_EQ(made.status, 0) << made.err;
    return folder;
  }
  Outcome convert(const fs::path& folder, const fs::path& out, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {reference_script("qwen3-tts", "convert.py"),
                                     folder.string(),
                                     out.string(),
                                     "--repo",
                                     "tovami/qwen3-tts-tiny",
                                     "--revision",
                                     "abc123"};
    args.insert(args.end(), more.begin(), more.end());
    return python(args);
  }
  TempDir dir;
};

TEST_F(Qwen3TtsConvert, ConvertsQuantizesAndSpeaks) {
  const fs::path folder = checkpoint("ck");
  const fs::path f32 = dir.path() / "tiny-f32.gguf";
  const Outcome converted = convert(folder, f32);
  ASSERT_EQ(converted.status, 0) << converted.err;
  // The pin entry of what was written comes last.
  const std::string pin = last_line(converted.out);
  EXPECT_EQ(pin.rfind("{\"id\": \"qwen3-tts-0.6b:f32\"", 0), 0u) << pin;
  EXPECT_NE(pin.find("\"size\": " + std::to_string(fs::file_size(f32)) + ","), std::string::npos) << pin;
  EXPECT_NE(pin.find("\"revision\": \"abc123\""), std::string::npos) << pin;
  const Outcome named = convert(folder, dir.path() / "named.gguf", {"--name", "my-voice"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(last_line(named.out).rfind("{\"id\": \"my-voice:f32\"", 0), 0u) << named.out;

  const fs::path q8 = dir.path() / "tiny-q8.gguf";
  const Outcome quantized = cli::testing_support::speech({"quantize", f32.string(), q8.string(), "--type", "q8_0"});
  ASSERT_EQ(quantized.status, 0) << quantized.err;
  // The voice tables, the languages and the generation defaults come from the checkpoint's config.
  const Outcome info = cli::testing_support::speech({"info", q8.string()});
  ASSERT_EQ(info.status, 0) << info.err;
  for (const char* line :
       {"size label     0.6B\n", "finetune       CustomVoice\n",
        "source         https://huggingface.co/tovami/qwen3-tts-tiny at abc123\n", "weight type    Q8_0\n",
        "languages      en, zh\n", "voices         aiden         en, male: English\n",
        "eric          zh, male: Chinese, Sichuan dialect\n", "vivian        zh, female: Chinese\n",
        "top_k                       int, default 30,", "code_predictor_temperature  float, default 0.7, above 0"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  }
  for (const char* voice : {"aiden", "eric"}) {
    const fs::path wav = dir.path() / (std::string(voice) + ".wav");
    const Outcome spoken = cli::testing_support::speech(
        {"tts", q8.string(), "--device", "cpu", "--threads", "2", "--voice", voice, "-o", wav.string(), "hello"});
    // Random weights seldom pick the end code: reaching the longest the model makes is the warning status 3.
    ASSERT_TRUE(spoken.status == 0 || (spoken.status == 3 && spoken.err.find("stopped there") != std::string::npos))
        << spoken.status << ": " << spoken.err;
    const std::vector<float> samples = wave_samples(slurp(wav));
    // Whole frames of 8 samples, at most the 64 frames generation_config.json allows.
    EXPECT_GT(samples.size(), 0u) << voice;
    EXPECT_EQ(samples.size() % 8, 0u) << voice;
    EXPECT_LE(samples.size(), 64u * 8u) << voice;
    for (float s : samples) ASSERT_TRUE(std::isfinite(s) && std::fabs(s) <= 1.0f) << voice;
  }
}

// In a Hugging Face cache folder the repository and revision come from its path; written into
// folders, the files take the catalogue's names.
TEST_F(Qwen3TtsConvert, NamesFromTheCacheFolder) {
  const fs::path snapshot =
      dir.path() / "hub" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-CustomVoice" / "snapshots" / "0123abcd";
  fs::create_directories(snapshot.parent_path());
  const Outcome made = python({reference_script("qwen3-tts", "tiny_checkpoint.py"), snapshot.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  const Outcome converted = python({reference_script("qwen3-tts", "convert.py"), snapshot.string(), out.string()});
  ASSERT_EQ(converted.status, 0) << converted.err;
  const fs::path f32 = out / "Qwen3-TTS-12Hz-0.6B-CustomVoice-F32.gguf";
  ASSERT_TRUE(fs::exists(f32)) << converted.out;
  EXPECT_NE(last_line(converted.out).find("\"revision\": \"0123abcd\""), std::string::npos) << converted.out;
  const Outcome quantized = cli::testing_support::speech({"quantize", f32.string(), out.string(), "--type", "q8_0"});
  ASSERT_EQ(quantized.status, 0) << quantized.err;
  const fs::path q8 = out / "Qwen3-TTS-12Hz-0.6B-CustomVoice-Q8_0.gguf";
  ASSERT_TRUE(fs::exists(q8)) << quantized.out << quantized.err;
  const Outcome info = cli::testing_support::speech({"info", q8.string()});
  EXPECT_NE(info.out.find("source         https://huggingface.co/Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice at 0123abcd\n"),
            std::string::npos)
      << info.out;
}

// The converted file's talker, code predictor and codec give the numbers of a double-precision
// evaluation of the checkpoint in its own layout, so a split, transposed or misread weight fails.
TEST_F(Qwen3TtsConvert, AgreesWithTheUpstreamLayout) {
  const fs::path folder = checkpoint("ck");
  const fs::path f32 = dir.path() / "tiny-f32.gguf";
  const Outcome converted = convert(folder, f32);
  ASSERT_EQ(converted.status, 0) << converted.err;
  const std::vector<int32_t> text = {104, 105, 271, 32, 273, 274};
  const std::vector<int32_t> codes = {1034, 1035, 1036, 1060, 1030, 1031};
  const std::vector<int32_t> frames = {1, 2, 3, 4, 5, 6, 63, 62, 61, 0, 3, 7, 12, 40, 33};
  std::unique_ptr<ggml_backend, fixtures::BackendFree> backend(start_device(choose_device("cpu"), 2));
  Qwen3TtsModel model(f32.string(), backend.get());
  Talker& talker = model.talker();
  std::vector<float> got = talker.text_embeddings(text);
  std::vector<float> rows = got;
  const std::vector<float> codec_rows = talker.codec_embeddings(codes);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] += codec_rows[i];
  talker.prefill(rows, static_cast<int64_t>(codes.size()), 16);
  got.insert(got.end(), talker.logits().begin(), talker.logits().end());
  got.insert(got.end(), talker.hidden_state().begin(), talker.hidden_state().end());
  const std::vector<float> first = talker.predictor_start(9);
  got.insert(got.end(), first.begin(), first.end());
  const std::vector<float> second = talker.predictor_next(1, 11);
  got.insert(got.end(), second.begin(), second.end());
  std::vector<float> samples;
  model.codec().reset();
  model.codec().decode(frames, 5, samples);
  got.insert(got.end(), samples.begin(), samples.end());

  auto list = [](const std::vector<int32_t>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
  };
  const fs::path inputs = dir.path() / "inputs.json";
  std::ofstream(inputs) << "{\"text\":" << list(text) << ",\"codec\":" << list(codes)
                        << ",\"cp\":[9,11],\"frames\":" << list(frames) << "}";
  const fs::path want_path = dir.path() / "want.bin";
  const Outcome ran = python(
      {reference_script("qwen3-tts", "upstream_reference.py"), folder.string(), inputs.string(), want_path.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::vector<float> want = fixtures::read_floats(want_path.string());
  ASSERT_EQ(got.size(), want.size());
  // The projected text rows and the codec run in F32 throughout. The talker and the code predictor
  // keep their keys and values in F16, so their numbers agree to about 1e-3 of their largest.
  struct Part {
    const char* name;
    size_t size;
    bool f16_cache;
  };
  const std::vector<Part> parts = {{"text rows", text.size() * 32, false}, {"talker logits", 1088, true},
                                   {"talker hidden state", 32, true},      {"code predictor, step 0", 48, true},
                                   {"code predictor, step 1", 48, true},   {"samples", 40, false}};
  size_t at = 0;
  for (const Part& part : parts) {
    ASSERT_LE(at + part.size, want.size()) << part.name;
    float largest = 0.0f;
    for (size_t i = at; i < at + part.size; ++i) largest = std::max(largest, std::fabs(want[i]));
    const float tolerance = part.f16_cache ? 2e-3f * (1.0f + largest) : 1e-4f * (1.0f + largest);
    for (size_t i = at; i < at + part.size; ++i)
      ASSERT_NEAR(got[i], want[i], tolerance) << part.name << ", value " << i - at;
    at += part.size;
  }
  EXPECT_EQ(at, want.size());
}

TEST_F(Qwen3TtsConvert, RefusesEachFaultLeavingNothing) {
  struct Case {
    const char* fault;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing-tensor", "lacks the tensor talker.model.layers.1.mlp.up_proj.weight"},
      {"missing-codec-tensor",
       "speech_tokenizer/model.safetensors lacks the tensor decoder.decoder.2.block.3.conv1.conv.weight"},
      {"extra-tensor",
       "holds the tensor talker.model.layers.0.self_attn.q_proj.bias, which this converter does not expect"},
      {"transposed",
       "the tensor talker.model.layers.0.self_attn.q_proj.weight has the shape [32, 24], where the config gives [24, "
       "32]"},
      {"unknown-dtype",
       "speech_tokenizer/model.safetensors: the tensor decoder.pre_conv.conv.bias has the type F8_E5M2, which this "
       "converter does not read"},
      {"kv-heads", "the talker num_attention_heads 4 is not a multiple of num_key_value_heads 3"},
      {"activation",
       "code_predictor_config: the code predictor hidden_act is 'gelu', where the qwen3-tts layout runs silu"},
      {"quantizers", "num_quantizers 4 differs from the talker's num_code_groups 3"},
      {"speaker-id", "talker_config.spk_id: Aiden is 5000, outside 0 to 1087"},
      {"unknown-language", "names the language 'klingon', which has no known ISO 639 code"},
      {"base-model", "tts_model_type is 'base'"},
      {"missing-merges", "merges.txt is missing"},
      {"index-names-absent",
       "model.safetensors.index.json lists talker.model.norm.bias in model-00001-of-00002.safetensors, which does not "
       "hold it"},
      {"truncated", "speech_tokenizer/model.safetensors: the data of the tensor"},
      {"not-safetensors", "speech_tokenizer/model.safetensors is not a safetensors file"},
  };
  const fs::path out_folder = dir.path() / "out";
  fs::create_directory(out_folder);
  for (const Case& c : cases) {
    const fs::path folder = checkpoint(c.fault, c.fault);
    const Outcome refused = convert(folder, out_folder / "m.gguf");
    EXPECT_EQ(refused.status, 1) << c.fault << ": " << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.fault << ": " << refused.err;
    EXPECT_EQ(refused.err.find("Traceback"), std::string::npos) << c.fault << ": " << refused.err;
    EXPECT_EQ(refused.out, "") << c.fault;
    EXPECT_TRUE(names_in(out_folder).empty()) << c.fault;
  }
  // Without a repository or revision, and outside a Hugging Face cache, nothing says where it came from.
  const fs::path folder = checkpoint("plain");
  const Outcome unnamed =
      python({reference_script("qwen3-tts", "convert.py"), folder.string(), (out_folder / "m.gguf").string()});
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_NE(unnamed.err.find("name its repository with --repo"), std::string::npos) << unnamed.err;
  EXPECT_TRUE(names_in(out_folder).empty());
  // A speaker the converter's table lacks is refused until a voices file describes it.
  const fs::path extra = checkpoint("extra-speaker", "unknown-speaker");
  const Outcome unknown = convert(extra, out_folder / "m.gguf");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("the speaker Zed is not one this converter knows; describe it in a --voices file"),
            std::string::npos)
      << unknown.err;
  EXPECT_TRUE(names_in(out_folder).empty());
  const fs::path voices = dir.path() / "voices.json";
  std::ofstream(voices) << R"({"Zed": {"language": "en", "gender": "male", "description": "English, low"}})";
  const Outcome described = convert(extra, out_folder / "m.gguf", {"--voices", voices.string()});
  EXPECT_EQ(described.status, 0) << described.err;
  const Outcome info = cli::testing_support::speech({"info", (out_folder / "m.gguf").string()});
  EXPECT_NE(info.out.find("zed           en, male: English, low\n"), std::string::npos) << info.out;
}

// The families whose checkpoints' layout is not publicly identified have a converter that says so.
TEST(TtsConvert, FamiliesWithoutAKnownLayoutSaySoAndExitTwo) {
  TempDir dir;
  for (const char* family : {"irodori-tts", "drama3"}) {
    const fs::path out = dir.path() / (std::string(family) + ".gguf");
    const Outcome ran = python({reference_script(family, "convert.py"), dir.path().string(), out.string()});
    EXPECT_EQ(ran.status, 2) << family << ": " << ran.err;
    EXPECT_EQ(ran.err.rfind(std::string(family) + "/convert.py: ", 0), 0u) << ran.err;
    EXPECT_NE(ran.err.find("not publicly identified"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("download the model file from its Hugging Face repository"), std::string::npos) << ran.err;
    EXPECT_FALSE(fs::exists(out)) << family;
  }
}

}  // namespace
}  // namespace speech

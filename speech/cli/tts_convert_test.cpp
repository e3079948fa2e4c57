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
#include <span>
#include <string>
#include <vector>

#include "platform/testing/file_run.h"
#include "speech/cli/cli_test_support.h"
#include "speech/core/devices.h"
#include "speech/core/model_file.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"
#include "speech/tts/drama3/drama3_audio_decoder.h"
#include "speech/tts/drama3/drama3_codec.h"
#include "speech/tts/drama3/drama3_file.h"
#include "speech/tts/drama3/drama3_text_model.h"
#include "speech/tts/qwen3/qwen3_tts_codec.h"
#include "speech/tts/qwen3/qwen3_tts_model.h"
#include "speech/tts/qwen3/qwen3_tts_talker.h"
#include "testsupport/files.h"
#include "testsupport/published.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using cli::testing_support::Outcome;
using tovami::testsupport::ReadFile;
using fixtures::TempDir;

// Tests the Python converters for two speech synthesis families from checkpoint to sound. A helper
// makes a tiny checkpoint, optionally with one named fault; the converter turns it into a model
// file, and the speech program quantizes, describes and speaks that file. The numeric tests load
// the converted file in this process, collect the values of its stages in one long vector and
// compare that with the output of a reference script, so both sides must keep the same order. The
// refusal tests demand a clear message and an output folder left empty. The fixtures hold the
// command lines and temporary folders that the tests share.
std::string reference_script(const std::string& family, const std::string& name) {
  return std::string(TOVAMI_SOURCE_DIR) + "/reference/" + family + "/" + name;
}

Outcome python(const std::vector<std::string>& args) { return cli::testing_support::run_program(TOVAMI_PYTHON, args); }

// Trailing newlines go first, as the last line would otherwise be empty: "a\nb\n" gives "b". Text
// of one line comes back whole.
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
  // Directory order is unspecified; sorting makes the result the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads 4 bytes lowest first, as WAVE stores its sizes: 10 00 00 00 is 16.
uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + k));
  return v;
}

// The samples of a mono WAVE of 16-bit or float samples, checked for its header's sizes.
std::vector<float> wave_samples(const std::string& bytes) {
  // These are EXPECT checks because gtest's ASSERT macros return without a value, which a function
  // returning samples cannot do.
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  std::vector<float> samples;
  // The first chunk starts after "RIFF", the size and "WAVE". The loop then walks from chunk to
  // chunk, so extra chunks before the data are passed over.
  size_t at = 12;
  uint16_t format = 0, bits = 0;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = u32_at(bytes, at + 4);
    if (id == "fmt ") {
      // The format code is the first field of the chunk and the bit depth lies 14 bytes in, both
      // low byte first. The fmt chunk must precede the data, whose reading depends on them.
      format = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 8]) | static_cast<uint8_t>(bytes[at + 9]) << 8);
      bits = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 22]) | static_cast<uint8_t>(bytes[at + 23]) << 8);
    } else if (id == "data") {
      // The data must run exactly to the end of the file, so a size left unfilled or trailing
      // bytes fail here.
      EXPECT_EQ(at + 8 + size, bytes.size());
      const char* p = bytes.data() + at + 8;
      // Format 3 is IEEE float, and its samples are copied as they are. Anything else must be
      // format 1, plain integers, of 16 bits.
      if (format == 3 && bits == 32) {
        samples.resize(size / 4);
        std::memcpy(samples.data(), p, samples.size() * 4);
      } else {
        EXPECT_EQ(format, 1);
        EXPECT_EQ(bits, 16);
        for (uint32_t i = 0; i + 1 < size; i += 2) {
          int16_t v;
          std::memcpy(&v, p + i, 2);
          // Scales to -1 up to just under 1: -32768 becomes -1.0 and 16384 becomes 0.5.
          samples.push_back(static_cast<float>(v) / 32768.0f);
        }
      }
      return samples;
    }
    // Chunks start on even offsets, so one of odd size is followed by a padding byte that its size
    // does not count.
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << "the WAVE has no data chunk";
  return samples;
}

class Qwen3TtsConvert : public ::testing::Test {
 protected:
  void SetUp() override { TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing()); }
  // A tiny checkpoint (with the fault named, if any, and values of the publisher's
  // generation_config.json changed) in `dir`/name.
  fs::path checkpoint(const std::string& name, const std::string& fault = "", const std::string& generation = "") {
    const fs::path folder = dir.path() / name;
    std::vector<std::string> args;
    // The flags are left out when empty, so the default call gives a sound checkpoint with the
    // generator's own settings.
    if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
    if (!generation.empty()) args.insert(args.end(), {"--generation", generation});
    const Outcome made = cli::testing_support::tiny_checkpoint("qwen3-tts", folder, args);
    // A failed generator is reported here with its stderr; the caller still gets the path and goes
    // on.
    EXPECT_EQ(made.status, 0) << made.err;
    return folder;
  }
  // Names the repository and revision itself, because a temporary folder gives the converter
  // nothing to derive them from. Tests of that derivation call python() directly instead.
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
  // The publisher's generation_config.json, in its own spelling (subtalker_dosample), with values
  // other than the defaults.
  const fs::path folder =
      checkpoint("ck", "", R"({"top_k": 30, "subtalker_temperature": 0.7, "subtalker_dosample": false})");
  const fs::path f32 = dir.path() / "tiny-f32.gguf";
  const Outcome converted = convert(folder, f32);
  ASSERT_EQ(converted.status, 0) << converted.err;
  // The pin entry of what was written comes last.
  const std::string pin = last_line(converted.out);
  // The entry must open with this id; rfind from position 0 matches at the start alone.
  EXPECT_EQ(pin.rfind("{\"id\": \"qwen3-tts-0.6b:f32\"", 0), 0u) << pin;
  EXPECT_NE(pin.find("\"size\": " + std::to_string(fs::file_size(f32)) + ","), std::string::npos) << pin;
  EXPECT_NE(pin.find("\"revision\": \"abc123\""), std::string::npos) << pin;
  // --name replaces the part before the colon, while the weight type after it still comes from the
  // file.
  const Outcome named = convert(folder, dir.path() / "named.gguf", {"--name", "my-voice"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(last_line(named.out).rfind("{\"id\": \"my-voice:f32\"", 0), 0u) << named.out;

  const fs::path q8 = dir.path() / "tiny-q8.gguf";
  const Outcome quantized = cli::testing_support::speech({"quantize", f32.string(), q8.string(), "--type", "q8_0"});
  ASSERT_EQ(quantized.status, 0) << quantized.err;
  // The voice tables, the languages and the generation defaults come from the checkpoint's config.
  const Outcome info = cli::testing_support::speech({"info", q8.string()});
  ASSERT_EQ(info.status, 0) << info.err;
  // The values 30, 0.7 and false are those given to checkpoint() above, so these lines prove that
  // generation_config.json was read and its subtalker_ names mapped to code_predictor_ ones.
  for (const char* line :
       {"size label     0.6B\n", "finetune       CustomVoice\n",
        "source         https://huggingface.co/tovami/qwen3-tts-tiny at abc123\n", "weight type    Q8_0\n",
        "languages      en, zh\n", "voices         aiden         en, male: English\n",
        "eric          zh, male: Chinese, Sichuan dialect\n", "vivian        zh, female: Chinese\n",
        "top_k                       int, default 30,", "code_predictor_temperature  float, default 0.7, above 0",
        "code_predictor_do_sample    bool, default false;"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  }
  // One English voice and one Chinese voice with a dialect, so that both languages of the tiny
  // model are spoken.
  for (const char* voice : {"aiden", "eric"}) {
    const fs::path wav = dir.path() / (std::string(voice) + ".wav");
    const Outcome spoken = cli::testing_support::speech(
        {"tts", q8.string(), "--device", "cpu", "--threads", "2", "--voice", voice, "-o", wav.string(), "hello"});
    // Random weights seldom pick the end code: reaching the longest the model makes is the warning status 3.
    ASSERT_TRUE(spoken.status == 0 || (spoken.status == 3 && spoken.err.find("stopped there") != std::string::npos))
        << spoken.status << ": " << spoken.err;
    const std::vector<float> samples = wave_samples(ReadFile(wav));
    // Whole frames of 8 samples, at most the 64 frames generation_config.json allows.
    EXPECT_GT(samples.size(), 0u) << voice;
    EXPECT_EQ(samples.size() % 8, 0u) << voice;
    EXPECT_LE(samples.size(), 64u * 8u) << voice;
    // ASSERT stops at the first bad sample instead of reporting thousands of them.
    for (float s : samples) ASSERT_TRUE(std::isfinite(s) && std::fabs(s) <= 1.0f) << voice;
  }
}

// In a Hugging Face cache folder the repository and revision come from its path; written into
// folders, the files take the catalogue's names.
TEST_F(Qwen3TtsConvert, NamesFromTheCacheFolder) {
  // The cache spells a repository as models--OWNER--NAME and keeps a revision in a folder named
  // after it. This path must therefore read as Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice at 0123abcd.
  const fs::path snapshot =
      dir.path() / "hub" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-CustomVoice" / "snapshots" / "0123abcd";
  fs::create_directories(snapshot.parent_path());
  const Outcome made = cli::testing_support::tiny_checkpoint("qwen3-tts", snapshot);
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  // Calls the script directly, since convert() would pass --repo and --revision and hide what the
  // path provides.
  const Outcome converted = python({reference_script("qwen3-tts", "convert.py"), snapshot.string(), out.string()});
  ASSERT_EQ(converted.status, 0) << converted.err;
  // The output argument is an existing folder, so the converter chooses the file's name, ending in
  // the weight type. The quantizer below does the same and swaps F32 for Q8_0.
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

// Outside a Hugging Face cache a git clone's commit is the revision; a plain folder still needs
// one named.
TEST_F(Qwen3TtsConvert, RevisionOfAGitCloneIsItsCommit) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const fs::path plain = checkpoint("plain");
  // The repository is named and the revision is not, so the refusal can be about the revision
  // alone.
  const Outcome refused = python({reference_script("qwen3-tts", "convert.py"), plain.string(),
                                  (dir.path() / "plain.gguf").string(), "--repo", "tovami/qwen3-tts-tiny"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("name its revision with --revision"), std::string::npos) << refused.err;

  const fs::path clone = checkpoint("clone");
  auto git = [&](std::vector<std::string> args) {
    // The identity is passed on the command line because git refuses to commit without one, and a
    // test machine may have none configured.
    args.insert(args.begin(), {"-C", clone.string(), "-c", "user.name=Tovami", "-c", "user.email=tests@tovami.invalid"});
    // The three variables named last would, if set, point git at a repository or index other than
    // the clone, as can happen when tests run from a git hook.
    const Outcome ran = cli::testing_support::run_program("/usr/bin/git", args, {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string text = ran.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  git({"init", "-q"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "checkpoint"});
  const std::string commit = git({"rev-parse", "HEAD"});
  // A full SHA-1 commit id has 40 hex digits. An abbreviated or empty one would make the search
  // below prove less.
  ASSERT_EQ(commit.size(), 40u) << commit;
  const fs::path f32 = dir.path() / "clone.gguf";
  const Outcome converted = python({reference_script("qwen3-tts", "convert.py"), clone.string(), f32.string(),
                                    "--repo", "tovami/qwen3-tts-tiny"});
  ASSERT_EQ(converted.status, 0) << converted.err;
  EXPECT_NE(last_line(converted.out).find("\"revision\": \"" + commit + "\""), std::string::npos) << converted.out;
}

// The converted file's talker, code predictor and codec give the numbers of a double-precision
// evaluation of the checkpoint in its own layout, so a split, transposed or misread weight fails.
TEST_F(Qwen3TtsConvert, AgreesWithTheUpstreamLayout) {
  const fs::path folder = checkpoint("ck");
  const fs::path f32 = dir.path() / "tiny-f32.gguf";
  const Outcome converted = convert(folder, f32);
  ASSERT_EQ(converted.status, 0) << converted.err;
  // Six text tokens and six codec codes, paired by position: their embedding rows are added below
  // to form the talker's input, so the two lists must stay equally long.
  const std::vector<int32_t> text = {104, 105, 271, 32, 273, 274};
  const std::vector<int32_t> codes = {1034, 1035, 1036, 1060, 1030, 1031};
  // Fifteen codes for 5 frames, 3 to a frame. Decoding gives 5 × 8 = 40 samples, the size of the
  // last part compared.
  const std::vector<int32_t> frames = {1, 2, 3, 4, 5, 6, 63, 62, 61, 0, 3, 7, 12, 40, 33};
  // Declared before the model so that it is destroyed after it; the model works on this backend
  // for its whole life.
  std::unique_ptr<ggml_backend, fixtures::BackendFree> backend(start_device(choose_device("cpu"), 2));
  Qwen3TtsModel model(f32.string(), backend.get());
  Talker& talker = model.talker();
  // From here on `got` collects the results stage by stage. The order has to match both the
  // reference script's output and the list of parts below.
  std::vector<float> got = talker.text_embeddings(text);
  std::vector<float> rows = got;
  const std::vector<float> codec_rows = talker.codec_embeddings(codes);
  // Sums the text and codec embeddings row by row into a copy, as `got` must keep the plain text
  // rows for the comparison.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] += codec_rows[i];
  talker.prefill(rows, static_cast<int64_t>(codes.size()), 16);
  got.insert(got.end(), talker.logits().begin(), talker.logits().end());
  got.insert(got.end(), talker.hidden_state().begin(), talker.hidden_state().end());
  // The codes 9 and 11 fed to the predictor are the "cp" values in the JSON, so both sides take
  // the same two steps without drawing a code at random.
  const std::vector<float> first = talker.predictor_start(9);
  got.insert(got.end(), first.begin(), first.end());
  const std::vector<float> second = talker.predictor_next(1, 11);
  got.insert(got.end(), second.begin(), second.end());
  std::vector<float> samples;
  // Clears what the codec keeps between calls, so that decoding starts as at the beginning of a
  // stream.
  model.codec().reset();
  model.codec().decode(frames, 5, samples);
  got.insert(got.end(), samples.begin(), samples.end());

  // Writes a JSON array with no comma before the first number: {1, 2} gives [1,2].
  auto list = [](const std::vector<int32_t>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s.append(i ? "," : "").append(std::to_string(v[i]));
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
  // ASSERT, because the loops below index both vectors with the same positions.
  ASSERT_EQ(got.size(), want.size());
  // The projected text rows and the codec run in F32 throughout. The talker and the code predictor
  // keep their keys and values in F16, so their numbers agree to about 1e-3 of their largest.
  struct Part {
    const char* name;
    size_t size;
    bool f16_cache;
  };
  // The sizes add up to 192 + 1088 + 32 + 48 + 48 + 40 = 1448 values. A change in what is appended
  // to `got` needs a matching entry here, in the same place.
  const std::vector<Part> parts = {{"text rows", text.size() * 32, false}, {"talker logits", 1088, true},
                                   {"talker hidden state", 32, true},      {"code predictor, step 0", 48, true},
                                   {"code predictor, step 1", 48, true},   {"samples", 40, false}};
  size_t at = 0;
  for (const Part& part : parts) {
    ASSERT_LE(at + part.size, want.size()) << part.name;
    float largest = 0.0f;
    for (size_t i = at; i < at + part.size; ++i) largest = std::max(largest, std::fabs(want[i]));
    // The tolerance grows with the largest expected value of the part. For a largest of 3 it is
    // 8e-3 with an F16 cache and 4e-4 without.
    const float tolerance = part.f16_cache ? 2e-3f * (1.0f + largest) : 1e-4f * (1.0f + largest);
    for (size_t i = at; i < at + part.size; ++i)
      ASSERT_NEAR(got[i], want[i], tolerance) << part.name << ", value " << i - at;
    at += part.size;
  }
  // Makes sure the parts cover everything, so that no values at the end go uncompared.
  EXPECT_EQ(at, want.size());
}

TEST_F(Qwen3TtsConvert, RefusesEachFaultLeavingNothing) {
  struct Case {
    const char* fault;
    // A piece of the expected stderr that names the tensor, key or file at fault, so a refusal for
    // some other reason does not pass.
    const char* message;
  };
  // The first name of a pair is passed to the checkpoint generator as --fault. The faults reach
  // into the tensors, the configs, the index and the text files, down to a FIFO and a device in
  // place of regular files.
  const std::vector<Case> cases = {
      {"missing-tensor", "has no tensor talker.model.layers.1.mlp.up_proj.weight"},
      {"missing-codec-tensor",
       "speech_tokenizer/model.safetensors has no tensor decoder.decoder.2.block.3.conv1.conv.weight"},
      {"extra-tensor", "has no place for: talker.model.layers.0.self_attn.q_proj.bias"},
      {"transposed", "has the shape [32, 24], where the config gives [24, 32]"},
      {"unknown-dtype",
       "speech_tokenizer/model.safetensors stores the tensor decoder.pre_conv.conv.bias as F8_E5M2, which this "
       "converter does not read"},
      {"kv-heads", "the talker num_attention_heads 4 is not a multiple of num_key_value_heads 3"},
      {"activation",
       "code_predictor_config: the code predictor hidden_act is 'gelu', where the qwen3-tts layout runs silu"},
      {"quantizers", "num_quantizers 4 differs from the talker's num_code_groups 3"},
      {"speaker-id", "talker_config.spk_id: Aiden is 5000, outside 0 to 1087"},
      {"far-id", "the tensor talker.model.text_embedding.weight of"},
      {"unknown-language", "names the language 'klingon', which has no known ISO 639 code"},
      {"base-model", "tts_model_type is 'base'"},
      {"missing-merges", "merges.txt is missing"},
      {"index-names-absent",
       "model.safetensors.index.json lists talker.model.norm.bias in model-00001-of-00002.safetensors, which does not "
       "hold it"},
      {"truncated", "speech_tokenizer/model.safetensors places the tensor"},
      {"not-safetensors", "speech_tokenizer/model.safetensors is not a safetensors file"},
      {"overlapping", "places the tensors decoder.decoder.0.conv.bias and decoder.pre_conv.conv.bias on the same bytes"},
      {"dtype-list", "speech_tokenizer/model.safetensors gives the tensor decoder.pre_conv.conv.bias the dtype ["},
      {"shape-wraps", "places the tensor decoder.pre_conv.conv.bias at bytes"},
      {"merges-fifo", "merges.txt is not a regular file"},
      {"config-dev-zero", "config.json is not a regular file"},
  };
  // Kept apart from the checkpoints, so that whatever appears in it came from the converter,
  // including a temporary file left behind.
  const fs::path out_folder = dir.path() / "out";
  fs::create_directory(out_folder);
  for (const Case& c : cases) {
    const fs::path folder = checkpoint(c.fault, c.fault);
    const Outcome refused = convert(folder, out_folder / "m.gguf");
    EXPECT_EQ(refused.status, 1) << c.fault << ": " << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.fault << ": " << refused.err;
    // A Python traceback would mean that the fault ended in an uncaught exception instead of a
    // deliberate refusal.
    EXPECT_EQ(refused.err.find("Traceback"), std::string::npos) << c.fault << ": " << refused.err;
    // The pin entry goes to stdout, so a refused conversion must print nothing there.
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
  // This run succeeds and leaves m.gguf in the folder, so it has to stay after the checks that the
  // folder is empty.
  const Outcome described = convert(extra, out_folder / "m.gguf", {"--voices", voices.string()});
  EXPECT_EQ(described.status, 0) << described.err;
  const Outcome info = cli::testing_support::speech({"info", (out_folder / "m.gguf").string()});
  // Language, gender and description all come from the voices file written above.
  EXPECT_NE(info.out.find("zed           en, male: English, low\n"), std::string::npos) << info.out;
}

// The family whose checkpoints' layout is not publicly identified has a converter that says so.
TEST(TtsConvert, FamiliesWithoutAKnownLayoutSaySoAndExitTwo) {
  TempDir dir;
  for (const char* family : {"irodori-tts"}) {
    const fs::path out = dir.path() / (std::string(family) + ".gguf");
    // The folder given holds no checkpoint. The answer must not depend on what is in it.
    const Outcome ran = python({reference_script(family, "convert.py"), dir.path().string(), out.string()});
    // Status 2 sets "no converter for this family" apart from the 1 that a refused checkpoint
    // gives.
    EXPECT_EQ(ran.status, 2) << family << ": " << ran.err;
    EXPECT_EQ(ran.err.rfind(std::string(family) + "/convert.py: ", 0), 0u) << ran.err;
    EXPECT_NE(ran.err.find("not publicly identified"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("download the model file from its Hugging Face repository"), std::string::npos) << ran.err;
    EXPECT_FALSE(fs::exists(out)) << family;
  }
}

class Drama3Convert : public ::testing::Test {
 protected:
  // A tiny checkpoint (with the fault named, if any) and its codec in `dir`/name.
  fs::path checkpoint(const std::string& name, const std::string& fault = "", const std::string& codec = "pth") {
    return make_at(dir.path() / name, fault, codec);
  }
  // Takes a full path, where checkpoint() takes a name inside `dir`; the cache test needs a folder
  // several levels down. The codec format decides which kind of codec file is written.
  static fs::path make_at(const fs::path& folder, const std::string& fault = "", const std::string& codec = "pth") {
    std::vector<std::string> args = {"--codec-format", codec};
    if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
    const Outcome made = cli::testing_support::tiny_checkpoint("drama3", folder, args);
    EXPECT_EQ(made.status, 0) << made.err;
    return folder;
  }
  // Passes the codec and the settings as files inside the checkpoint folder. Unlike the Qwen3
  // fixture it names no repository or revision, so a test outside a cache folder has to add
  // named().
  static Outcome convert(const fs::path& folder, const fs::path& out, const std::vector<std::string>& more = {},
                         const std::string& codec = "codec.pth") {
    std::vector<std::string> args = {reference_script("drama3", "convert.py"), folder.string(), out.string(),
                                     "--codec", (folder / codec).string(), "--settings",
                                     (folder / "settings.json").string()};
    args.insert(args.end(), more.begin(), more.end());
    return python(args);
  }
  static std::vector<std::string> named() { return {"--repo", "tovami/drama3-tiny", "--revision", "abc123"}; }
  TempDir dir;
};

TEST_F(Drama3Convert, ConvertsQuantizesAndSpeaks) {
  const fs::path folder = checkpoint("ck");
  const fs::path f32 = dir.path() / "tiny-f32.gguf";
  const Outcome converted = convert(folder, f32, named());
  ASSERT_EQ(converted.status, 0) << converted.err;
  const std::string pin = last_line(converted.out);
  EXPECT_EQ(pin.rfind("{\"id\": \"drama-3:f32\"", 0), 0u) << pin;
  // The entry must give the exact length of the file that was written, with the comma included so
  // that a longer number does not match.
  EXPECT_NE(pin.find("\"size\": " + std::to_string(fs::file_size(f32)) + ","), std::string::npos) << pin;
  EXPECT_NE(pin.find("\"revision\": \"abc123\""), std::string::npos) << pin;
  // A copy of the usual flags with the new name added; the id then changes before the colon and
  // keeps its :f32.
  std::vector<std::string> renamed = named();
  renamed.insert(renamed.end(), {"--name", "my-drama"});
  const Outcome again = convert(folder, dir.path() / "named.gguf", renamed);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(last_line(again.out).rfind("{\"id\": \"my-drama:f32\"", 0), 0u) << again.out;

  // The tiny model's rows are too narrow for a block type, so F16 is the type it quantizes to.
  const fs::path f16 = dir.path() / "tiny-f16.gguf";
  const Outcome quantized = cli::testing_support::speech({"quantize", f32.string(), f16.string(), "--type", "f16"});
  ASSERT_EQ(quantized.status, 0) << quantized.err;
  const Outcome info = cli::testing_support::speech({"info", f16.string()});
  ASSERT_EQ(info.status, 0) << info.err;
  // Source, weight type, rate, text limit and sampling range are read back from the quantized
  // file, so quantizing must have carried them over.
  for (const char* line : {"source         https://huggingface.co/tovami/drama3-tiny at abc123\n",
                           "weight type    F16\n", "task           synthesis at 16000 Hz",
                           "text           at most 400 tokens\n", "top_k           int, default 30, from 1 to 13;"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  }
  // The second text holds a speaker marker, so markup inside the text is tried as well as plain
  // words.
  for (const char* text : {"hello world", "<|speaker:1|> hello"}) {
    const fs::path wav = dir.path() / "spoken.wav";
    const Outcome spoken = cli::testing_support::speech(
        {"tts", f16.string(), "--device", "cpu", "--threads", "2", "--voice", "none", "-o", wav.string(), text});
    // Random weights seldom pick the end id: reaching the longest the model makes is the warning status 3.
    ASSERT_TRUE(spoken.status == 0 || (spoken.status == 3 && spoken.err.find("stopped there") != std::string::npos))
        << spoken.status << ": " << spoken.err;
    const std::vector<float> samples = wave_samples(ReadFile(wav));
    // Whole frames of 4 samples, at most the 40 frames of a chunk the settings allow.
    EXPECT_GT(samples.size(), 0u) << text;
    // A remainder would mean that the codec cut a frame short.
    EXPECT_EQ(samples.size() % 4, 0u) << text;
    for (float s : samples) ASSERT_TRUE(std::isfinite(s) && std::fabs(s) <= 1.0f) << text;
  }
}

// In a Hugging Face cache folder the repository and revision come from its path; written into a
// folder, the file takes the catalogue's name. The codec may also come as safetensors.
TEST_F(Drama3Convert, NamesFromTheCacheFolder) {
  // To be read back as the repository fishaudio/drama-3 at revision 0123abcd, since the call below
  // passes neither.
  const fs::path snapshot = dir.path() / "hub" / "models--fishaudio--drama-3" / "snapshots" / "0123abcd";
  fs::create_directories(snapshot.parent_path());
  make_at(snapshot, "", "safetensors");
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  const Outcome converted = convert(snapshot, out, {}, "codec.safetensors");
  ASSERT_EQ(converted.status, 0) << converted.err;
  std::vector<std::string> names = names_in(out);
  // One file and no more: a leftover temporary would show here. It is an ASSERT because names[0]
  // is read next.
  ASSERT_EQ(names.size(), 1u);
  // The start and the end of the name are checked and the middle is left open.
  EXPECT_EQ(names[0].rfind("Drama-", 0), 0u) << names[0];
  EXPECT_NE(names[0].find("-v3-F32.gguf"), std::string::npos) << names[0];
  EXPECT_NE(last_line(converted.out).find("\"revision\": \"0123abcd\""), std::string::npos) << converted.out;
  const Outcome info = cli::testing_support::speech({"info", (out / names[0]).string()});
  EXPECT_NE(info.out.find("source         https://huggingface.co/fishaudio/drama-3 at 0123abcd\n"), std::string::npos)
      << info.out;
}

// The converted text model and audio decoder give the numbers of a double-precision evaluation of
// the checkpoint in its own layout (the query/gate split of each head, the [Q|Gate|K|V] rows of the
// decoder's attention, zero-centred norms, FP8 experts with block scales, fused experts, the
// lm_head's rows, the codebook rows of the shared embedding), and the converted codec decodes and
// encodes as the codec's state dict does (weight norms folded in both spellings, the convolutions'
// taps, the strided convolutions' halves, the transformers' rows, the filled residual codebooks).
TEST_F(Drama3Convert, AgreesWithTheUpstreamLayout) {
  const fs::path folder = checkpoint("ck");
  const fs::path f32 = dir.path() / "tiny-f32.gguf";
  const Outcome converted = convert(folder, f32, named());
  ASSERT_EQ(converted.status, 0) << converted.err;
  // Text tokens, and speech rows whose main token is the semantic id of their first code.
  const std::vector<std::vector<int32_t>> rows = {{266, 0, 0, 0},  {104, 0, 0, 0},  {270, 0, 0, 0}, {278, 5, 7, 2},
                                                  {284, 11, 3, 9}, {105, 0, 0, 0},  {273, 0, 10, 1}, {261, 0, 0, 0}};
  auto numbers = [](const std::vector<int32_t>& v) {
    std::string text = "[";
    for (size_t i = 0; i < v.size(); ++i) text.append(i ? "," : "").append(std::to_string(v[i]));
    return text + "]";
  };
  std::vector<int32_t> flat;
  std::string json = "{\"rows\":[";
  for (size_t r = 0; r < rows.size(); ++r) {
    // The program takes the rows as one flat run of 8 × 4 = 32 numbers, while the JSON keeps them
    // nested. Building both in one loop keeps them equal.
    flat.insert(flat.end(), rows[r].begin(), rows[r].end());
    json += (r ? "," : "") + numbers(rows[r]);
  }
  json += "]";
  // The audio decoder over the states of four rows, then a frame after them. The states are
  // eighths, which the JSON text holds exactly.
  const int64_t dim = 16;
  const int64_t prefilled = 4;
  // Makes repeatable values from -1 to 1 in steps of an eighth. With seed 3 the first is (3 - 8) /
  // 8 = -0.625 and the second (8 - 8) / 8 = 0.
  auto eighths = [](int64_t count, int seed) {
    std::vector<float> v;
    for (int64_t i = 0; i < count; ++i) v.push_back(static_cast<float>((i * 5 + seed) % 17 - 8) / 8.0f);
    return v;
  };
  auto list = [](const std::vector<float>& v) {
    std::string text = "[";
    // std::to_string writes six decimals. An eighth needs three, so the script reads exactly the
    // numbers used here.
    for (size_t i = 0; i < v.size(); ++i) text.append(i ? "," : "").append(std::to_string(v[i]));
    return text + "]";
  };
  // Four rows of 16 states, 64 values, for the prefill; the single row below is the state of the
  // frame that follows.
  const std::vector<float> states = eighths(prefilled * dim, 3);
  const std::vector<float> state = eighths(dim, 11);
  // The semantic ids start at 273, so token 280 stands for code 7, the first code expected of the
  // drawn frame.
  const int32_t token = 280;
  // The codes that the callback returns for the two residual codebooks in place of a random draw.
  // The JSON below repeats them as [3,8]; change both together.
  const std::vector<int32_t> drawn = {3, 8};
  json += ",\"decoder\":{\"states\":" + list(states) + ",\"state\":" + list(state) + ",\"token\":" +
          std::to_string(token) + ",\"codes\":[3,8],\"rows\":[";
  // Runs to `prefilled` inclusive, which gives five rows: one more than there are states, just as
  // the prefill call below receives them.
  for (int64_t r = 0; r <= prefilled; ++r) json += (r ? "," : "") + numbers(rows[static_cast<size_t>(r)]);
  json += "],\"row\":" + numbers(rows[prefilled]) + "}";
  // Seven frames, more than the post-module's window; residual codes past the 10 entries of
  // their codebooks decode as the last entry.
  const int64_t frames = 7;
  // Twenty-one codes, 3 for each of the 7 frames. They include 10 and 11, which lie past the ends
  // of the smaller residual codebooks.
  const std::vector<int32_t> frame_codes = {0, 5, 11, 3, 7, 2, 9, 1, 9, 4, 11, 0, 6, 2, 8, 3, 10, 5, 1, 7, 11};
  json += ",\"codec\":{\"frames\":7,\"codes\":" + numbers(frame_codes);
  // Ten frames of a recording to encode, as the JSON text holds them.
  std::vector<float> recording;
  for (int i = 0; i < 40; ++i) {
    // Each sample is rounded to six decimals as text and then parsed back, so the encoder here and
    // the script start from the same number, not from two slightly different sines.
    const std::string text = std::to_string(0.5 * std::sin(i * 0.7) + 0.3 * std::sin(i * 2.1));
    recording.push_back(std::stof(text));
    // The first sample opens the array and the rest are preceded by a comma. Forty samples make
    // ten frames of 4.
    json += (i ? "," : ",\"samples\":[") + text;
  }
  json += "]}}";
  const fs::path inputs = dir.path() / "inputs.json";
  std::ofstream(inputs) << json;
  const fs::path want_path = dir.path() / "want.bin";
  const Outcome ran = python(
      {reference_script("drama3", "upstream_reference.py"), folder.string(), inputs.string(), want_path.string(),
       (folder / "codec.pth").string(), (folder / "settings.json").string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::vector<float> want = fixtures::read_floats(want_path.string());

  std::unique_ptr<ggml_backend, fixtures::BackendFree> backend(start_device(choose_device("cpu"), 2));
  const std::shared_ptr<ModelFile> file = ModelFile::load(f32.string(), backend.get(), drama3_file_layout());
  Drama3TextModel model(*file, backend.get());
  const auto count = static_cast<int64_t>(rows.size());
  // Done before the step, with room for all eight rows.
  model.reset(count);
  std::vector<float> got = model.step(model.embed(flat, count), count);
  const int64_t hidden = model.config().hidden;
  // The head is applied to the last row alone, which begins at (8 - 1) × 16 = 112 in the states.
  const std::vector<float> logits =
      model.head(std::span<const float>(got).subspan(static_cast<size_t>((count - 1) * hidden)));
  // Noted before the logits are appended, as `got` grows from here on: 8 × 16 = 128 states.
  const size_t text_states = got.size();
  got.insert(got.end(), logits.begin(), logits.end());
  EXPECT_EQ(logits.size(), 13u);
  // The decoder states above were built with a fixed width of 16. If the tiny model's width
  // changes, this stops the test before they are misread.
  ASSERT_EQ(hidden, dim);

  Drama3AudioDecoder decoder(*file, backend.get());
  decoder.reset(prefilled + 1);
  // Four states go with five rows, 20 numbers.
  decoder.prefill(states, std::span<const int32_t>(flat).first(static_cast<size_t>((prefilled + 1) * 4)), prefilled);
  std::vector<int32_t> codes;
  // The callback stands in for the sampler: it records the scores offered for a codebook and
  // returns a fixed code, so later scores depend on known choices. Codebooks are numbered from 1
  // here, hence the - 1.
  decoder.draw_frame(codes, state, rows[prefilled], token, [&](int32_t codebook, std::span<const float> values) {
    got.insert(got.end(), values.begin(), values.end());
    return drawn[static_cast<size_t>(codebook - 1)];
  });
  // The first code is not drawn but follows from the token, 280 - 273 = 7; the other two are those
  // the callback returned.
  EXPECT_EQ(codes, (std::vector<int32_t>{7, 3, 8}));
  const size_t decoded = got.size();

  Drama3Codec codec(*file, backend.get());
  // Decoding has to start from an empty state, since the expected samples are those of a stream's
  // beginning.
  codec.reset_decoding();
  const std::vector<float> samples = codec.decode(frame_codes, frames);
  EXPECT_EQ(samples.size(), static_cast<size_t>(frames * 4));
  got.insert(got.end(), samples.begin(), samples.end());
  const size_t codec_samples = got.size();
  // The encoder's codes, exactly (the evaluation keeps its choices clear of ties).
  const std::vector<int32_t> encoded = codec.encode(recording);
  // Ten frames of 3 codes. They stay out of `got` because they are compared for equality, not
  // within a tolerance.
  ASSERT_EQ(encoded.size(), 30u);
  // The script writes the codes after all the other values, so they sit in `want` right behind the
  // part that `got` covers.
  ASSERT_EQ(got.size() + encoded.size(), want.size());
  for (size_t i = 0; i < encoded.size(); ++i)
    EXPECT_EQ(encoded[i], static_cast<int32_t>(want[got.size() + i])) << "code " << i;
  // Each part within a share of its own largest value: 2e-3 where the attention caches keep F16
  // keys and values, 1e-4 in the codec, which runs in F32 throughout.
  struct Part {
    const char* name;
    // The position just past the part, not its length; a part starts where the one before it
    // ended.
    size_t end;
    float share;
  };
  size_t at = 0;
  // The text model's part takes in its logits too and so ends at 128 + 13 = 141. The parts must be
  // listed in the order they were appended.
  for (const Part& part : {Part{"text model", text_states + logits.size(), 2e-3f},
                           Part{"audio decoder", decoded, 2e-3f}, Part{"codec", codec_samples, 1e-4f}}) {
    float largest = 0.0f;
    for (size_t i = at; i < part.end; ++i) largest = std::max(largest, std::fabs(want[i]));
    // Values that are all near zero would agree within the tolerance whatever the model did, so
    // each part must hold something of real size.
    EXPECT_GT(largest, 0.05f) << part.name;
    for (size_t i = at; i < part.end; ++i)
      ASSERT_NEAR(got[i], want[i], part.share * (1.0f + largest)) << part.name << ", value " << i - at;
    at = part.end;
  }
}

TEST_F(Drama3Convert, RefusesEachFaultLeavingNothing) {
  struct Case {
    const char* fault;
    // A piece of the message, chosen to point at the key, tensor or file that the fault damaged.
    const char* message;
  };
  // The faults cover the text model's tensors, the config, the tokenizer, the settings and the
  // codec. Where a message continues with a path or a computed number, the expected piece stops
  // before it.
  const std::vector<Case> cases = {
      {"missing-tensor", "has no tensor model.language_model.layers.1.mlp.shared_expert.up_proj.weight"},
      {"extra-tensor", "has no place for: model.language_model.layers.1.self_attn.q_proj.bias"},
      {"transposed",
       "the tensor model.language_model.layers.1.self_attn.q_proj.weight of "},
      {"unknown-dtype",
       "stores the tensor model.language_model.layers.0.linear_attn.dt_bias as F8_E5M2, which this converter does "
       "not read"},
      {"missing-scale", "has no tensor model.language_model.layers.0.mlp.experts.2.up_proj.weight_scale_inv"},
      {"experts-per-token", "text_config: num_experts_per_tok 5 is more than num_experts 4"},
      {"semantic-ids", "the semantic ids 273 to 285 are not the audio decoder's vocab_size 12 codes"},
      {"template", "speech_template_version is 'reference-plain-v2'"},
      {"bad-config", "config.json is not valid JSON"},
      {"pre-tokenizer", "tokenizer.json: the pre-tokenizer's splitting pattern"},
      {"missing-piece", "settings.json prompt lacks the key reference_speech"},
      {"missing-codec-tensor", "codec.pth lacks the convolution decoder.model.1.block.3.block.1"},
      {"extra-codec-tensor",
       "codec.pth holds tensors this family's layout has no place for: quantizer.semantic_quantizer.extra.weight"},
      {"weight-norm-half", "codec.pth lacks the tensor"},
      {"codebook-too-large", "the residual codebooks have 14 entries, more than the 12 codes the audio decoder draws"},
      {"codebook-count", "the codec has 3 residual codebooks, where"},
      {"unreadable-codec", "cannot read"},
      {"codec-bomb", "codec.pth declares 67"},
  };
  const fs::path out_folder = dir.path() / "out";
  // Holds the converter's output and nothing else, so it must still be empty after each refusal.
  fs::create_directory(out_folder);
  for (const Case& c : cases) {
    const fs::path folder = checkpoint(c.fault, c.fault);
    // The repository and revision are given, so a refusal cannot come from their absence.
    const Outcome refused = convert(folder, out_folder / "m.gguf", named());
    EXPECT_EQ(refused.status, 1) << c.fault << ": " << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.fault << ": " << refused.err;
    // The message must open with the converter's own prefix, so nothing else, such as a library's
    // warning, may come before it on stderr.
    EXPECT_EQ(refused.err.rfind("convert: ", 0), 0u) << c.fault << ": " << refused.err;
    EXPECT_EQ(refused.err.find("Traceback"), std::string::npos) << c.fault << ": " << refused.err;
    // No pin entry may be printed for a file that was not written.
    EXPECT_EQ(refused.out, "") << c.fault;
    EXPECT_TRUE(names_in(out_folder).empty()) << c.fault;
  }
}

}  // namespace
}  // namespace speech

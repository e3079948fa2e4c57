// The checkpoint converters of reference/: a tiny checkpoint in each publisher's own layout,
// written by the test, goes through the converter, `speech quantize` and the engine, and the
// converted model's numbers agree with a NumPy evaluation written from the publisher's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/file_run.h"
#include "speech/asr/fastconformer/fastconformer_model.h"
#include "speech/asr/fastconformer/fastconformer_transducer.h"
#include "speech/asr/qwen3/qwen3_asr_model.h"
#include "speech/asr/silero/silero_vad.h"
#include "speech/cli/cli_test_support.h"
#include "speech/core/devices.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"
#include "testsupport/files.h"
#include "testsupport/published.h"

namespace speech {
namespace {

namespace fs = std::filesystem;
using cli::testing_support::Outcome;
using tovami::testsupport::ReadFile;
using cli::testing_support::speech;
using cli::testing_support::spoken_wave;
using fixtures::BackendFree;
using fixtures::TempDir;
using fixtures::read_floats;
using fixtures::write_floats;

const std::string kSource = TOVAMI_SOURCE_DIR;

// Runs a program to its end, output and errors in files.
Outcome run_program(const std::string& program, const std::vector<std::string>& args) {
  // The clones a test makes are its own, whatever repository the caller is in.
  return cli::testing_support::run_program(program, args, {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"});
}

// Runs Debian's python3 on a script of the sources.
Outcome python(const std::string& script, const std::vector<std::string>& args) {
  // The script's path is relative to the source root, and its own arguments follow it in the order
  // given.
  std::vector<std::string> all = {kSource + "/" + script};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(TOVAMI_PYTHON, all);
}

// Makes `folder` a git clone holding what is in it, committed; its commit.
std::string commit_folder(const fs::path& folder) {
  const std::string git = "/usr/bin/git";
  // The order matters: add needs the repository that init makes, and commit needs the staged
  // files. The identity is passed with -c because git refuses to commit without a name and an
  // address, which a test machine may not have configured.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"init", "-q"}, {"add", "-A"},
        {"-c", "user.name=Tovami", "-c", "user.email=tests@tovami.invalid", "commit", "-q", "-m", "checkpoint"}}) {
    std::vector<std::string> args = {"-C", folder.string()};
    args.insert(args.end(), step.begin(), step.end());
    const Outcome r = run_program(git, args);
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. After a
    // failed step the later ones still run and report too.
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const Outcome head = run_program(git, {"-C", folder.string(), "rev-parse", "HEAD"});
  EXPECT_EQ(head.status, 0) << head.err;
  // Cuts at the newline that rev-parse prints. With no newline find gives npos and the whole
  // output is returned, so a failed git can yield an empty string, which the caller has to check
  // for.
  return head.out.substr(0, head.out.find('\n'));
}

// Takes the names as one comma-separated string, as in "torch, yaml, google.protobuf".
bool has_modules(const std::string& modules) { return fixtures::python_has(modules); }

// Makes one check after the loop, so a mismatch gives a single message with the index and both
// values instead of one for each element. The sizes are asserted first because the loop reads
// `want` at the indices of `got`. That assertion returns from this helper alone, and the calling
// test goes on.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const float e = std::fabs(got[i] - want[i]);
    if (!(e <= worst)) {
      worst = e;
      at = i;
    }
  }
  EXPECT_LE(worst, tolerance) << what << ": worst at " << at << ", " << got[at] << " against " << want[at];
}

// The pin line a converter prints last: its id and the written file's size.
void expect_pin_line(const Outcome& r, const std::string& id, const fs::path& file, const std::string& revision) {
  // Only the last non-empty line counts, so a program may print progress before it. Empty output
  // leaves this empty and fails the searches. The searches include JSON's quotes and one space
  // after the colon, so the line's spacing matters as well. file_size throws when the file is
  // missing, which is why callers assert the exit status first.
  std::string last;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  EXPECT_NE(last.find("\"id\": \"" + id + "\""), std::string::npos) << r.out;
  EXPECT_NE(last.find("\"size\": " + std::to_string(fs::file_size(file))), std::string::npos) << r.out;
  EXPECT_NE(last.find("\"revision\": \"" + revision + "\""), std::string::npos) << r.out;
}

// Every file of a folder, for checking that a refused conversion leaves nothing behind.
std::set<std::string> names_in(const fs::path& folder) {
  // Looks at one level and keeps bare names, so a leftover temporary file shows up just as a
  // finished model would.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// `fault` is the word passed to the generator's --fault, and it also labels the case in a failure.
struct Refused {
  const char* fault;
  const char* message;  // a part of the refusal
};

// Each fault: exit status 1, a message naming what is wrong, and no output file.
void expect_refusals(const std::string& generator, const std::string& converter, const std::string& input_name,
                     const std::vector<std::string>& extra_args, const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each fault gets a folder of its own, so nothing one case writes can reach the next.
    TempDir dir;
    const std::string input = (dir.path() / input_name).string();
    const Outcome made = python(generator, {input, "--fault", c.fault});
    // Asserted so that a generator that fails is not taken for a converter that refuses. The
    // assertion returns from this helper, so the remaining faults are not tried.
    ASSERT_EQ(made.status, 0) << made.err;
    // The output has a folder apart from the input, which lets the last check demand that it is
    // entirely empty.
    const fs::path out_dir = dir.path() / "out";
    fs::create_directories(out_dir);
    std::vector<std::string> args = {input, (out_dir / "model.gguf").string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    const Outcome r = python(converter, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Python also exits with 1 on an uncaught exception, so the status alone cannot tell a refusal
    // from a crash; the missing traceback does.
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    EXPECT_TRUE(names_in(out_dir).empty()) << r.err;
  }
}

// --- Qwen3-ASR -------------------------------------------------------------------------------

const std::string kQwenMake = "reference/qwen3-asr/tiny_checkpoint.py";
const std::string kQwenConvert = "reference/qwen3-asr/convert.py";

// A rigged checkpoint, as BF16 shards of the original layout or as one F32 file of the -hf layout
// in a Hugging Face cache (whose path gives the repository and revision), becomes a file that
// `speech quantize` makes a Q8_0 file of, and the engine hears "hello world" in English in
// spoken audio.
TEST(Qwen3AsrConverter, CheckpointQuantizesAndRecognizes) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  // GTEST_SKIP returns from the test body, so nothing below runs without the module.
  if (!has_modules("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  struct Case {
    const char* folder;
    std::vector<std::string> make, convert;
    const char* pin;
    const char* revision;
    const char* source;
    const char* quantized;  // the name GGUF's convention gives it
  };
  // The first case names its repository and revision by flags. The second passes none, and the
  // cache path supplies them: models--Qwen--Qwen3-ASR-0.6B-hf with snapshots/5f1e2d3c reads as
  // Qwen/Qwen3-ASR-0.6B-hf at 5f1e2d3c. Its source keeps the "-hf", while the pin and the
  // quantized file's name drop it.
  const std::vector<Case> cases = {
      {"Qwen3-ASR-Tiny", {"--dtype", "BF16", "--shards", "2"}, {"--repo", "tovami/Qwen3-ASR-Tiny", "--revision", "0123abc"},
       "qwen3-asr-1m:f32", "0123abc", "https://huggingface.co/tovami/Qwen3-ASR-Tiny at 0123abc",
       "Qwen3-ASR-1M-Q8_0.gguf"},
      {"models--Qwen--Qwen3-ASR-0.6B-hf/snapshots/5f1e2d3c", {"--hf", "--tied"}, {}, "qwen3-asr-0.6b:f32", "5f1e2d3c",
       "https://huggingface.co/Qwen/Qwen3-ASR-0.6B-hf at 5f1e2d3c", "Qwen3-ASR-0.6B-Q8_0.gguf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    const fs::path checkpoint = dir.path() / c.folder;
    std::vector<std::string> make = {checkpoint.string(), "--rigged"};
    make.insert(make.end(), c.make.begin(), c.make.end());
    ASSERT_EQ(python(kQwenMake, make).status, 0);
    // Named unlike the model on purpose of the checks below: neither the pin expected nor the
    // quantized file's name can be had from "tiny-f32".
    const fs::path f32 = dir.path() / "tiny-f32.gguf";
    std::vector<std::string> convert = {checkpoint.string(), f32.string()};
    convert.insert(convert.end(), c.convert.begin(), c.convert.end());
    const Outcome converted = python(kQwenConvert, convert);
    ASSERT_EQ(converted.status, 0) << converted.err;
    expect_pin_line(converted, c.pin, f32, c.revision);

    const Outcome info = speech({"info", f32.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(c.source), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("en, zh"), std::string::npos) << info.out;

    // Into a folder, the file takes the name of GGUF's convention.
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    // The type is given in lower case, and the name expected in the folder carries it as Q8_0.
    const Outcome quantized = speech({"quantize", f32.string(), out.string(), "--type", "q8_0"});
    ASSERT_EQ(quantized.status, 0) << quantized.err;
    const fs::path q8 = out / c.quantized;
    ASSERT_TRUE(fs::exists(q8)) << quantized.err;
    const std::string wave = spoken_wave(dir.path(), "hello", "hello world");
    const Outcome heard = speech({"asr", q8.string(), wave});
    ASSERT_EQ(heard.status, 0) << heard.err;
    // Compares all of standard output, so the transcript and its newline must be the only things
    // printed there.
    EXPECT_EQ(heard.out, "hello world\n");
  }
}

// Features of the file's window and filter bank, the encoder over them (three strided
// convolutions per chunk, the flattened projection, positions, blocks, projector) and greedy
// decoding from the prompt agree with NumPy over the checkpoint's own tensors.
TEST(Qwen3AsrConverter, ConvertedModelMatchesTheCheckpointInNumPy) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!has_modules("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  TempDir dir;
  const fs::path checkpoint = dir.path() / "checkpoint";
  ASSERT_EQ(python(kQwenMake, {checkpoint.string(), "--dtype", "F16"}).status, 0);
  const fs::path f32 = dir.path() / "m.gguf";
  // The revision has to be named, because this temporary folder is neither a cache folder nor a
  // git clone, and the converter refuses such a folder without one.
  const Outcome converted = python(kQwenConvert, {checkpoint.string(), f32.string(), "--revision", "r1"});
  ASSERT_EQ(converted.status, 0) << converted.err;

  // Declared before the model, which works on the raw pointer. Locals are destroyed in reverse
  // order, so the backend is freed only after the model is gone.
  std::unique_ptr<ggml_backend, BackendFree> backend(start_device(choose_device("cpu"), 2));
  Qwen3AsrModel model(f32.string(), backend.get());
  // 0.65 s: 65 frames, three whole convolution chunks of 20 and a part of one, over two attention
  // windows of 40 frames.
  std::vector<float> samples(10400);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // A 330 Hz tone that swells and fades, plus a small term that jumps about with i * i % 1013
    // and spreads energy over other frequencies. It is the same on each run, and its peak of at
    // most 0.35 stays well inside the sample range.
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 330 * t) * std::sin(7 * t) +
                                    0.05 * std::sin(0.37 * static_cast<double>(i * i % 1013)));
  }
  const std::vector<float> features = model.frontend().features(samples);
  auto [audio, encoded] = model.encoder().encode(features, [](int64_t) { return true; });
  ASSERT_TRUE(encoded);
  // The encoder's output is one flat vector, so its size over the row width of 64 gives the number
  // of audio tokens; the token limit test gets the same count through decoder().hidden().
  const PromptTokens prompt = model.prompt().build(Qwen3AsrRequest{"context", std::nullopt, ""},
                                                   static_cast<int64_t>(audio.size() / 64));
  const std::vector<float> rows = model.decoder().embed_prompt(prompt, audio);
  // Prefill comes before generate, which continues from the prompt. It is told the number of
  // prompt ids because the rows are flat as well.
  ASSERT_TRUE(model.decoder().prefill(rows, static_cast<int64_t>(prompt.ids.size()), [](int64_t) { return true; }));
  const GenerationResult generated = model.decoder().generate([](int64_t) { return true; }, nullptr);
  ASSERT_TRUE(generated.finished);

  // The script is given only the folder, so the file names are the contract: samples.bin,
  // features.bin and prompt.txt go in, features_ref.bin and encoded_ref.bin come back.
  write_floats(dir.file("samples.bin"), samples);
  write_floats(dir.file("features.bin"), features);
  {
    // The enclosing block closes the stream, and so flushes it, before the script reads the file.
    std::ofstream ids(dir.file("prompt.txt"));
    for (int32_t id : prompt.ids) ids << id << ' ';
  }
  // The 8 passed here belongs with the cut to 8 tokens below; the two lists could not be equal if
  // one changed alone.
  const Outcome ref = python("reference/qwen3-asr/numpy_reference.py",
                             {checkpoint.string(), dir.path().string(), "8"});
  ASSERT_EQ(ref.status, 0) << ref.err;
  // The stages are compared in the order they run, so the first failure points at the stage where
  // the numbers part. The encoder's tolerance is ten times the one for the features.
  expect_near(features, read_floats(dir.file("features_ref.bin")), 2e-4f, "features");
  expect_near(audio, read_floats(dir.file("encoded_ref.bin")), 2e-3f, "encoder");
  std::vector<int32_t> expected;
  std::istringstream in(ref.out);
  // The script prints its token ids on standard output, separated by whitespace; reading ends at
  // the first word that is not a number.
  for (int32_t t; in >> t;) expected.push_back(t);
  // The smaller of 8 and the size keeps the end iterator in range. If generation stopped after 5
  // tokens, the comparison fails on the length instead of reading past the end.
  std::vector<int32_t> got(generated.tokens.begin(),
                           generated.tokens.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(8, generated.tokens.size())));
  EXPECT_EQ(got, expected);
  // Asks for at least three different ids, since a model repeating one token could agree with the
  // reference by accident.
  EXPECT_GE(std::set<int32_t>(expected.begin(), expected.end()).size(), 3u);
}

// The head the publisher trained apart from the embedding is the file's own table, a tied one is
// the embedding; generation_config.json's limit of new tokens is the file's, and without one a
// model that never ends stops after its audio's worth of tokens.
TEST(Qwen3AsrConverter, KeepsAnUntiedHeadAndLimitsNewTokens) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!has_modules("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  struct Case {
    std::vector<std::string> make;
    bool own_head;
    std::optional<uint64_t> file_limit;
  };
  // A --max-new-tokens of 0 is expected to leave the decoder without a limit of its own, while 40
  // is carried through as it stands.
  const std::vector<Case> cases = {
      {{"--max-new-tokens", "0"}, true, std::nullopt},
      {{"--tied", "--max-new-tokens", "40"}, false, 40},
  };
  std::vector<float> samples(10400);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  for (const Case& c : cases) {
    // The first flag serves as the label, "--max-new-tokens" or "--tied", so a further case should
    // start with a different one.
    SCOPED_TRACE(c.make.front());
    TempDir dir;
    const fs::path checkpoint = dir.path() / "checkpoint";
    // With --endless the model does not finish by itself, so the number of tokens generated shows
    // the limit and nothing else.
    std::vector<std::string> make = {checkpoint.string(), "--rigged", "--endless"};
    make.insert(make.end(), c.make.begin(), c.make.end());
    ASSERT_EQ(python(kQwenMake, make).status, 0);
    const fs::path f32 = dir.path() / "m.gguf";
    const Outcome converted = python(kQwenConvert, {checkpoint.string(), f32.string(), "--revision", "r1"});
    ASSERT_EQ(converted.status, 0) << converted.err;

    std::unique_ptr<ggml_backend, BackendFree> backend(start_device(choose_device("cpu"), 2));
    Qwen3AsrModel model(f32.string(), backend.get());
    // With a tied head the file holds no separate output table, and the decoder scores with the
    // embedding.
    EXPECT_EQ(model.file().is_loaded("dec.output"), c.own_head);
    EXPECT_EQ(model.decoder().max_new_tokens(), c.file_limit);
    auto [audio, encoded] = model.encoder().encode(model.frontend().features(samples), [](int64_t) { return true; });
    ASSERT_TRUE(encoded);
    const int64_t audio_tokens = static_cast<int64_t>(audio.size()) / model.decoder().hidden();
    const PromptTokens prompt = model.prompt().build(Qwen3AsrRequest{"", std::nullopt, ""}, audio_tokens);
    const std::vector<float> rows = model.decoder().embed_prompt(prompt, audio);
    ASSERT_TRUE(model.decoder().prefill(rows, static_cast<int64_t>(prompt.ids.size()), [](int64_t) { return true; }));
    const GenerationResult generated = model.decoder().generate([](int64_t) { return true; }, nullptr);
    EXPECT_TRUE(generated.reached_limit);
    // The file's limit wins where there is one, so the second case must give exactly 40 tokens.
    // Otherwise the limit is 16 more than the audio tokens: 10 audio tokens would allow 26.
    const uint64_t limit = c.file_limit ? *c.file_limit : static_cast<uint64_t>(audio_tokens) + 16;
    EXPECT_EQ(generated.tokens.size(), limit) << audio_tokens << " audio tokens";
    // The rigged chain runs through the head: "hello" and "world" by turns, whichever table scores them.
    ASSERT_GE(generated.tokens.size(), 8u);
    // Takes the tokens at 3, 4, 5 and 6, which decode to four words. The assertion above keeps
    // both iterators within the vector.
    EXPECT_EQ(model.tokenizer().decode({generated.tokens.begin() + 3, generated.tokens.begin() + 7}),
              " hello world hello world");
  }
}

// A checkpoint fetched as a git clone is recorded at the clone's commit; a folder inside some
// other repository is not that repository's revision, and is refused until one is named.
TEST(Qwen3AsrConverter, RevisionOfAGitCloneIsItsCommit) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!has_modules("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "inside another repository" : "a clone");
    TempDir dir;
    const fs::path clone = dir.path() / "Qwen3-ASR-0.6B";
    // In the nested case the checkpoint lies one folder below the repository's root. Git run there
    // would still find the repository by searching upwards, so a commit is within reach and must
    // not be used.
    const fs::path checkpoint = nested ? clone / "copy" : clone;
    ASSERT_EQ(python(kQwenMake, {checkpoint.string(), "--rigged"}).status, 0);
    // The checkpoint has to exist by now, because the commit takes in what the folder holds. The
    // repository is made at the clone's root in both cases.
    const std::string commit = commit_folder(clone);
    // A full SHA-1 commit id has 40 hexadecimal digits. Asserted because an empty string, left by
    // a failed git, would be found in any text searched below.
    ASSERT_EQ(commit.size(), 40u) << commit;
    const fs::path f32 = dir.path() / "m.gguf";
    const Outcome converted = python(kQwenConvert, {checkpoint.string(), f32.string()});
    if (nested) {
      EXPECT_EQ(converted.status, 1) << converted.err;
      EXPECT_NE(converted.err.find("is neither in a Hugging Face cache folder nor a git clone; name its revision with "
                                   "--revision"),
                std::string::npos)
          << converted.err;
      // The refusal must come before the output file is created, or the file must be removed
      // again.
      EXPECT_FALSE(fs::exists(f32));
      continue;
    }
    ASSERT_EQ(converted.status, 0) << converted.err;
    const std::string revision = commit;
    // The output is called m.gguf, so this id cannot come from the file's name; it matches the
    // checkpoint folder's, Qwen3-ASR-0.6B, in lower case.
    expect_pin_line(converted, "qwen3-asr-0.6b:f32", f32, revision);
    const Outcome info = speech({"info", f32.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("https://huggingface.co/Qwen/Qwen3-ASR-0.6B at " + revision), std::string::npos)
        << info.out;
    // The quantized file's pin entry carries the revision on.
    const fs::path q8 = dir.path() / "m-q8_0.gguf";
    const Outcome quantized = speech({"quantize", f32.string(), q8.string(), "--type", "q8_0"});
    ASSERT_EQ(quantized.status, 0) << quantized.err;
    // The id now starts with the "m" of the files and no longer with the model's name, while the
    // revision is still the clone's commit.
    expect_pin_line(quantized, "m:q8_0", q8, revision);
  }
}

TEST(Qwen3AsrConverter, RefusesEveryFaultOfTheCheckpoint) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!has_modules("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  // The /dev/zero and FIFO rows need the file's type checked before it is read: the first never
  // ends, and opening a FIFO for reading waits for a writer. In the last row the shape asks for
  // 295147905179352825856 bytes, which is 2 to the power 68. In 64-bit arithmetic that wraps to 0,
  // so the size has to be worked out in wider numbers to be refused with this message.
  expect_refusals(kQwenMake, kQwenConvert, "checkpoint", {},
                  {{"missing_tensor", "has no tensor thinker.audio_tower.layers.1.fc2.bias"},
                   {"extra_tensor", "has no place for: thinker.audio_tower.layers.0.self_attn.rotary.weight"},
                   {"transposed", "thinker.audio_tower.layers.0.fc1.weight of "},
                   {"unknown_dtype", "as I32, where the converter reads"},
                   {"layers_zero", "gives encoder_layers as 0"},
                   {"window_not_multiple", "n_window_infer 30, which is not a multiple"},
                   {"truncated", "model.safetensors places the tensor"},
                   {"no_vocab", "vocab.json is missing"},
                   {"no_audio_token", "has no added token <|audio_pad|>"},
                   {"language_unknown", "the language 'Klingon'"},
                   {"lm_head_transposed", "the tensor thinker.lm_head.weight of "},
                   {"vocab_id_huge", "vocab.json gives 'Ġh' the id 1000000000000, outside the 281 rows"},
                   {"config_dev_zero", "config.json is not a regular file"},
                   {"merges_dev_zero", "merges.txt is not a regular file"},
                   {"shard_fifo", "model.safetensors is not a regular file"},
                   {"config_fifo", "config.json is not a regular file"},
                   {"deep_json", "config.json is not valid JSON this converter reads: it nests too deep"},
                   {"dtype_list", "the dtype ['F32'], which is not a type's name"},
                   {"overlapping", "k_proj.bias and thinker.audio_tower.layers.0.self_attn.q_proj.bias on the same bytes"},
                   {"shape_wraps", "which do not hold 295147905179352825856 bytes"}});
}

// --- FastConformer ----------------------------------------------------------------------------

const std::string kFcMake = "reference/fastconformer/tiny_checkpoint.py";
const std::string kFcConvert = "reference/fastconformer/convert.py";

// An archive, TDT in BF16 or RNN-T (reazonspeech-nemo-v2's name, repository, licence and
// language come from the converter's table), becomes a file that `speech quantize` makes the
// Q8_0 and F16 files of, and the engine transcribes spoken audio with each.
TEST(FastConformerConverter, ArchiveQuantizesAndRecognizes) {
  // All three modules are needed by the scripts, and one missing is enough to skip the test.
  if (!has_modules("torch, yaml, google.protobuf")) GTEST_SKIP() << "python3-torch, python3-yaml or python3-protobuf is not installed; run scripts/bootstrap";
  struct Case {
    const char* file;
    std::vector<std::string> make, convert;
    const char* pin;
    const char* source;
    const char* language;
    const char* file_start;  // of the file quantize names by GGUF's convention
    const char* file_version;
  };
  // The size in the quantized name is left open up to its "K". For the second case a name such as
  // reazonspeech-nemo-90K-v2-Q8_0.gguf would pass: the version follows the size there, whereas the
  // pin is reazonspeech-v2, without "nemo".
  const std::vector<Case> cases = {
      {"parakeet-tdt-tiny.nemo", {"--dtype", "bfloat16"}, {"--languages", "en"}, "parakeet-tdt-tiny:f32",
       "https://huggingface.co/nvidia/parakeet-tdt-tiny at r1", "en", "parakeet-tdt-tiny-", "K-"},
      {"reazonspeech-nemo-v2.nemo", {"--rnnt"}, {}, "reazonspeech-v2:f32",
       "https://huggingface.co/reazon-research/reazonspeech-nemo-v2 at r1", "ja", "reazonspeech-nemo-", "K-v2-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const fs::path nemo = dir.path() / c.file;
    std::vector<std::string> make = {nemo.string()};
    make.insert(make.end(), c.make.begin(), c.make.end());
    ASSERT_EQ(python(kFcMake, make).status, 0);
    const fs::path f32 = dir.path() / "tiny-f32.gguf";
    std::vector<std::string> convert = {nemo.string(), f32.string(), "--revision", "r1"};
    convert.insert(convert.end(), c.convert.begin(), c.convert.end());
    const Outcome converted = python(kFcConvert, convert);
    ASSERT_EQ(converted.status, 0) << converted.err;
    expect_pin_line(converted, c.pin, f32, "r1");
    const Outcome info = speech({"info", f32.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(c.source), std::string::npos) << info.out;
    // Spoken once for each archive, and shared by the two quantized files.
    const std::string wave = spoken_wave(dir.path(), "hello", "hello world");
    for (const char* type : {"q8_0", "f16"}) {
      SCOPED_TRACE(type);
      // A folder for each type, so that the one file found in it is the one this run wrote and its
      // name can be read from there.
      const fs::path folder = dir.path() / type;
      fs::create_directories(folder);
      const Outcome quantized = speech({"quantize", f32.string(), folder.string(), "--type", type});
      ASSERT_EQ(quantized.status, 0) << quantized.err;
      const std::set<std::string> written = names_in(folder);
      // Asserted before the set's first element is read, which an empty set does not have.
      ASSERT_EQ(written.size(), 1u);
      const std::string name = *written.begin();
      std::string upper = type;
      // Turns "q8_0" into "Q8_0" and "f16" into "F16"; digits and the underscore stay. The cast is
      // there because toupper is undefined for negative values, which a plain char can hold.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // rfind from position 0 can match only at the start, so this asks whether the name begins
      // with the text.
      EXPECT_EQ(name.rfind(c.file_start, 0), 0u) << name;
      EXPECT_NE(name.find(std::string(c.file_version) + upper + ".gguf"), std::string::npos) << name;
      const fs::path out = folder / name;
      const Outcome heard = speech({"asr", out.string(), wave, "--language", c.language});
      ASSERT_EQ(heard.status, 0) << heard.err;
      EXPECT_FALSE(heard.out.empty());
    }
  }
}

// The features (the archive's window and filter bank), the encoder (subsampling, blocks with the
// batch norm the converter folds and the GLU halves it splits) through the joint's encoder side,
// and the prediction network and joint scores agree with NumPy over the archive's state dict.
TEST(FastConformerConverter, ConvertedModelMatchesTheArchiveInNumPy) {
  if (!has_modules("torch, yaml, google.protobuf")) GTEST_SKIP() << "python3-torch, python3-yaml or python3-protobuf is not installed; run scripts/bootstrap";
  TempDir dir;
  const fs::path nemo = dir.path() / "m.nemo";
  ASSERT_EQ(python(kFcMake, {nemo.string()}).status, 0);
  const fs::path f32 = dir.path() / "m.gguf";
  const Outcome converted = python(kFcConvert, {nemo.string(), f32.string(), "--languages", "en", "--revision", "r1"});
  ASSERT_EQ(converted.status, 0) << converted.err;

  std::unique_ptr<ggml_backend, BackendFree> backend(start_device(choose_device("cpu"), 2));
  FastConformerModel model(f32.string(), backend.get());
  // The fixed seed repeats the noise from run to run. A normal_distribution may differ between
  // standard libraries, but that does no harm, as the reference reads these very samples from
  // samples.bin.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // The 37 extra samples take the length off a round half second at 16 kHz, so the treatment of
  // the uneven end is compared too.
  std::vector<float> samples(8000 + 37);
  for (size_t i = 0; i < samples.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    samples[i] = 0.4f * std::sin(2.0f * 3.14159265f * 220.0f * t) * std::sin(3.0f * t) + noise(random);
  }
  const std::vector<float> features = model.compute_features(samples);
  const int64_t frames = model.samples_to_frames(static_cast<int64_t>(samples.size()));
  const std::vector<float> encoded = model.encode_span(features, frames);
  const int64_t joint = model.file().dimension("joint.enc.weight", 1);
  // One row of the joint's width for each encoder frame. Checked here because the span below takes
  // a whole row from the start of this vector.
  ASSERT_EQ(encoded.size(), static_cast<size_t>(model.encoder().encoder_frames(frames) * joint));

  const int32_t blank = static_cast<int32_t>(model.file().get_u32("fastconformer.decoder.blank_id"));
  // The blank goes in first, over the zero state, and three ordinary tokens follow.
  const std::vector<int32_t> tokens = {blank, 3, 5, 1};
  PredictionNetwork prediction(model.file());
  JointNetwork joint_network(model.file());
  TransducerStep step(prediction, joint_network, backend.get(), 1);
  PredictionState state = prediction.zero_state();
  // A view and not a copy, so `encoded` must neither change nor go away while the steps run. The
  // same first frame serves each step, as the other frames are compared on their own.
  const std::span<const float> frame0(encoded.data(), static_cast<size_t>(joint));
  for (int32_t t : tokens) {
    step.run(t, state, frame0);
    // Each step's state feeds the next, so the last output depends on all four tokens and a wrong
    // state shows in the comparison.
    state = state_from_step(step.result());
  }
  // Read after the loop, so this is the output for the last token, 1. The prediction comes first
  // and the scores after it, the order in which step_ref.bin is compared.
  std::vector<float> got = tensor_floats(step.result().output);
  const std::vector<float> scores = tensor_floats(step.scores());
  got.insert(got.end(), scores.begin(), scores.end());

  write_floats(dir.file("samples.bin"), samples);
  write_floats(dir.file("features.bin"), features);
  std::string list;
  // Joins the ids with commas and puts none before the first: a blank id of 14 would give
  // "14,3,5,1".
  for (int32_t t : tokens) list += (list.empty() ? "" : ",") + std::to_string(t);
  const Outcome ref = python("reference/fastconformer/numpy_reference.py", {nemo.string(), dir.path().string(), list});
  ASSERT_EQ(ref.status, 0) << ref.err;
  expect_near(features, read_floats(dir.file("features_ref.bin")), 2e-4f, "features");
  expect_near(encoded, read_floats(dir.file("encoded_ref.bin")), 2e-3f, "encoder");
  expect_near(got, read_floats(dir.file("step_ref.bin")), 2e-3f, "prediction and joint");
}

TEST(FastConformerConverter, RefusesEveryFaultOfTheArchive) {
  if (!has_modules("torch, yaml, google.protobuf")) GTEST_SKIP() << "python3-torch, python3-yaml or python3-protobuf is not installed; run scripts/bootstrap";
  // A negative variance has to be refused because folding a batch norm takes the square root of
  // the variance, which would put NaN into the weights. The header rows are refused for the size
  // they declare, 67108864 bytes or 64 MiB in the one spelled out, and the gzip row for members of
  // more than 10 times the size it is held against.
  expect_refusals(kFcMake, kFcConvert, "m.nemo", {"--languages", "en"},
                  {{"missing_tensor", "has no tensor encoder.layers.1.conv.batch_norm.running_var"},
                   {"extra_tensor", "has no place for: encoder.layers.0.self_attn.linear_pos.bias"},
                   {"transposed", "encoder.layers.0.feed_forward1.linear1.weight of model_weights.ckpt"},
                   {"unknown_dtype", "stores joint.enc.bias as int32"},
                   {"kernel_even", "conv_kernel_size 4"},
                   {"features_mismatch", "feat_in 21, where the preprocessor makes 20 features"},
                   {"not_a_tar", "is not a .nemo archive"},
                   {"no_tokenizer", "holds no SentencePiece tokenizer model"},
                   {"pieces_mismatch", "vocab_size 13, where the tokenizer has 14 pieces"},
                   {"negative_variance", "negative or not finite variance"},
                   {"weights_not_a_state_dict", "is not a readable PyTorch state dict"},
                   {"gzip_bomb", "bytes of members, more than 10 times the"},
                   {"long_name_bomb", "declares an extended header of 67108864 bytes"},
                   {"pax_bomb", "declares an extended header of"},
                   {"deflated_weights", "model_weights.ckpt of"}});
}

// --- Silero VAD -------------------------------------------------------------------------------

const std::string kVadMake = "reference/silero-vad/tiny_checkpoint.py";
const std::string kVadConvert = "reference/silero-vad/convert.py";

// The authors' safetensors file becomes a file the engine detects speech with, whose
// probabilities, window after window with the state carried, agree with NumPy over the
// checkpoint's own tensors.
TEST(SileroVadConverter, SafetensorsConvertsDetectsAndMatchesNumPy) {
  if (!has_modules("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  TempDir dir;
  const fs::path weights = dir.path() / "silero_vad_16k.safetensors";
  ASSERT_EQ(python(kVadMake, {weights.string()}).status, 0);
  const fs::path f32 = dir.path() / "vad.gguf";
  // The folder that holds the file stands for it.
  const Outcome converted = python(kVadConvert, {dir.path().string(), f32.string(), "--revision", "806dcba"});
  ASSERT_EQ(converted.status, 0) << converted.err;
  expect_pin_line(converted, "silero-vad:f32", f32, "806dcba");
  const Outcome info = speech({"info", f32.string()});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("https://github.com/snakers4/silero-vad at 806dcba"), std::string::npos) << info.out;
  // Only the exit status is checked for this recording; the probabilities are compared below, on
  // samples that the reference reads as well.
  const Outcome detected = speech({"vad", f32.string(), spoken_wave(dir.path(), "hello", "hello world")});
  ASSERT_EQ(detected.status, 0) << detected.err;

  std::unique_ptr<ggml_backend, BackendFree> backend(start_device(choose_device("cpu"), 2));
  SileroVadModel model(f32.string(), backend.get());
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  // 4708 samples make nine windows of 512 with 100 left over, so what the engine does with an
  // incomplete window is compared too.
  std::vector<float> samples(512 * 9 + 100);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The slow sine passes through about half a period over the 4708 samples, so the loudness
    // rises and falls from window to window and the carried state has something to follow.
    samples[i] = 0.5f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i)) + noise(random);
  }
  const std::vector<float> got = model.probabilities(samples);
  write_floats(dir.file("samples.bin"), samples);
  // This script takes the path of each file, unlike the other two references, which are given the
  // folder.
  const Outcome ref = python("reference/silero-vad/numpy_reference.py",
                             {weights.string(), dir.file("samples.bin"), dir.file("ref.bin")});
  ASSERT_EQ(ref.status, 0) << ref.err;
  const std::vector<float> want = read_floats(dir.file("ref.bin"));
  expect_near(got, want, 1e-4f, "probabilities");
  // Neither stuck at 0 nor at 1, so that a wrong weight shows.
  EXPECT_GT(*std::max_element(want.begin(), want.end()) - *std::min_element(want.begin(), want.end()), 0.01f);
}

TEST(SileroVadConverter, RefusesEveryFaultOfTheWeights) {
  if (!has_modules("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  // The input here is the weights file itself and not its folder. The basis_shape row rests on the
  // transform being stored as convolution filters, a real and an imaginary one for each of n_fft /
  // 2 + 1 frequencies: an n_fft of 256 gives 129 frequencies and so 258 filters, which is n_fft +
  // 2.
  expect_refusals(kVadMake, kVadConvert, "silero_vad_16k.safetensors", {},
                  {{"missing_tensor", "has no tensor lstm_cell.bias_hh"},
                   {"extra_tensor", "has no place for: conv5.weight"},
                   {"transposed", "holds conv2.weight of the shape [24, 16, 3]"},
                   {"unknown_dtype", "stores the tensor stft_conv.weight as I32"},
                   {"truncated", "places the tensor lstm_cell.bias_hh at bytes"},
                   {"basis_shape", "not (n_fft + 2, 1, n_fft)"},
                   {"not_json", "has a header that is not valid JSON"}});
}

}  // namespace
}  // namespace speech

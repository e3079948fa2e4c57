// speech import against the Python route: each family's tiny checkpoint in the publisher's
// layout goes through reference/<family>/convert.py and `speech quantize`, and through
// `speech import`, and the two files are compared byte for byte; faults of the checkpoint are
// refused with the file named and nothing written.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/file_run.h"
#include "speech/cli/cli_test_support.h"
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
using cli::testing_support::tiny_checkpoint;
using fixtures::TempDir;

const std::string kSource = TOVAMI_SOURCE_DIR;

// Runs Debian's python3 on a script of the sources (or on "-c CODE"), output and errors in files.
Outcome python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {script == "-c" ? script : kSource + "/" + script};
  all.insert(all.end(), args.begin(), args.end());
  return cli::testing_support::run_program(TOVAMI_PYTHON, all);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Replaces the checkpoint's merges.txt.
void write_merges(const fs::path& checkpoint, const std::string& text) {
  std::ofstream(checkpoint / "merges.txt", std::ios::binary | std::ios::trunc) << text;
}

// The Python route's file of `type`: the converter's F32 file, quantized unless F32 is asked.
fs::path python_route(const fs::path& dir, const std::string& converter, const std::vector<std::string>& convert_args,
                      const std::string& type) {
  const fs::path f32 = dir / "python-f32.gguf";
  if (!fs::exists(f32)) {
    const Outcome converted = python(converter, convert_args);
    EXPECT_EQ(converted.status, 0) << converted.err;
  }
  if (type == "f32") return f32;
  const fs::path quantized = dir / ("python-" + type + ".gguf");
  const Outcome q = speech({"quantize", f32.string(), quantized.string(), "--type", type});
  EXPECT_EQ(q.status, 0) << q.err;
  return quantized;
}

void expect_same_bytes(const fs::path& want, const fs::path& got) {
  ASSERT_TRUE(fs::exists(want)) << want;
  ASSERT_TRUE(fs::exists(got)) << got;
  const std::string a = ReadFile(want), b = ReadFile(got);
  ASSERT_EQ(a.size(), b.size()) << want << " against " << got;
  size_t at = 0;
  while (at < a.size() && a[at] == b[at]) ++at;
  EXPECT_EQ(at, a.size()) << want << " and " << got << " first differ at byte " << at;
}

const std::vector<std::string> kTypes = {"f32", "f16", "q8_0"};

// A Qwen3-ASR checkpoint of the tiny one's layout whose rows are whole blocks of 256 values, so
// that the K-quants apply; `scale` widens it further.
Outcome make_wide_qwen3_asr(const fs::path& folder, int scale, const std::string& dtype) {
  const std::string code =
      "import sys; sys.path.insert(0, sys.argv[1]); import tiny_checkpoint as t\n"
      "s = int(sys.argv[3])\n"
      "t.SIZES.update(d=256 * s, heads=4 * s, ffn=512 * s, hidden=256 * s, inter=512 * s, nh=4 * s, nkv=2 * s,\n"
      "               head_dim=64, layers=2 * s, dec_layers=2 * s, channels=8)\n"
      "t.make(sys.argv[2], dtype=sys.argv[4], shards=2)\n";
  return python("-c", {code, kSource + "/reference/qwen3-asr", folder.string(), std::to_string(scale), dtype});
}

// BF16 shards of the original layout named by --revision, one F16 file of the -hf layout in a
// Hugging Face cache (whose path gives the repository and revision), and one F32 file in a
// folder that names nothing (the size label from the parameter count, revision main).
TEST(Qwen3AsrImport, WritesTheConvertedAndQuantizedFileByteForByte) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!fixtures::python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  struct Case {
    const char* folder;
    std::vector<std::string> make;
    std::vector<std::string> convert;
    std::string revision;  // speech import's --revision
    bool clone = false;    // made a git clone's folder, whose commit is the revision
    std::string pinned;    // the revision of the pin line printed
  };
  const std::vector<Case> cases = {
      {"Qwen3-ASR-Tiny", {"--dtype", "BF16", "--shards", "2"}, {"--repo", "tovami/Qwen3-ASR-Tiny", "--revision", "0123abc"},
       "tovami/Qwen3-ASR-Tiny@0123abc", false, "0123abc"},
      {"models--Qwen--Qwen3-ASR-0.6B-hf/snapshots/5f1e2d3c", {"--hf", "--dtype", "F16"}, {}, "", false, "5f1e2d3c"},
      {"checkpoint", {"--rigged", "--shards", "3"}, {"--revision", "c0ffee"}, "c0ffee", false, "c0ffee"},
      // Tied to the embedding, with no limit of new tokens, in a git clone.
      {"Qwen3-ASR-1.7B", {"--tied", "--max-new-tokens", "0"}, {}, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    const fs::path checkpoint = dir.path() / c.folder;
    ASSERT_EQ(tiny_checkpoint("qwen3-asr", checkpoint, c.make).status, 0);
    std::string pinned = c.pinned;
    if (c.clone) {
      const std::string git = "cd '" + checkpoint.string() + "' && git init -q && git add . && git -c user.name=t "
                              "-c user.email=t@example.org commit -qm checkpoint";
      ASSERT_EQ(std::system(git.c_str()), 0);
      pinned = ReadFile(checkpoint / ".git" / "refs" / "heads" / "master");
      if (pinned.empty()) pinned = ReadFile(checkpoint / ".git" / "refs" / "heads" / "main");
      while (!pinned.empty() && pinned.back() == '\n') pinned.pop_back();
      ASSERT_EQ(pinned.size(), 40u);
    }
    std::vector<std::string> convert = {checkpoint.string(), (dir.path() / "python-f32.gguf").string()};
    convert.insert(convert.end(), c.convert.begin(), c.convert.end());
    for (const std::string& type : kTypes) {
      SCOPED_TRACE(type);
      const fs::path want = python_route(dir.path(), "reference/qwen3-asr/convert.py", convert, type);
      const fs::path out = dir.path() / "out";
      fs::create_directories(out);
      const fs::path got = out / ("imported-" + type + ".gguf");
      std::vector<std::string> args = {"import", checkpoint.string(), got.string(), "--type", type};
      if (!c.revision.empty()) args.insert(args.end(), {"--revision", c.revision});
      const Outcome imported = speech(args);
      ASSERT_EQ(imported.status, 0) << imported.err;
      expect_same_bytes(want, got);
      // Only the file itself is left: no header or partial file beside it.
      EXPECT_EQ(names_in(out), std::set<std::string>{got.filename().string()});
      EXPECT_NE(imported.out.find("\"size\": " + std::to_string(fs::file_size(got))), std::string::npos)
          << imported.out;
      EXPECT_NE(imported.out.find("\"revision\": \"" + pinned + "\""), std::string::npos) << imported.out;
      fs::remove(got);
    }
  }
}

// A checkpoint whose rows are whole blocks of 256 values, in each K-quant and the others.
TEST(Qwen3AsrImport, WritesKQuantsByteForByte) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!fixtures::python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  TempDir dir;
  const fs::path checkpoint = dir.path() / "Qwen3-ASR-Wide";
  const Outcome made = make_wide_qwen3_asr(checkpoint, 1, "BF16");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::string> convert = {checkpoint.string(), (dir.path() / "python-f32.gguf").string(),
                                            "--revision", "c0ffee"};
  for (const std::string type : {"q4_k", "q5_k", "q6_k", "q8_0"}) {
    SCOPED_TRACE(type);
    const fs::path want = python_route(dir.path(), "reference/qwen3-asr/convert.py", convert, type);
    const fs::path got = dir.path() / ("imported-" + type + ".gguf");
    const Outcome imported =
        speech({"import", checkpoint.string(), got.string(), "--type", type, "--revision", "c0ffee"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    expect_same_bytes(want, got);
  }
}

// The weights file itself or the folder that holds it, with the family told or found.
TEST(SileroVadImport, WritesTheConvertedFileByteForByte) {
  if (!fixtures::python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  TempDir dir;
  const fs::path folder = dir.path() / "silero";
  fs::create_directories(folder);
  const fs::path weights = folder / "silero_vad_16k.safetensors";
  ASSERT_EQ(tiny_checkpoint("silero-vad", weights).status, 0);
  const fs::path want =
      python_route(dir.path(), "reference/silero-vad/convert.py",
                   {weights.string(), (dir.path() / "python-f32.gguf").string(), "--revision", "v6.2"}, "f32");
  const std::vector<std::vector<std::string>> runs = {
      {weights.string(), "--revision", "v6.2"},
      {folder.string(), "--family", "silero-vad", "--revision", "snakers4/silero-vad@v6.2"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.front());
    const fs::path got = dir.path() / "imported.gguf";
    std::vector<std::string> args = {"import", run[0], got.string(), "--type", "f32"};
    args.insert(args.end(), run.begin() + 1, run.end());
    const Outcome imported = speech(args);
    ASSERT_EQ(imported.status, 0) << imported.err;
    expect_same_bytes(want, got);
    fs::remove(got);
  }
  // Its layout keeps every weight in F32, as speech quantize says too.
  const Outcome refused = speech(
      {"import", weights.string(), (dir.path() / "q.gguf").string(), "--type", "q8_0", "--revision", "v6.2"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("keeps most of its weights in F32"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dir.path() / "q.gguf"));
}

// Each fault: a failed run, a message naming the file at fault, and nothing left in the output
// folder, for the F32 file and a quantized one alike.
TEST(Qwen3AsrImport, RefusesAFaultyCheckpointNamingTheFile) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!fixtures::python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  struct Case {
    const char* fault;
    std::vector<std::string> make;
    // Spoils the folder further after it is made; empty: the generator's fault alone.
    std::function<void(const fs::path&)> spoil;
    std::string file;     // the file the message names, in the checkpoint folder
    std::string message;  // a part of the message
  };
  const auto shard = [](int n) { return "model-0000" + std::to_string(n) + "-of-00002.safetensors"; };
  const std::vector<Case> cases = {
      {"no_vocab", {"--fault", "no_vocab"}, {}, "vocab.json", "is missing"},
      {"no config", {}, [](const fs::path& f) { fs::remove(f / "config.json"); }, "", "config.json"},
      {"truncated file", {"--fault", "truncated"}, {}, "model.safetensors", "inside the file"},
      {"truncated shard", {"--shards", "2"},
       [&](const fs::path& f) { fs::resize_file(f / shard(2), fs::file_size(f / shard(2)) - 64); }, shard(2),
       "inside the file"},
      {"missing shard", {"--shards", "2"}, [&](const fs::path& f) { fs::remove(f / shard(1)); },
       "model.safetensors.index.json", "which is missing"},
      {"wrong dtype", {"--fault", "unknown_dtype"}, {}, "model.safetensors", "as I32"},
      {"wrong dtype in a shard", {"--fault", "unknown_dtype", "--shards", "2", "--dtype", "BF16"}, {}, shard(1),
       "as U16"},
      {"missing tensor", {"--fault", "missing_tensor"}, {}, "", "has no tensor thinker.audio_tower.layers.1.fc2.bias"},
      {"extra tensor", {"--fault", "extra_tensor"}, {}, "", "no place for: thinker.audio_tower.layers.0.self_attn.rotary"},
      {"transposed", {"--fault", "transposed"}, {}, "model.safetensors", "has the shape [24, 40]"},
      // A folder that names no revision: not a cache snapshot, not a git clone.
      {"no revision", {}, {}, "", "is neither in a Hugging Face cache folder nor a git clone"},
      {"vocabulary id past the embedding", {"--fault", "vocab_id_huge"}, {}, "vocab.json", "outside the"},
      {"config a named pipe", {"--fault", "config_fifo"}, {}, "config.json", "not a regular file"},
      {"merges a device", {"--fault", "merges_dev_zero"}, {}, "merges.txt", "not a regular file"},
      {"merge of three symbols", {}, [](const fs::path& f) { write_merges(f, "#version: 0.2\n\xC4\xA0 h\na b c\n"); },
       "merges.txt", " is not two symbols with one space between them"},
      {"weights a named pipe", {"--fault", "shard_fifo"}, {}, "model.safetensors", "not a regular file"},
      {"overlapping tensors", {"--fault", "overlapping"}, {}, "model.safetensors", "over the same bytes"},
      {"shape that wraps", {"--fault", "shape_wraps"}, {}, "model.safetensors", "more values than any file holds"},
      // Named as the converter names them.
      {"dtype a list", {"--fault", "dtype_list"}, {}, "model.safetensors", R"(the dtype ["F32"], which is not a type's name)"},
      {"config nested too deep", {"--fault", "deep_json"}, {}, "config.json", "nests more than 64 levels deep"},
      {"not a regular file", {},
       [](const fs::path& f) {
         fs::remove(f / "model.safetensors");
         fs::create_directory(f / "model.safetensors");
       },
       "model.safetensors", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    const fs::path checkpoint = dir.path() / "checkpoint";
    ASSERT_EQ(tiny_checkpoint("qwen3-asr", checkpoint, c.make).status, 0);
    if (c.spoil) c.spoil(checkpoint);
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    for (const char* type : {"f32", "q8_0"}) {
      std::vector<std::string> args = {"import", checkpoint.string(), (out / "model.gguf").string(), "--type", type,
                                       "--family", "qwen3-asr"};
      if (std::string(c.fault) != "no revision") args.insert(args.end(), {"--revision", "c0ffee"});
      const Outcome r = speech(args);
      EXPECT_EQ(r.status, 1) << r.err;
      const std::string named = c.file.empty() ? checkpoint.string() : (checkpoint / c.file).string();
      EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_TRUE(names_in(out).empty()) << r.err;
    }
  }
}

// One table of hostile safetensors headers, each through `speech import` and through
// convert.py: both take it, or both refuse it with the same words and write nothing. JSON as the
// format's reader takes it: spaces around it, metadata mapping text to text; no byte-order mark,
// no NUL, no nesting past 64 levels, no other metadata.
TEST(Qwen3AsrImport, BothRoutesTakeOrRefuseEachHostileSafetensorsHeaderAlike) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!fixtures::python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // A member before the first tensor's own, and metadata before every tensor.
  const auto in_entry = [](const std::string& member) {
    return [member](std::string header) {
      return header.insert(header.find("{\"dtype\"") + 1, "\"extra\": " + member + ", ");
    };
  };
  const auto metadata = [](const std::string& value) {
    return [value](std::string header) { return header.insert(1, "\"__metadata__\": " + value + ", "); };
  };
  struct Case {
    const char* name;
    std::function<std::string(std::string)> change;
    std::string refusal;  // empty: both take it
  };
  const std::string deep = "more than 64 levels";
  const std::vector<Case> cases = {
      // The header object and the tensor's entry are two levels.
      {"a member 64 levels deep in an entry", in_entry(nested(62)), ""},
      {"a member 65 levels deep in an entry", in_entry(nested(63)), deep},
      {"a member 70 levels deep in an entry", in_entry(nested(68)), deep},
      {"metadata 66 levels deep", metadata("{\"format\": " + nested(64) + "}"), deep},
      {"metadata 70 levels deep", metadata("{\"format\": " + nested(68) + "}"), deep},
      {"metadata of text", metadata("{\"format\": \"pt\"}"), ""},
      {"metadata null", metadata("null"), ""},
      {"metadata a list", metadata("[\"pt\"]"), "model.safetensors has __metadata__ that is not a JSON object"},
      {"metadata an empty list", metadata("[]"), "model.safetensors has __metadata__ that is not a JSON object"},
      {"metadata a number", metadata("{\"format\": 1}"), "model.safetensors has __metadata__ whose format is not a string"},
      {"a byte-order mark", [](std::string h) { return "\xef\xbb\xbf" + h; },
       "model.safetensors has a header that begins with a byte-order mark"},
      {"NUL padding", [](std::string h) { return h + std::string(8, '\0'); },
       "model.safetensors has a header that holds a NUL byte"},
      {"a NUL inside", [](std::string h) { return h.insert(h.rfind('}') + 1, std::string(1, '\0') + "junk"); },
       "model.safetensors has a header that holds a NUL byte"},
      {"space padding", [](std::string h) { return h + std::string(64, ' '); }, ""},
      {"a line break before it", [](std::string h) { return "\n" + h; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path checkpoint = dir.path() / "checkpoint";
    ASSERT_EQ(tiny_checkpoint("qwen3-asr", checkpoint).status, 0);
    const fs::path weights = checkpoint / "model.safetensors";
    const std::string file = ReadFile(weights);
    uint64_t length = 0;
    std::memcpy(&length, file.data(), 8);
    const std::string header = c.change(file.substr(8, length));
    const uint64_t changed = header.size();
    std::string written(8, '\0');
    std::memcpy(written.data(), &changed, 8);
    {
      std::ofstream out(weights, std::ios::binary | std::ios::trunc);
      out << written << header << file.substr(8 + length);
    }
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const Outcome imported = speech({"import", checkpoint.string(), (out / "imported.gguf").string(), "--type", "f32",
                                     "--family", "qwen3-asr", "--revision", "c0ffee"});
    const Outcome converted =
        python("reference/qwen3-asr/convert.py", {checkpoint.string(), (out / "converted.gguf").string(), "--revision", "c0ffee"});
    for (const Outcome* r : {&imported, &converted}) {
      const char* route = r == &imported ? "speech import" : "convert.py";
      if (c.refusal.empty()) {
        EXPECT_EQ(r->status, 0) << route << ": " << r->err;
        continue;
      }
      EXPECT_EQ(r->status, 1) << route << ": " << r->err;
      EXPECT_NE(r->err.find(weights.string()), std::string::npos) << route << ": " << r->err;
      EXPECT_NE(r->err.find(c.refusal), std::string::npos) << route << ": " << r->err;
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(names_in(out), (std::set<std::string>{"converted.gguf", "imported.gguf"}));
    } else {
      EXPECT_TRUE(names_in(out).empty());
    }
  }
}

// A value that is no weight, met while the output is being written: refused naming the
// checkpoint, and the partial output and the header beside it are gone.
TEST(Qwen3AsrImport, RefusesANaNWeightMidwayAndLeavesNothing) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!fixtures::python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  TempDir dir;
  const fs::path checkpoint = dir.path() / "checkpoint";
  ASSERT_EQ(tiny_checkpoint("qwen3-asr", checkpoint).status, 0);
  {
    // The last value of the last tensor in the file: a quiet NaN.
    std::fstream f(checkpoint / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-4, std::ios::end);
    const char nan_bits[4] = {0, 0, static_cast<char>(0xC0), 0x7F};
    f.write(nan_bits, 4);
  }
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const Outcome r = speech({"import", checkpoint.string(), (out / "model.gguf").string(), "--type", "q8_0",
                            "--revision", "c0ffee"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("not finite"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(checkpoint.string()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(".header-"), std::string::npos) << r.err;
  EXPECT_TRUE(names_in(out).empty()) << r.err;
}

// The talker's BF16 shards and the codec's speech_tokenizer/ in a Hugging Face cache (whose path
// gives the repository and revision), and in a plain folder with the repository given and the
// code predictor's sampling switched off as the publisher spells it.
TEST(Qwen3TtsImport, WritesTheConvertedAndQuantizedFileByteForByte) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!fixtures::python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  struct Case {
    const char* folder;
    std::vector<std::string> make, convert;
    std::string revision;
  };
  const std::vector<Case> cases = {
      {"models--Qwen--Qwen3-TTS-12Hz-0.6B-CustomVoice/snapshots/0a1b2c3d", {}, {}, ""},
      {"checkpoint", {"--generation", R"({"subtalker_dosample": false, "top_k": 7})"},
       {"--repo", "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice", "--revision", "9f8e7d"},
       "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice@9f8e7d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    const fs::path checkpoint = dir.path() / c.folder;
    const Outcome made = tiny_checkpoint("qwen3-tts", checkpoint, c.make);
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> convert = {checkpoint.string(), (dir.path() / "python-f32.gguf").string()};
    convert.insert(convert.end(), c.convert.begin(), c.convert.end());
    for (const std::string type : {"f32", "f16", "q8_0"}) {
      SCOPED_TRACE(type);
      const fs::path want = python_route(dir.path(), "reference/qwen3-tts/convert.py", convert, type);
      const fs::path got = dir.path() / ("imported-" + type + ".gguf");
      std::vector<std::string> args = {"import", checkpoint.string(), got.string(), "--type", type};
      if (!c.revision.empty()) args.insert(args.end(), {"--revision", c.revision});
      const Outcome imported = speech(args);
      ASSERT_EQ(imported.status, 0) << imported.err;
      expect_same_bytes(want, got);
    }
    // Into a folder, the file takes the name the converter and speech quantize give it there.
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    std::vector<std::string> args = {"import", checkpoint.string(), out.string(), "--type", "q8_0"};
    if (!c.revision.empty()) args.insert(args.end(), {"--revision", c.revision});
    const Outcome imported = speech(args);
    ASSERT_EQ(imported.status, 0) << imported.err;
    const Outcome quantized = speech({"quantize", (dir.path() / "python-f32.gguf").string(), out.string(), "--type", "q8_0"});
    ASSERT_EQ(quantized.status, 0) << quantized.err;
    // The size label is the config's tts_model_size, whatever the repository's name says.
    EXPECT_EQ(names_in(out), std::set<std::string>{"Qwen3-TTS-12Hz-0.6B-CustomVoice-Q8_0.gguf"});
  }
}

// Faults of the talker's shards, the codec's file and the config, each named.
TEST(Qwen3TtsImport, RefusesAFaultyCheckpointNamingTheFile) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!fixtures::python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  struct Case {
    const char* fault;
    std::string file;  // in the checkpoint folder; empty: the folder
    const char* message;
    // Spoils the folder further after it is made; empty: the generator's fault alone.
    std::function<void(const fs::path&)> spoil = {};
  };
  const std::vector<Case> cases = {
      {"missing-tensor", "", "has no tensor talker.model.layers.1.mlp.up_proj.weight"},
      {"transposed", "model-00002-of-00002.safetensors", "has the shape [32, 24], where the config gives [24, 32]"},
      {"unknown-dtype", "speech_tokenizer/model.safetensors", "as F8_E5M2"},
      {"truncated", "speech_tokenizer/model.safetensors", "inside the file"},
      {"not-safetensors", "speech_tokenizer/model.safetensors", "header length"},
      {"missing-codec-tensor", "speech_tokenizer", "has no tensor decoder.decoder.2.block.3.conv1.conv.weight"},
      {"unknown-speaker", "config.json", "the speaker Zed"},
      {"index-names-absent", "model.safetensors.index.json", "which does not hold it"},
      // Refused by the embedding's shape before 2^24 token names are made.
      {"far-id", "",
       "has the shape [288, 12], where the config gives [16777216, 12]"},
      {"missing-merges", "merges.txt", "is missing"},
      {"", "merges.txt", "line 2 of ", [](const fs::path& f) { write_merges(f, "#version: 0.2\nab\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    const fs::path checkpoint = dir.path() / "checkpoint";
    ASSERT_EQ(tiny_checkpoint("qwen3-tts", checkpoint, {"--fault", c.fault}).status, 0);
    if (c.spoil) c.spoil(checkpoint);
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const Outcome r = speech({"import", checkpoint.string(), (out / "m.gguf").string(), "--type", "q8_0",
                              "--revision", "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice@abc"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string named = c.file.empty() ? checkpoint.string() : (checkpoint / c.file).string();
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(names_in(out).empty()) << r.err;
  }
}

}  // namespace
}  // namespace speech

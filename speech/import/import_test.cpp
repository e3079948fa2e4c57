// import_checkpoint as a library call: progress by source bytes to the whole, a cancel that
// leaves nothing, and the family found from the folder.
#include "speech/import/import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/file_run.h"
#include "speech/import/checkpoint.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"
#include "testsupport/published.h"

namespace speech::import {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;

int make_checkpoint(const fs::path& folder, const std::vector<std::string>& args) {
  tovami::platform::testing::FileRun run;
  run.program = TOVAMI_PYTHON;
  run.args = {std::string(TOVAMI_SOURCE_DIR) + "/reference/qwen3-asr/tiny_checkpoint.py", folder.string()};
  run.args.insert(run.args.end(), args.begin(), args.end());
  return tovami::platform::testing::RunCapturing(run).status;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// This test program installs no family in the engine's table, as the desktop's store does not:
// the import checks what it writes by the family's own file layout.
TEST(ImportCheckpoint, ReportsProgressToTheWholeAndCancelsLeavingNothing) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  if (!fixtures::python_has("numpy")) GTEST_SKIP() << "python3-numpy is not installed; run scripts/bootstrap";
  TempDir dir;
  const fs::path checkpoint = dir.path() / "checkpoint", out = dir.path() / "out";
  ASSERT_EQ(make_checkpoint(checkpoint, {"--dtype", "BF16", "--shards", "2"}), 0);
  fs::create_directories(out);
  EXPECT_EQ(detect_family(checkpoint.string()), "qwen3-asr");
  uint64_t weights = 0;
  for (const auto& e : fs::directory_iterator(checkpoint)) {
    if (e.path().extension() == ".safetensors") weights += e.file_size();
  }
  for (const std::string type : {"f32", "q8_0"}) {
    SCOPED_TRACE(type);
    import_request request;
    request.folder = checkpoint.string();
    request.out = (out / "model.gguf").string();
    request.type = type;
    request.revision = "tovami/Qwen3-ASR-Tiny@c0ffee";
    // Cancelled at the third report: nothing at the output, nothing beside it.
    int calls = 0;
    EXPECT_FALSE(import_checkpoint(request, [&](uint64_t, uint64_t) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(names_in(out).empty());
    // Whole: the reports rise to the total, which is the weights' bytes less their headers.
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    EXPECT_TRUE(import_checkpoint(request, [&](uint64_t done, uint64_t total) {
      reports.emplace_back(done, total);
      return true;
    }));
    ASSERT_FALSE(reports.empty());
    for (size_t i = 1; i < reports.size(); ++i) {
      EXPECT_LE(reports[i - 1].first, reports[i].first);
      EXPECT_EQ(reports[i].second, reports[0].second);
    }
    EXPECT_EQ(reports.back().first, reports.back().second);
    EXPECT_LT(reports.back().second, weights);
    EXPECT_GT(reports.back().second, weights * 9 / 10);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"model.gguf"});
    fs::remove(out / "model.gguf");
  }
}

// Refusals before anything is read: an unknown family or type, a folder given as the output.
TEST(ImportCheckpoint, RefusesWhatItCannotWriteBeforeReading) {
  TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
  TempDir dir;
  struct Case {
    const char* fault;
    import_request request;
    const char* message;
  };
  const std::string folder = dir.path().string();
  const std::vector<Case> cases = {
      {"family", {"whisper", folder, dir.file("m.gguf"), "q8_0", ""}, "reads no family whisper"},
      {"type", {"qwen3-asr", folder, dir.file("m.gguf"), "q3_k", ""}, "\"q3_k\" is not a type"},
      {"output folder", {"qwen3-asr", folder, folder, "q8_0", ""}, "is a folder"},
      {"no config", {"", folder, dir.file("m.gguf"), "q8_0", ""}, "holds no config.json"},
      {"nemo", {"", (dir.path() / "nemo").string(), dir.file("m.gguf"), "q8_0", ""},
       "holds a PyTorch pickle, which speech import does not run; convert it with python3 "
       "reference/fastconformer/convert.py"},
  };
  // FastConformer's .nemo holds a PyTorch pickle, which is never run: the converter is named.
  const fs::path nemo = dir.path() / "nemo";
  fs::create_directories(nemo);
  std::ofstream(nemo / "parakeet-tdt-0.6b-v3.nemo") << "not read";
  EXPECT_EQ(detect_family(nemo.string()), "fastconformer");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    try {
      import_checkpoint(c.request);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A file read whole is held to what its role may be: two MiB of JSON is far more than a config
// and well within a vocabulary.
TEST(ImportCheckpoint, ReadsEachFileOnlyUpToWhatItsRoleHolds) {
  TempDir dir;
  const fs::path config = dir.path() / "config.json";
  {
    std::ofstream out(config);
    out << R"({"model_type": "qwen3_asr", "a": [)";
    for (int i = 0; i < (1 << 20); ++i) out << "0,";
    out << "0]}";
  }
  try {
    detect_family(dir.path().string());
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(config.string() + " is "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("more than the 1048576 a file of its kind may hold"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(read_json_object(config.string(), file_role::vocabulary)["a"].size(), (1u << 20) + 1);
  EXPECT_LT(size_limit(file_role::config), size_limit(file_role::vocabulary));
}

}  // namespace
}  // namespace speech::import

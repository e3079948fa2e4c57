// `speech pull` of a model made from its publisher's files, against a loopback hub at
// HF_ENDPOINT serving a tiny Qwen3-ASR checkpoint in the publisher's layout under
// <repository>/resolve/<revision>/<file>: the real speech_testhost as a child with a test catalogue.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "gguf.h"
#include "platform/testing/file_run.h"
#include "speech/store/estimate.h"
#include "speech/store/fetch.h"
#include "speech/testing/file_bytes.h"
#include "speech/testing/gguf_writer.h"
#include "speech/worker/json.h"
#include "testsupport/files.h"
#include "testsupport/published.h"
#include "testsupport/wait.h"

namespace speech::store {
namespace {

namespace fs = std::filesystem;
using fixtures::sha256;
using tovami::testsupport::ReadFile;
using tovami::testsupport::WriteFile;
using fixtures::TempDir;
using tovami::testsupport::Eventually;

const std::string kRepository = "test/Qwen3-ASR-Tiny";
const std::string kRevision = "5eb144179a02acc5e5ba31e748d22b0cf3e303b0";
const std::string kToken = "hf_secretTestToken123";

// The hub: files by path, large ones through a redirect as the real hub does, with a
// connection that can be dropped part-way and a status that can refuse one file.
class Hub {
 public:
  Hub() { start(0); }
  ~Hub() { stop(); }

  void start(int port) {
    server_ = std::make_unique<httplib::Server>();
    server_->Get(R"(/(.+)/resolve/([0-9a-f]{40})/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string key = std::string(req.matches[1]) + "@" + std::string(req.matches[2]) + "/" +
                              std::string(req.matches[3]);
      {
        std::lock_guard lock(mutex_);
        authorizations_.push_back(req.get_header_value("Authorization"));
      }
      if (key.size() > 12 && key.compare(key.size() - 12, 12, ".safetensors") == 0) {
        res.status = 302;
        res.set_header("Location", "/cdn/" + key);
        return;
      }
      serve(key, req, res);
    });
    // GitHub's form of an address, for sources kept there.
    server_->Get(R"(/(.+)/raw/([0-9a-f]{40})/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        authorizations_.push_back(req.get_header_value("Authorization"));
      }
      serve(std::string(req.matches[1]) + "@" + std::string(req.matches[2]) + "/" + std::string(req.matches[3]), req,
            res);
    });
    server_->Get(R"(/cdn/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req.matches[1], req, res);
    });
    if (port == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
      // The same address again once the old socket is gone.
      bool bound = false;
      for (int i = 0; i < 500 && !(bound = server_->bind_to_port("127.0.0.1", port)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(bound) << "port " << port;
      port_ = port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    server_->wait_until_ready();
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void put(const std::string& file, std::string bytes, const std::string& repository = kRepository) {
    std::lock_guard lock(mutex_);
    files_[repository + "@" + kRevision + "/" + file] = std::move(bytes);
  }
  void cut(const std::string& file, size_t at) {
    std::lock_guard lock(mutex_);
    cut_file_ = file;
    cut_at_ = at;
  }
  // Bytes the weights send every 100 ms; 0 sends at once.
  std::atomic<size_t> pace{0};
  void refuse(const std::string& file, int status) {
    std::lock_guard lock(mutex_);
    refused_file_ = file;
    refused_status_ = status;
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(authorizations_.size());
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }
  std::vector<std::string> ranges(const std::string& file) {
    std::lock_guard lock(mutex_);
    return ranges_[file];
  }

 private:
  void serve(const std::string& key, const httplib::Request& req, httplib::Response& res) {
    const std::string file = key.substr(key.find('/', key.find('@')) + 1);
    std::shared_ptr<std::string> bytes;
    size_t cut = 0;
    {
      std::lock_guard lock(mutex_);
      ranges_[file].push_back(req.get_header_value("Range"));
      if (file == refused_file_) {
        res.status = refused_status_;
        res.set_content("refused\n", "text/plain");
        return;
      }
      const auto it = files_.find(key);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      bytes = std::make_shared<std::string>(it->second);
      if (file == cut_file_) cut = cut_at_;
    }
    const bool paced = file == "model.safetensors";
    res.set_content_provider(bytes->size(), "application/octet-stream",
                             [this, bytes, cut, paced](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (cut != 0 && offset + length > cut) {
                                 if (offset < cut) sink.write(bytes->data() + offset, cut - offset);
                                 return false;  // the hub goes away part-way
                               }
                               const size_t piece = paced ? pace.load() : 0;
                               if (piece == 0) return sink.write(bytes->data() + offset, length);
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               return sink.write(bytes->data() + offset, std::min(piece, length));
                             });
  }

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<std::string>> ranges_;
  std::vector<std::string> authorizations_;
  std::string cut_file_, refused_file_;
  size_t cut_at_ = 0;
  int refused_status_ = 0;
};

using Outcome = tovami::platform::testing::RunOutput;

struct SourceFile {
  std::string file, bytes, digest;
};

class SourcePull : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVAMI_NEEDS_PUBLISHED(tovami::testsupport::PublishedFilesMissing());
    files_ = make_checkpoint("qwen3-asr", "checkpoint", kRepository);
    ASSERT_GE(files_.size(), 6u);
    write_catalog();
  }

  // A family's tiny checkpoint in the publisher's layout, each file on the hub under `repository`.
  std::vector<SourceFile> make_checkpoint(const std::string& family, const std::string& name,
                                          const std::string& repository) {
    const fs::path checkpoint = dir_.path() / name;
    const Outcome made = tiny_checkpoint(family, checkpoint);
    EXPECT_EQ(made.status, 0) << made.err;
    std::vector<SourceFile> files;
    for (const auto& e : fs::recursive_directory_iterator(checkpoint)) {
      if (!e.is_regular_file()) continue;
      SourceFile f{e.path().lexically_relative(checkpoint).string(), ReadFile(e.path()), ""};
      f.digest = sha256(f.bytes);
      hub_.put(f.file, f.bytes, repository);
      files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.file < b.file; });
    return files;
  }

  // The test catalogue: one model made from the checkpoint, its output's size an estimate.
  void write_catalog(const std::string& wrong_file = "", const std::string& size_of_weights = "",
                     const std::string& family = "qwen3-asr") {
    std::string list;
    for (const SourceFile& f : files_) {
      const bool weights = f.file == "model.safetensors";
      list += std::string(list.empty() ? "" : ",") + "{\"file\":\"" + f.file + "\",\"size\":" +
              (weights && !size_of_weights.empty() ? size_of_weights : std::to_string(f.bytes.size())) +
              ",\"sha256\":\"" + (f.file == wrong_file ? std::string(64, 'e') : f.digest) + "\"}";
    }
    WriteFile(catalog_, "{\"models\":[{\"name\":\"tiny-asr\",\"repository\":\"test/Tiny-ASR-GGUF\",\"type\":\"q8_0\","
                    "\"start\":[\"en\"],\"revision\":\"" + std::string(40, '0') + "\",\"task\":\"recognition\","
                    "\"languages\":[\"en\"],\"voice_files\":false,\"source\":{\"family\":\"" + family + "\",\"repository\":\"" +
                    kRepository + "\",\"revision\":\"" + kRevision + "\",\"files\":[" + list + "]},\"files\":["
                    "{\"type\":\"q8_0\",\"file\":\"Tiny-ASR-Q8_0.gguf\",\"size\":300000,\"sha256\":\"" +
                    std::string(64, '0') + "\"}]}]}");
  }

  // Writes a family's tiny checkpoint in the publisher's layout at `target` (a folder, or a file
  // for a family whose checkpoint is one file).
  static Outcome tiny_checkpoint(const std::string& family, const fs::path& target) {
    tovami::platform::testing::FileRun make;
    make.program = TOVAMI_PYTHON;
    make.args = {std::string(TOVAMI_SOURCE_DIR) + "/reference/" + family + "/tiny_checkpoint.py", target.string()};
    return tovami::platform::testing::RunCapturing(make);
  }

  Outcome speech(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
                 const std::string& program = SPEECH_TESTHOST) {
    tovami::platform::testing::FileRun run;
    run.program = program;
    run.args = args;
    run.unset = {"HF_TOKEN", "HF_ENDPOINT", "SPEECH_TEST_HOST", "NO_COLOR"};
    run.set = {"SPEECH_TEST_CATALOG=" + catalog_.string(), "SPEECH_MODEL_DIR=" + models_.string(),
               "HF_ENDPOINT=" + hub_.base() + "/", "HF_TOKEN=" + kToken, "SPEECH_NO_UPDATE_CHECK=1",
               "TOVAMI_MODEL_PINS=" + dir_.file("no-pins.jsonl"), "SPEECH_TEST_STALL_SECONDS=10"};
    run.set.insert(run.set.end(), extra.begin(), extra.end());
    return tovami::platform::testing::RunCapturing(run);
  }

  const SourceFile& file(const std::string& name) const {
    for (const SourceFile& f : files_)
      if (f.file == name) return f;
    throw std::logic_error(name);
  }
  fs::path sources() const { return models_ / "sources" / "test--Qwen3-ASR-Tiny" / kRevision; }
  fs::path output_folder() const { return models_ / "test--Tiny-ASR-GGUF"; }
  // Every file below the folder of the made files, by its path there.
  std::vector<std::string> made_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(output_folder(), ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(output_folder()))
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(output_folder()).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // What `speech import` makes of the same checkpoint.
  std::string direct_import() {
    const std::string out = dir_.file("direct.gguf");
    std::error_code ec;
    fs::remove(out, ec);
    const Outcome o = speech({"import", (dir_.path() / "checkpoint").string(), out, "--type", "q8_0", "--family",
                              "qwen3-asr", "--revision", kRepository + "@" + kRevision});
    EXPECT_EQ(o.status, 0) << o.err;
    return ReadFile(out);
  }

  TempDir dir_;
  fs::path models_ = dir_.path() / "models";
  fs::path catalog_ = dir_.path() / "catalog.json";
  Hub hub_;
  std::vector<SourceFile> files_;
};

// Fetched with the token, checked, imported, recorded under its digest and the sources
// removed; the second pull touches neither the hub nor the import.
TEST_F(SourcePull, MakesTheModelFromThePublishersFilesAndIsInstantTheSecondTime) {
  const Outcome o = speech({"pull", "tiny-asr"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string made = direct_import();
  const std::string digest = sha256(made);
  const fs::path path = output_folder() / digest / "Tiny-ASR-Q8_0.gguf";
  EXPECT_EQ(o.out, path.string() + "\n");
  EXPECT_TRUE(ReadFile(path) == made) << "the pull imports as the import does";
  EXPECT_EQ(made_files(), (std::vector<std::string>{digest + "/Tiny-ASR-Q8_0.gguf", "imported/Tiny-ASR-Q8_0.gguf.json"}));
  const std::string record = ReadFile(output_folder() / "imported" / "Tiny-ASR-Q8_0.gguf.json");
  EXPECT_NE(record.find("\"sha256\":\"" + digest + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"source\":\"" + kRepository + "@" + kRevision + "\""), std::string::npos) << record;
  EXPECT_FALSE(fs::exists(models_ / "sources")) << "the publisher's files are removed once imported";

  // What was said, in order, and never the token.
  const size_t fetching = o.err.find("Fetching tiny-asr from its publisher's files: " + kRepository + " at 5eb1441, " +
                                     std::to_string(files_.size()) + " files");
  const size_t fetched = o.err.find("Fetched the files of " + kRepository + " in ");
  const size_t preparing = o.err.find("Preparing the model\u2026");
  const size_t prepared = o.err.find("Prepared tiny-asr, Tiny-ASR-Q8_0.gguf (");
  ASSERT_NE(fetching, std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" from " + hub_.base() + " into " + sources().string()), std::string::npos) << o.err;
  // The room it needs and the room there is, before the first file.
  uint64_t needed = 300000;
  for (const SourceFile& f : files_) needed += f.bytes.size();
  const size_t room = o.err.find("\n  needs " + size_text(needed) + " in " + models_.string() + "; ");
  EXPECT_NE(room, std::string::npos) << o.err;
  EXPECT_LT(room, o.err.find("Fetched the files of ")) << o.err;
  EXPECT_LT(fetching, fetched);
  EXPECT_LT(fetched, preparing);
  EXPECT_LT(preparing, prepared) << o.err;
  EXPECT_NE(o.err.find("; its SHA-256 is " + digest + "; the publisher's files are removed"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(kToken), std::string::npos) << o.err;
  const std::vector<std::string> sent = hub_.authorizations();
  EXPECT_EQ(sent.size(), files_.size());
  for (const std::string& a : sent) EXPECT_EQ(a, "Bearer " + kToken);
  for (const auto& e : fs::recursive_directory_iterator(models_)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(ReadFile(e.path()).find(kToken), std::string::npos) << e.path() << " keeps the token";
    }
  }

  const int before = hub_.requests();
  const Outcome again = speech({"pull", "tiny-asr"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, o.out);
  EXPECT_NE(again.err.find("tiny-asr is fetched already"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("Preparing"), std::string::npos) << again.err;
  EXPECT_EQ(hub_.requests(), before);

  // Kept on request, and then not fetched again for another make.
  fs::remove_all(models_);
  const Outcome kept = speech({"pull", "--keep-sources", "tiny-asr"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, o.out);
  for (const SourceFile& f : files_) EXPECT_TRUE(ReadFile(sources() / f.file) == f.bytes) << f.file;
  EXPECT_NE(kept.err.find("the publisher's files are kept in " + sources().string()), std::string::npos) << kept.err;

  // Another type is made from the kept files without the hub.
  write_catalog();
  {
    std::string text = ReadFile(catalog_);
    text.replace(text.rfind("]}]}"), 4, ",{\"type\":\"f32\",\"file\":\"Tiny-ASR-F32.gguf\",\"size\":900000,"
                                         "\"sha256\":\"" + std::string(64, '0') + "\"}]}]}");
    WriteFile(catalog_, text);
  }
  const int requests = hub_.requests();
  const Outcome f32 = speech({"pull", "--keep-sources", "tiny-asr:f32"});
  ASSERT_EQ(f32.status, 0) << f32.err;
  EXPECT_EQ(hub_.requests(), requests);
  EXPECT_EQ(f32.err.find("Fetching"), std::string::npos) << f32.err;

  // rm takes the made file, its record and the publisher's files; the other type stays.
  const Outcome rm = speech({"rm", "tiny-asr"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(made_files().size(), 2u) << "the f32 file and its record";
  EXPECT_FALSE(fs::exists(models_ / "sources"));
  const Outcome again_rm = speech({"rm", "tiny-asr"});
  EXPECT_EQ(again_rm.status, 1);
  EXPECT_NE(again_rm.err.find("tiny-asr is not in " + models_.string()), std::string::npos) << again_rm.err;
}

// Two pulls of one model at once: one download, one import, the same file for both.
TEST_F(SourcePull, TwoPullsAtOnceMakeOneDownloadAndOneFile) {
  Outcome a, b;
  std::thread other([&] { b = speech({"pull", "tiny-asr"}); });
  a = speech({"pull", "tiny-asr"});
  other.join();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(hub_.requests(), static_cast<int>(files_.size())) << a.err << b.err;
  EXPECT_EQ(made_files().size(), 2u) << "one file and its record";
  const size_t prepared = (a.err.find("Prepared tiny-asr") != std::string::npos) +
                          (b.err.find("Prepared tiny-asr") != std::string::npos);
  EXPECT_EQ(prepared, 1u) << a.err << b.err;
}

// Qwen3-TTS: sharded weights with their index and the speech tokenizer in its own folder, fetched
// to the same paths and imported as the import makes them.
TEST_F(SourcePull, ACheckpointWithShardsAndASubfolderIsMadeWhole) {
  const std::string repository = "test/Qwen3-TTS-Tiny";
  const std::vector<SourceFile> files = make_checkpoint("qwen3-tts", "tts", repository);
  std::string list;
  bool subfolder = false;
  for (const SourceFile& f : files) {
    subfolder = subfolder || f.file.find('/') != std::string::npos;
    list += std::string(list.empty() ? "" : ",") + "{\"file\":\"" + f.file + "\",\"size\":" +
            std::to_string(f.bytes.size()) + ",\"sha256\":\"" + f.digest + "\"}";
  }
  ASSERT_TRUE(subfolder);
  WriteFile(catalog_, "{\"models\":[{\"name\":\"tiny-tts\",\"repository\":\"test/Tiny-TTS-GGUF\",\"type\":\"q8_0\","
                  "\"start\":[],\"revision\":\"" + std::string(40, '0') + "\",\"task\":\"synthesis\",\"languages\":[\"en\"],"
                  "\"voice_files\":false,\"source\":{\"family\":\"qwen3-tts\",\"repository\":\"" + repository +
                  "\",\"revision\":\"" + kRevision + "\",\"files\":[" + list + "]},\"files\":[{\"type\":\"q8_0\","
                  "\"file\":\"Tiny-TTS-Q8_0.gguf\",\"size\":300000,\"sha256\":\"" + std::string(64, '0') + "\"}]}]}");
  const Outcome o = speech({"pull", "tiny-tts"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string direct = dir_.file("direct-tts.gguf");
  const Outcome imported = speech({"import", dir_.file("tts"), direct, "--type", "q8_0", "--family", "qwen3-tts",
                                   "--revision", repository + "@" + kRevision});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::string made = ReadFile(direct);
  EXPECT_EQ(o.out, (models_ / "test--Tiny-TTS-GGUF" / sha256(made) / "Tiny-TTS-Q8_0.gguf").string() + "\n");
  EXPECT_TRUE(ReadFile(o.out.substr(0, o.out.size() - 1)) == made);
  EXPECT_FALSE(fs::exists(models_ / "sources")) << "the subfolder goes with the files";
}

// A source kept on GitHub (Silero VAD's safetensors in its repository's data folder): fetched
// from there without the hub's token, stored under its own name and imported.
TEST_F(SourcePull, ASourceOnGitHubIsFetchedWithoutTheHubsToken) {
  const fs::path weights = dir_.path() / "silero" / "silero_vad_16k.safetensors";
  fs::create_directories(weights.parent_path());
  const Outcome checkpoint = tiny_checkpoint("silero-vad", weights);
  ASSERT_EQ(checkpoint.status, 0) << checkpoint.err;
  const std::string bytes = ReadFile(weights);
  const std::string path = "src/silero_vad/data/silero_vad_16k.safetensors";
  hub_.put(path, bytes, "test/silero-vad");
  WriteFile(catalog_, "{\"models\":[{\"name\":\"vad\",\"repository\":\"test/vad-GGUF\",\"type\":\"f32\",\"start\":[],"
                  "\"revision\":\"" + std::string(40, '0') + "\",\"task\":\"detection\",\"languages\":[],"
                  "\"voice_files\":false,\"source\":{\"family\":\"silero-vad\",\"host\":\"github\",\"repository\":"
                  "\"test/silero-vad\",\"revision\":\"" + kRevision + "\",\"files\":[{\"file\":\"silero_vad_16k.safetensors\","
                  "\"path\":\"" + path + "\",\"size\":" + std::to_string(bytes.size()) + ",\"sha256\":\"" + sha256(bytes) +
                  "\"}]},\"files\":[{\"type\":\"f32\",\"file\":\"vad-F32.gguf\",\"size\":100000,\"sha256\":\"" +
                  std::string(64, '0') + "\"}]}]}");
  const Outcome o = speech({"pull", "vad"}, {"SPEECH_TEST_GITHUB=" + hub_.base()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("from " + hub_.base() + " into " + (models_ / "sources" / "test--silero-vad" / kRevision).string()),
            std::string::npos)
      << o.err;
  EXPECT_EQ(hub_.authorizations(), std::vector<std::string>{""}) << "the hub's token goes to the hub alone";
  EXPECT_EQ(hub_.ranges(path).size(), 1u);

  const std::string direct = dir_.file("direct-vad.gguf");
  const Outcome imported = speech({"import", weights.parent_path().string(), direct, "--type", "f32", "--family",
                                   "silero-vad", "--revision", "test/silero-vad@" + kRevision});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::string made = ReadFile(direct);
  // The estimate from the shape of reference/silero-vad/tiny_checkpoint.py (N_FFT, CHANNELS, HIDDEN)
  // is its tensors to the byte.
  const SizeEstimate estimate = estimate_size(
      "silero-vad", worker::parse_json(R"({"n_fft":256,"channels":[24,16,16,20],"hidden":12})"), "f32", 0);
  gguf_init_params params{true, nullptr};
  gguf_context* header = gguf_init_from_file(direct.c_str(), params);
  ASSERT_NE(header, nullptr);
  const uint64_t data_offset = gguf_get_data_offset(header);
  gguf_free(header);
  EXPECT_EQ(estimate.tensors, made.size() - data_offset);
  EXPECT_GE(estimate.header, data_offset);
  EXPECT_EQ(o.out, (models_ / "test--vad-GGUF" / sha256(made) / "vad-F32.gguf").string() + "\n");
  EXPECT_FALSE(fs::exists(models_ / "sources"));
}

// One file whose digest differs from the catalogue's: named, and nothing is made of the rest.
TEST_F(SourcePull, AFileWhoseDigestDiffersPublishesNothing) {
  write_catalog("vocab.json");
  const Outcome o = speech({"pull", "tiny-asr"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("speech: io: the SHA-256 of the fetched vocab.json is " + file("vocab.json").digest +
                       ", not the catalog's " + std::string(64, 'e') + "; the fetched bytes are removed"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.find("Preparing"), std::string::npos) << o.err;
  EXPECT_EQ(made_files(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(sources() / "vocab.json"));
  EXPECT_FALSE(fs::exists(sources() / "vocab.json.part"));
}

// Files that match their pins but that the import refuses: its line, the file named, nothing
// published, and the fetched files kept for the next try.
TEST_F(SourcePull, ACheckpointTheImportRefusesPublishesNothingAndKeepsTheFiles) {
  for (SourceFile& f : files_) {
    if (f.file != "config.json") continue;
    f.bytes = "{\"architectures\": [\"Qwen3ASRForConditionalGeneration\"]";  // cut short
    f.digest = sha256(f.bytes);
    hub_.put(f.file, f.bytes);
  }
  write_catalog();
  const Outcome o = speech({"pull", "tiny-asr"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("speech: io: cannot prepare tiny-asr from the files of " + kRepository + ": "), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("config.json"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("; the fetched files are kept in " + sources().string()), std::string::npos) << o.err;
  EXPECT_EQ(made_files(), std::vector<std::string>{});
  for (const SourceFile& f : files_) EXPECT_TRUE(fs::exists(sources() / f.file)) << f.file;
}

// The hub goes away part-way, then cannot be reached, then is back: each time said with what
// to do, and the last pull resumes where the first stopped.
TEST_F(SourcePull, AHubGoneMidDownloadAndBackResumes) {
  const std::string weights = "model.safetensors";
  const size_t cut = file(weights).bytes.size() / 2;
  hub_.cut(weights, cut);
  const std::string host = "127.0.0.1:" + std::to_string(hub_.port());
  const Outcome lost = speech({"pull", "tiny-asr"});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.err.find("speech: io: the connection to " + host + " was lost after " + mb_text(cut) + " of the " +
                          mb_text(file(weights).bytes.size()) + " of model.safetensors"),
            std::string::npos)
      << lost.err;
  EXPECT_NE(lost.err.find("; the same command resumes it"), std::string::npos) << lost.err;
  const fs::path part = sources() / (weights + ".part");
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(fs::file_size(part), cut);

  const int port = hub_.port();
  hub_.stop();
  const Outcome gone = speech({"pull", "tiny-asr"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("speech: io: cannot connect to " + host + " for "), std::string::npos) << gone.err;
  EXPECT_NE(gone.err.find("check the network connection"), std::string::npos) << gone.err;
  EXPECT_EQ(fs::file_size(part), cut) << "the part is kept";

  hub_.cut("", 0);
  hub_.start(port);
  const Outcome back = speech({"pull", "tiny-asr"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("resuming model.safetensors at " + mb_text(cut) + " of "), std::string::npos) << back.err;
  EXPECT_EQ(hub_.ranges(weights).back(), "bytes=" + std::to_string(cut) + "-");
  EXPECT_TRUE(ReadFile(back.out.substr(0, back.out.size() - 1)) == direct_import());
}

// Ctrl-C during the download: curl stopped, the part kept, the line that the same command
// resumes, the shell's status for an interrupt; the same command then resumes and makes the model.
TEST_F(SourcePull, CtrlCStopsThePullKeepsThePartAndTheSameCommandResumes) {
  const std::string weights = "model.safetensors";
  const size_t size = file(weights).bytes.size();
  ASSERT_GE(size, 40000u);
  hub_.pace = size / 100;  // ten seconds for the weights, so the signal lands part-way
  const std::string pid_file = dir_.file("pull.pid");
  Outcome stopped;
  // The shell gives its process id to the pull it becomes.
  std::thread run([&] {
    stopped = speech({"-c", "echo $$ > '" + pid_file + "'; exec \"$0\" pull tiny-asr", SPEECH_TESTHOST}, {},
                     "/bin/sh");
  });
  const fs::path part = sources() / (weights + ".part");
  const bool started = Eventually([&] { return fs::exists(part) && fs::file_size(part) >= size / 10; });
  const pid_t pid = static_cast<pid_t>(std::atoll(ReadFile(pid_file).c_str()));
  if (started && pid > 0) kill(pid, SIGINT);
  run.join();
  ASSERT_TRUE(started) << stopped.err;
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  EXPECT_NE(stopped.err.find("\nspeech: cancelled: the fetch of model.safetensors of " + kRepository +
                             " was stopped; the same command resumes it\n"),
            std::string::npos)
      << stopped.err;
  EXPECT_EQ(stopped.out, "");
  const uintmax_t kept = fs::file_size(part);
  EXPECT_GE(kept, size / 10);
  EXPECT_LT(kept, size);
  EXPECT_EQ(made_files(), std::vector<std::string>{}) << "nothing made of a part";

  hub_.pace = 0;
  const Outcome back = speech({"pull", "tiny-asr"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(hub_.ranges(weights).back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(ReadFile(back.out.substr(0, back.out.size() - 1)) == direct_import());
}

// The estimate of a made file is what the import writes: from the shape the checkpoint's config
// gives, its tensors to the byte whatever the type (rows too short for a type's blocks fall
// back as the file's rules say) and whether the head is stored apart or tied, and a header that
// bounds the real one.
TEST_F(SourcePull, TheEstimateFromTheShapeIsWhatTheImportWrites) {
  for (const bool tied : {false, true}) {
    // Rows of whole blocks of 256 values, so that the K-quants apply beside the rows that fall back.
    const fs::path checkpoint = dir_.path() / (tied ? "tied" : "apart");
    tovami::platform::testing::FileRun make;
    make.program = TOVAMI_PYTHON;
    make.args = {"-c",
                 "import sys; sys.path.insert(0, sys.argv[1]); import tiny_checkpoint as t\n"
                 "t.SIZES.update(d=256, heads=4, ffn=512, hidden=256, inter=512, nh=4, nkv=2, head_dim=64, channels=8)\n"
                 "t.make(sys.argv[2], tied=sys.argv[3] == 'tied')\n",
                 std::string(TOVAMI_SOURCE_DIR) + "/reference/qwen3-asr", checkpoint.string(), tied ? "tied" : "apart"};
    const Outcome made = tovami::platform::testing::RunCapturing(make);
    ASSERT_EQ(made.status, 0) << made.err;
    const worker::JsonValue config = worker::parse_json(ReadFile(checkpoint / "config.json"));
    const worker::JsonValue features = worker::parse_json(ReadFile(checkpoint / "preprocessor_config.json"));
    worker::JsonValue shape = *config.find("thinker_config");
    shape.members.push_back({"n_fft", *features.find("n_fft")});
    CatalogSource source;
    for (const auto& e : fs::recursive_directory_iterator(checkpoint)) {
      if (e.is_regular_file()) source.files.push_back({e.path().filename().string(), "", e.file_size(), ""});
    }
    for (const std::string type : {"f32", "f16", "q8_0", "q6_k", "q5_k", "q4_k"}) {
      SCOPED_TRACE(std::string(tied ? "tied " : "apart ") + type);
      const std::string out = dir_.file("estimated.gguf");
      std::error_code ec;
      fs::remove(out, ec);
      const Outcome o = speech({"import", checkpoint.string(), out, "--type", type, "--revision", kRepository + "@" + kRevision});
      ASSERT_EQ(o.status, 0) << o.err;
      gguf_init_params params{true, nullptr};
      gguf_context* header = gguf_init_from_file(out.c_str(), params);
      ASSERT_NE(header, nullptr);
      const uint64_t data_offset = gguf_get_data_offset(header);
      gguf_free(header);
      const uint64_t size = fs::file_size(out);
      const SizeEstimate estimate = estimate_size("qwen3-asr", shape, type, source_text_bytes(source));
      EXPECT_EQ(estimate.tensors, size - data_offset);
      EXPECT_GE(estimate.header, data_offset);
      EXPECT_LT(estimate.header, data_offset + 2 * source_text_bytes(source) + 200000) << "a bound, not a guess";
    }
  }
}

// The hub's refusals and too little disk, each said with what to do, before anything is made;
// too little disk before anything is fetched.
TEST_F(SourcePull, RefusalsSayWhatToDo) {
  struct Case {
    int status;
    bool token;
    std::string message;
  };
  const std::vector<Case> cases = {
      {401, false, "refused it with the HTTP status 401 (curl: (22) The requested URL returned error: 401); the file "
                   "may need a Hugging Face token: set HF_TOKEN"},
      {403, true, "refused it with the HTTP status 403 (curl: (22) The requested URL returned error: 403); the token in "
                  "HF_TOKEN was not taken: check that its account may read the repository"},
      {404, true, "refused it with the HTTP status 404 (curl: (22) The requested URL returned error: 404); it is not there"},
      {503, true, "refused it with the HTTP status 503 (curl: (22) The requested URL returned error: 503); try again later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    hub_.refuse("config.json", c.status);
    const Outcome o = speech({"pull", "tiny-asr"}, c.token ? std::vector<std::string>{} : std::vector<std::string>{"HF_TOKEN="});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("speech: io: fetching " + hub_.base() + "/" + kRepository + "/resolve/" + kRevision +
                         "/config.json failed: 127.0.0.1:" + std::to_string(hub_.port()) + " " + c.message),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find(kToken), std::string::npos) << o.err;
    EXPECT_EQ(made_files(), std::vector<std::string>{});
  }
  hub_.refuse("", 0);

  // A source that gives more than its pinned size: cut off there, and nothing of it kept.
  const SourceFile& vocab = file("vocab.json");
  hub_.put("vocab.json", vocab.bytes + std::string(size_t{4} << 20, 'x'));
  const Outcome more = speech({"pull", "tiny-asr"});
  EXPECT_EQ(more.status, 1);
  EXPECT_NE(more.err.find("speech: io: the server sent more than the file's " + std::to_string(vocab.bytes.size()) +
                          " bytes; the fetched bytes are removed"),
            std::string::npos)
      << more.err;
  EXPECT_FALSE(fs::exists(sources() / "vocab.json"));
  EXPECT_FALSE(fs::exists(sources() / "vocab.json.part"));
  EXPECT_EQ(made_files(), std::vector<std::string>{});
  hub_.put("vocab.json", vocab.bytes);

  // A size beyond the disk's free space: the figures, and not one request.
  fs::remove_all(models_);
  write_catalog("", std::to_string(uint64_t{1} << 52));
  const int before = hub_.requests();
  const Outcome full = speech({"pull", "tiny-asr"});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("speech: io: tiny-asr (" + std::to_string(files_.size()) + " files of " + kRepository +
                          " to fetch, 4503599.63 GB, and the model file made of them, about 0.3 MB) needs 4503599.63 "
                          "GB free in " + models_.string() + "; "),
            std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find(" GB are free. Make room there, or set SPEECH_MODEL_DIR to a folder on a disk with more space"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(full.err.find("Fetching"), std::string::npos) << full.err;
  EXPECT_EQ(hub_.requests(), before);
  EXPECT_FALSE(fs::exists(models_)) << "no folder made for what is refused";

  // A family this build cannot import: nothing fetched that could not be used.
  fs::remove_all(models_);
  write_catalog("", "", "no-such-family");
  const Outcome unknown = speech({"pull", "tiny-asr"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("speech: io: this build cannot make tiny-asr from its publisher's files yet (" + kRepository +
                             "), so nothing is fetched; the section \"Models\" of the README says how to convert them "
                             "with reference/no-such-family/convert.py"),
            std::string::npos)
      << unknown.err;
  EXPECT_EQ(hub_.requests(), before);
  EXPECT_FALSE(fs::exists(models_)) << "not even a folder made";
}

}  // namespace
}  // namespace speech::store

// Files the store makes from a publisher's checkpoint, fetched from a loopback hub at HF_ENDPOINT
// that answers in the hub's own address layout and redirects as it does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/domain/errors.h"
#include "core/support/sha256.h"
#include "desktop/infrastructure/provision/store.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/model_hub.h"
#include "testsupport/files.h"
#include "testsupport/published.h"

namespace tovami::provision {
namespace {

namespace fs = std::filesystem;
using platform::testing::ModelHub;
using platform::testing::TempDir;

constexpr const char* kRepository = "Publisher/Tiny-ASR";
// Every path that Address builds contains this, so Fetched can find it and cut off all that comes
// before the file's name.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

using tovami::testsupport::ReadFile;

// Gives the hex text in which the pins are listed and the marker records a made file.
std::string Sha(const std::string& bytes) {
  support::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

// Joins code and detail with a space, so that one comparison covers both, as in
// "PROVISIONING_FAILED disk". An error with no domain::Error inside gives "not coded: " and its
// message, which matches none of the expected texts.
std::string Coded(const support::Err& err) {
  const auto* e = support::FindIn<domain::Error>(err);
  return e != nullptr ? e->Code().Text() + " " + e->Detail() : "not coded: " + support::MessageOf(err);
}

// The hub as the real one answers: small files through its cache on its own host, the weights
// from its CDN on another.
struct Hub : ModelHub {
  explicit Hub(const std::map<std::string, std::string>& content) {
    for (const auto& [path, bytes] : content) Serve(path, bytes);
  }
  // Called again for a path, it changes what the hub sends while the pins in artifact_ stay, which
  // is how the tests make a digest mismatch.
  void Serve(const std::string& path, const std::string& bytes) { Put(kRepository, kRevision, path, bytes); }
  // A path without a host: Redirect takes it as it is, and a full address needs Base() in front.
  std::string Address(const std::string& path) const {
    return std::string("/") + kRepository + "/resolve/" + kRevision + "/" + path;
  }
  // The files whose bytes were asked for, in order.
  std::vector<std::string> Fetched() const {
    std::vector<std::string> out;
    for (const Visit& v : Visits()) {
      // Redirects and refusals carry no file bytes; 206 is the answer to a resumed range, so it
      // counts as a fetch too.
      if (v.status != 200 && v.status != 206) continue;
      const auto at = v.path.find(kRevision);
      // The added 1 skips the slash after the revision, so a path ending in kRevision +
      // "/config.json" gives "config.json". A CDN visit is listed as "cdn" and makes no use of
      // `at`.
      out.push_back(v.host == Host::kCdn ? "cdn" : v.path.substr(at + std::string(kRevision).size() + 1));
    }
    return out;
  }
};

// Writes the checkpoint's files one after another, in name order, and reports each.
struct Concatenate {
  std::atomic<int> calls{0};
  std::string fail;  // a message to fail with instead
  // The job of the latest run, kept so that a test can look at its type and revision once Ensure
  // has returned.
  ImportJob last;
  // The returned function holds a pointer to this struct, so the struct must stay in place for as
  // long as a store may call it.
  Importer Get() {
    return [this](const ImportJob& job, const ImportProgress& progress) -> support::Err {
      // Counted before the failure below, so a run that is told to fail still shows as a call.
      ++calls;
      last = job;
      if (!fail.empty()) return support::NewError(fail);
      std::vector<fs::path> paths;
      for (const auto& e : fs::recursive_directory_iterator(job.Folder))
        if (e.is_regular_file()) paths.push_back(e.path());
      // Directory iteration has no fixed order. Sorted, the output equals what Concatenated builds
      // from its map, which is walked in name order.
      std::sort(paths.begin(), paths.end());
      std::int64_t total = 0, done = 0;
      // Summed before anything is written, so each report has the same total: 200037 for the files
      // of SetUp.
      for (const auto& p : paths) total += static_cast<std::int64_t>(fs::file_size(p));
      std::ofstream out(job.Out, std::ios::binary);
      for (const auto& p : paths) {
        out << ReadFile(p);
        done += static_cast<std::int64_t>(fs::file_size(p));
        // A false from progress ends the import with part of job.Out already written; removing
        // that part is left to the caller.
        if (!progress(done, total)) return domain::Fail(domain::ErrorCode::kCancelled, "import cancelled");
      }
      return nullptr;
    };
  }
};

// Gives each test a hub, a store with a root of its own and an artifact whose one file has to be
// made from the checkpoint. Both the served bytes and the pins come from content_, so a test that
// replaces content_ must rebuild the hub and the pins as well.
class CheckpointStore : public ::testing::Test {
 public:
  // Also called by hand between the cases of a table, so it must reset whatever an earlier case
  // may have changed, not just fill a new fixture.
  void SetUp() override {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::unsetenv("HF_TOKEN");
    std::string weights(200000, '\0');
    std::uint32_t x = 7;
    // A fixed seed gives the same bytes in every run, and the unsigned arithmetic wraps by
    // definition. The top byte is taken because the low bits of such a generator repeat quickly.
    // With varied bytes, a resumed download joined at the wrong offset would change the digest.
    for (char& c : weights) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    // The sizes are 26, 200000 and 11 bytes in this order, 200037 together, so the order by size
    // differs from the order by name.
    content_ = {{"config.json", R"({"architectures":["Tiny"]})"},
                {"model.safetensors", weights},
                {"speech_tokenizer/config.json", R"({"rate":12})"}};
    // A new hub starts with no recorded visits. It must exist before HF_ENDPOINT is set, since the
    // address comes from it.
    hub_ = std::make_unique<Hub>(content_);
    ::setenv("HF_ENDPOINT", (hub_->Base() + "/").c_str(), 1);
    // A fresh store each time: a case of a table leaves no download to the next.
    store_.FreeSpace = nullptr;
    import_.calls = 0;
    import_.fail.clear();
    // dir_ lasts for the whole test, so a second SetUp needs another name (models-1, then
    // models-2) to start without the first one's files.
    store_.Root = (fs::path(dir_.Path()) / ("models-" + std::to_string(++stores_))).string();
    store_.Client = std::make_shared<platform::HttpClient>(DownloadClientOptions());
    store_.Importer = import_.Get();
    artifact_.ID = "tiny-asr-q8";
    artifact_.Source.Format = "files";
    models::File made;
    made.Member = "Tiny-ASR-Q8_0.gguf";
    // The digest of a file made here is not known beforehand; the store computes it at import and
    // the marker holds it.
    made.SHA256 = std::string(models::kUnknownDigest);
    // An expected size that counts towards the disk space needed. It does not bind the result:
    // Concatenate writes 200037 bytes and the installation still succeeds.
    made.SizeBytes = 1000;
    made.Checkpoint.Repository = kRepository;
    made.Checkpoint.Revision = kRevision;
    made.Checkpoint.Type = "q8_0";
    for (const auto& [path, bytes] : content_) {
      // Pins the digest and size of the original bytes, whatever the hub is told to serve later.
      made.Checkpoint.Files[path] = {"", Sha(bytes), static_cast<std::int64_t>(bytes.size())};
    }
    // The key "model" is what the detail "tiny-asr-q8 model" names when the made file is not
    // accepted.
    artifact_.Files["model"] = made;
  }
  // The environment belongs to the whole process, so what is set here would otherwise reach the
  // tests that follow.
  void TearDown() override {
    ::unsetenv("HF_ENDPOINT");
    ::unsetenv("HF_TOKEN");
    ::unsetenv("http_proxy");
  }
  // What Concatenate must produce from content_, as both go through the files in name order.
  std::string Concatenated() {
    std::string out;
    for (const auto& [path, bytes] : content_) out += bytes;
    return out;
  }
  fs::path Published() { return fs::path(store_.Root) / artifact_.ID; }
  // The checkpoint folders left in the downloads folder.
  int SourceFolders() {
    int n = 0;
    std::error_code ec;
    // With the error code, a missing .downloads folder gives an empty iteration and a count of 0
    // instead of an exception. Each folder adds 1 and each plain file 0.
    for (const auto& e : fs::directory_iterator(fs::path(store_.Root) / ".downloads", ec)) n += e.is_directory();
    return n;
  }

  // Members are destroyed in reverse order: the store goes before import_, which its importer
  // points to, and the temporary folder goes last.
  TempDir dir_;
  int stores_ = 0;
  std::map<std::string, std::string> content_;
  std::unique_ptr<Hub> hub_;
  Concatenate import_;
  Store store_;
  models::Artifact artifact_;
};

// Follows one installation from download to marker, then checks what a second Ensure does and what
// makes Installed refuse the result.
TEST_F(CheckpointStore, FetchesEveryFileVerifiesImportsSealsTheMadeFileAndDeletesTheSources) {
  ::setenv("HF_TOKEN", "hf_secret", 1);
  std::vector<std::string> phases;
  std::int64_t preparing_total = 0;
  auto folder = store_.Ensure(support::Context::Background(), artifact_,
                              [&](const std::string&, const Phase& p, std::int64_t, std::int64_t total) {
                                // Only a change of phase is recorded, so many reports within one
                                // phase give one entry. Three files give three pairs, then
                                // "preparing" and "ready".
                                if (phases.empty() || phases.back() != p) phases.push_back(p);
                                if (p == "preparing") preparing_total = total;
                              });
  ASSERT_TRUE(folder) << Coded(folder.error()) << " " << TroubleOf(folder.error()).Text;
  // Each file checked as soon as it is whole.
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "downloading", "verifying", "downloading",
                                              "verifying", "preparing", "ready"}));
  // The importer's own total, 200037, reaches the caller's progress unchanged.
  EXPECT_EQ(preparing_total, static_cast<std::int64_t>(Concatenated().size()));
  const std::string made = ReadFile(Published() / "Tiny-ASR-Q8_0.gguf");
  EXPECT_EQ(made, Concatenated());
  EXPECT_EQ(import_.last.Type, "q8_0");
  EXPECT_EQ(import_.last.Revision, std::string(kRepository) + "@" + kRevision);
  // Sealed with the digest computed at import, for this checkpoint.
  const std::string marker = ReadFile(Published() / ".verified.json");
  // The marker is compact JSON with no space after the colon, and the text searched for relies on
  // that.
  EXPECT_NE(marker.find("\"Tiny-ASR-Q8_0.gguf\":\"" + Sha(made) + "\""), std::string::npos) << marker;
  EXPECT_NE(marker.find("\"checkpoints\":{\"Tiny-ASR-Q8_0.gguf\":"), std::string::npos) << marker;
  // The mask leaves out the file type and compares owner, group and others together: read and
  // write for the owner, nothing for the rest.
  EXPECT_EQ(fs::status(Published() / "Tiny-ASR-Q8_0.gguf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(SourceFolders(), 0);
  // The token went to the hub with every request, and never to its CDN; smallest file first.
  for (const auto& a : hub_->Authorizations(ModelHub::Host::kHub)) EXPECT_EQ(a, "Bearer hf_secret");
  // One entry, and an empty one: the weights took a single CDN request, and it carried no token.
  EXPECT_EQ(hub_->Authorizations(ModelHub::Host::kCdn), std::vector<std::string>{""});
  // Size decides, not name: 11 bytes, then 26, then the 200000 from the CDN. By name config.json
  // would come first.
  EXPECT_EQ(hub_->Fetched(), (std::vector<std::string>{"speech_tokenizer/config.json", "config.json", "cdn"}));
  EXPECT_EQ(store_.NeededBytes(artifact_), 0);

  // In place: nothing is fetched or made again.
  const int hits = hub_->Requests();
  ASSERT_TRUE(store_.Ensure(support::Context::Background(), artifact_, nullptr));
  EXPECT_EQ(hub_->Requests(), hits);
  EXPECT_EQ(import_.calls, 1);

  // An edited made file, or another checkpoint in the catalogue, is no longer the installation.
  std::ofstream(Published() / "Tiny-ASR-Q8_0.gguf", std::ios::binary) << "edited";
  EXPECT_EQ(Coded(store_.Installed(artifact_).error()), "ARTIFACT_UNVERIFIED tiny-asr-q8 model");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // Installed looks. The original content is accepted again although the file was rewritten.
  std::ofstream(Published() / "Tiny-ASR-Q8_0.gguf", std::ios::binary) << made;
  EXPECT_TRUE(store_.Installed(artifact_));
  models::Artifact moved = artifact_;
  // The file and marker on disk are untouched; only the catalogue's side differs, and the
  // checkpoint recorded in the marker no longer fits it.
  moved.Files["model"].Checkpoint.Revision = std::string(40, 'f');
  EXPECT_EQ(Coded(store_.Installed(moved).error()), "ARTIFACT_UNVERIFIED tiny-asr-q8 model");
}

// Each refusal names what the user needs, and leaves nothing published.
TEST_F(CheckpointStore, RefusalsSayWhatIsWrongAndPublishNothing) {
  // One refusal: arrange changes the hub, store or importer after SetUp, coded is the text Coded
  // must give, and check looks at the Trouble. The two flags say whether the hub got any request
  // and whether the importer was called.
  struct Case {
    const char* name;
    std::function<void(CheckpointStore&)> arrange;
    std::string coded;
    std::function<void(const Trouble&)> check;
    bool fetched;
    bool imported;
  };
  const std::vector<Case> cases = {
      {"a file whose digest is not its pin",
       [](CheckpointStore& t) { t.hub_->Serve("speech_tokenizer/config.json", R"({"rate":13})"); },
       "ARTIFACT_UNVERIFIED tiny-asr-q8 speech_tokenizer/config.json",
       [](const Trouble& t) {
         // {"rate":13} is as long as the pinned {"rate":12}, so the size fits and the digest alone
         // gives it away.
         EXPECT_EQ(t.File, "speech_tokenizer/config.json");
         EXPECT_EQ(t.Cause, "download_digest");
       },
       true, false},
      {"a redirect to another scheme",
       [](CheckpointStore& t) {
         t.hub_->Redirect(ModelHub::Host::kHub, t.hub_->Address("config.json"), 302, "ftp://127.0.0.1/config.json");
       },
       "PROVISIONING_FAILED redirect",
       [this](const Trouble& t) {
         EXPECT_EQ(t.File, "config.json");
         EXPECT_EQ(t.Cause, "download_redirect");
         EXPECT_NE(t.Redirect.find("redirected to a ftp: address, which is not followed"), std::string::npos) << t.Redirect;
         // The 11-byte file comes first and was already verified when config.json was redirected,
         // so it is kept.
         EXPECT_EQ(t.KeptBytes, static_cast<std::int64_t>(content_["speech_tokenizer/config.json"].size()));
       },
       true, false},
      {"a redirect loop",
       [](CheckpointStore& t) {
         // The hub sends config.json to the CDN and the CDN sends it back to the same hub address,
         // so following them would not end.
         t.hub_->Redirect(ModelHub::Host::kHub, t.hub_->Address("config.json"), 302, t.hub_->CdnBase() + "/again");
         t.hub_->Redirect(ModelHub::Host::kCdn, "/again", 307, t.hub_->Base() + t.hub_->Address("config.json"));
       },
       "PROVISIONING_FAILED redirect",
       [](const Trouble& t) { EXPECT_NE(t.Redirect.find("go round in a loop"), std::string::npos) << t.Redirect; }, true,
       false},
      {"too little disk",
       [](CheckpointStore& t) { t.store_.FreeSpace = [](const std::string&) { return std::int64_t{5000}; }; },
       "PROVISIONING_FAILED disk",
       [this](const Trouble& t) {
         // The whole checkpoint and the made file's expected size.
         EXPECT_EQ(t.NeedBytes, static_cast<std::int64_t>(Concatenated().size()) + 1000);
         EXPECT_EQ(t.FreeBytes, 5000);
         EXPECT_EQ(t.Folder, store_.Root);
       },
       false, false},
      {"the hub refused", [](CheckpointStore& t) { t.hub_->RequireToken("hf_another"); }, "PROVISIONING_FAILED http 401",
       [](const Trouble& t) {
         // SetUp removed HF_TOKEN, so the hub, which now wants a token, gets none and answers 401.
         EXPECT_EQ(t.HTTPStatus, 401);
         EXPECT_EQ(t.Cause, "download_refused");
       },
       true, false},
      {"the import failed", [](CheckpointStore& t) { t.import_.fail = "config.json names no known family"; },
       "PROVISIONING_FAILED import", [](const Trouble& t) { EXPECT_EQ(t.Text, "config.json names no known family"); },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already run SetUp once, so the first case works in models-2. Without the
    // fresh start, a redirect or a FreeSpace from one case would act on the next.
    TearDown();
    SetUp();
    c.arrange(*this);
    auto folder = store_.Ensure(support::Context::Background(), artifact_, nullptr);
    // A failed ASSERT leaves the whole test, so the later cases do not run; a failed EXPECT lets
    // them go on.
    ASSERT_FALSE(folder);
    EXPECT_EQ(Coded(folder.error()), c.coded);
    c.check(TroubleOf(folder.error()));
    // Checked both ways: a case marked false must not have touched the hub at all.
    EXPECT_EQ(hub_->Requests() > 0, c.fetched);
    if (!c.imported) {
      EXPECT_TRUE(hub_->Ranges("model.safetensors").empty()) << "the weights come last";
    }
    EXPECT_EQ(import_.calls > 0, c.imported);
    EXPECT_FALSE(fs::exists(Published()));
  }
}

// Each file is checked as soon as it is whole, smallest first: a bad small file stops the
// download before the weights, what matched is kept, and the next try goes on from there.
TEST_F(CheckpointStore, AFileThatDoesNotMatchStopsBeforeTheWeightsAndTheNextTryGoesOnFromThere) {
  // "Tinx" keeps the length at 26 bytes, so the file arrives whole and fails by its digest.
  hub_->Serve("config.json", R"({"architectures":["Tinx"]})");
  auto first = store_.Ensure(support::Context::Background(), artifact_, nullptr);
  ASSERT_FALSE(first);
  EXPECT_EQ(Coded(first.error()), "ARTIFACT_UNVERIFIED tiny-asr-q8 config.json");
  const Trouble t = TroubleOf(first.error());
  EXPECT_EQ(t.File, "config.json");
  const auto kept = static_cast<std::int64_t>(content_["speech_tokenizer/config.json"].size());
  EXPECT_EQ(t.KeptBytes, kept);
  // 11 bytes: the 26 that did not match are not counted as fetched.
  EXPECT_EQ(store_.FetchedBytes(artifact_), kept);
  EXPECT_EQ(hub_->Fetched(), (std::vector<std::string>{"speech_tokenizer/config.json", "config.json"}));

  // Removed, nothing of it stays; kept again, the next try goes on from there.
  store_.Discard(artifact_);
  EXPECT_EQ(store_.FetchedBytes(artifact_), 0);
  EXPECT_EQ(SourceFolders(), 0);
  // The hub still serves the wrong config.json, so this try fails like the first and leaves the
  // same 11 bytes behind.
  ASSERT_FALSE(store_.Ensure(support::Context::Background(), artifact_, nullptr));
  EXPECT_EQ(store_.FetchedBytes(artifact_), kept);

  hub_->Serve("config.json", content_["config.json"]);
  // Fetched covers both earlier tries, so the files of the next one are those from this index on.
  const std::size_t before = hub_->Fetched().size();
  ASSERT_TRUE(store_.Ensure(support::Context::Background(), artifact_, nullptr));
  const auto fetched = hub_->Fetched();
  // speech_tokenizer/config.json is missing from the list because its verified copy was used
  // again.
  EXPECT_EQ(std::vector<std::string>(fetched.begin() + static_cast<std::ptrdiff_t>(before), fetched.end()),
            (std::vector<std::string>{"config.json", "cdn"}));
  EXPECT_EQ(store_.FetchedBytes(artifact_), 0);
}

// A broken download resumes where it stopped; a cancelled import keeps the verified sources, so
// the next try makes the file without fetching them again.
TEST_F(CheckpointStore, ABrokenDownloadResumesAndACancelledImportKeepsTheSources) {
  // The weights break off after 120000 of their 200000 bytes; the two small files are whole by
  // then.
  hub_->Cut("model.safetensors", 120000);
  auto first = store_.Ensure(support::Context::Background(), artifact_, nullptr);
  ASSERT_FALSE(first);
  EXPECT_EQ(Coded(first.error()), "PROVISIONING_FAILED connection interrupted");
  EXPECT_EQ(TroubleOf(first.error()).File, "model.safetensors");
  EXPECT_EQ(TroubleOf(first.error()).Cause, "download_interrupted");
  // 26 + 11 = 37 bytes, so the kept total below is 120037.
  const std::int64_t small = static_cast<std::int64_t>(content_["config.json"].size() + content_["speech_tokenizer/config.json"].size());
  EXPECT_EQ(TroubleOf(first.error()).KeptBytes, small + 120000);
  EXPECT_EQ(store_.FetchedBytes(artifact_), small + 120000);
  // The next try gets whole answers. Still needed are the last 80000 bytes of the weights and the
  // 1000 expected for the made file, 81000 in all.
  hub_->Cut("", 0);
  // What is left to fetch counts the part already there.
  EXPECT_EQ(store_.NeededBytes(artifact_), static_cast<std::int64_t>(Concatenated().size()) - 120000 - small + 1000);

  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  // Named anew: clang before 16 cannot capture a structured binding.
  auto cancelling = store_.Ensure(ctx, artifact_, [&stop = cancel](const std::string&, const Phase& p, std::int64_t, std::int64_t) {
    // Cancels at the first report of the import, when each source has been fetched and verified.
    // Ensure runs to its end before returning, so the reference to cancel stays valid.
    if (p == "preparing") stop();
  });
  ASSERT_FALSE(cancelling);
  EXPECT_EQ(Coded(cancelling.error()), "CANCELLED import cancelled");
  EXPECT_FALSE(fs::exists(Published()));
  // One request without a range from the first try and one from byte 120000 on: the second try did
  // not start the weights again.
  EXPECT_EQ(hub_->Ranges("model.safetensors"), (std::vector<std::string>{"", "bytes=120000-"}));

  const int hits = hub_->Requests();
  auto folder = store_.Ensure(support::Context::Background(), artifact_, nullptr);
  ASSERT_TRUE(folder) << Coded(folder.error());
  // With the sources kept, the made file needs no request at all.
  EXPECT_EQ(hub_->Requests(), hits);
  EXPECT_EQ(ReadFile(Published() / "Tiny-ASR-Q8_0.gguf"), Concatenated());
  EXPECT_EQ(SourceFolders(), 0);
}

// The engine's own import, on the tiny Qwen3-ASR checkpoint in the publisher's layout: the made
// file is what `speech import` writes from the same folder.
TEST_F(CheckpointStore, TheEngineImportMakesTheModelFromTheFetchedCheckpoint) {
  TOVAMI_NEEDS_PUBLISHED(testsupport::PublishedFilesMissing());
  const fs::path folder = fs::path(dir_.Path()) / "tiny";
  ASSERT_EQ(std::system((std::string(TOVAMI_PYTHON) + " " + TOVAMI_SOURCE_DIR +
                         "/reference/qwen3-asr/tiny_checkpoint.py " + folder.string() + " --rigged")
                            .c_str()),
            0);
  // The small files of SetUp give way to the generated checkpoint, and the hub and the pins below
  // must be rebuilt from the same map.
  content_.clear();
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // The path relative to the folder is the key, in the form in which the hub serves it and the
    // pins list it.
    if (e.is_regular_file()) content_[fs::relative(e.path(), folder).string()] = ReadFile(e.path());
  }
  hub_ = std::make_unique<Hub>(content_);
  ::setenv("HF_ENDPOINT", hub_->Base().c_str(), 1);
  models::File& made = artifact_.Files["model"];
  // The loop below adds or replaces entries, so old pins would stay and ask for files the new hub
  // lacks. The repository, revision and type from SetUp remain.
  made.Checkpoint.Files.clear();
  for (const auto& [path, bytes] : content_) {
    made.Checkpoint.Files[path] = {"", Sha(bytes), static_cast<std::int64_t>(bytes.size())};
  }
  // With no importer set, the store runs the program named in SpeechProgram.
  store_.Importer = nullptr;
  store_.SpeechProgram = TOVAMI_SPEECH;
  std::int64_t prepared = 0, of = 0;
  auto published = store_.Ensure(support::Context::Background(), artifact_,
                                 [&](const std::string&, const Phase& p, std::int64_t done, std::int64_t total) {
                                   if (p == "preparing") prepared = done, of = total;
                                 });
  ASSERT_TRUE(published) << Coded(published.error()) << ": " << TroubleOf(published.error()).Text;
  // Without this, 0 == 0 would pass the next check even if no "preparing" report had come.
  // EngineImporter ends with 100 of 100, so the two are equal.
  EXPECT_GT(of, 0);
  EXPECT_EQ(prepared, of);
  const std::string made_bytes = ReadFile(Published() / "Tiny-ASR-Q8_0.gguf");
  EXPECT_EQ(made_bytes.substr(0, 4), "GGUF");
  EXPECT_EQ(SourceFolders(), 0);
  const std::string direct = (fs::path(dir_.Path()) / "direct.gguf").string();
  // Uses the type and revision the store passes on, so that the two files can be compared byte for
  // byte.
  ASSERT_EQ(std::system((std::string(TOVAMI_SPEECH) + " import " + folder.string() + " " + direct + " --type q8_0 --revision " +
                         kRepository + "@" + kRevision + " >/dev/null 2>&1")
                            .c_str()),
            0);
  // Compared inside EXPECT_TRUE so that a failure does not print two binary files.
  EXPECT_TRUE(ReadFile(direct) == made_bytes) << "the store's import is `speech import`";

  // The engine's own words for a folder it cannot read; a stop asked for ends the child.
  const fs::path empty = fs::path(dir_.Path()) / "empty";
  fs::create_directories(empty);
  const Importer import = EngineImporter(TOVAMI_SPEECH);
  // Calls the importer without the store: no revision leaves out --revision, and a null progress
  // is allowed.
  const support::Err refused = import({empty.string(), (fs::path(dir_.Path()) / "x.gguf").string(), "q8_0", ""}, nullptr);
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(support::MessageOf(refused).find("config.json"), std::string::npos) << support::MessageOf(refused);
  EXPECT_EQ(support::MessageOf(refused).rfind("speech:", 0), std::string::npos) << support::MessageOf(refused);
  // Stops at the first report. Whether the child is still running or has already finished well,
  // the importer returns the same cancelled error.
  const support::Err stopped = import({folder.string(), (fs::path(dir_.Path()) / "y.gguf").string(), "q8_0", ""},
                                      [](std::int64_t, std::int64_t) { return false; });
  EXPECT_EQ(Coded(stopped), "CANCELLED import cancelled");
}

}  // namespace
}  // namespace tovami::provision

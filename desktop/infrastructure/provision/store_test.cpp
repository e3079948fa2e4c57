// The store against two loopback hosts (the second a mirror of the first) and GNU tar archives.
#include "desktop/infrastructure/provision/store.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/domain/errors.h"
#include "core/support/clock.h"
#include "core/support/model_pins.h"
#include "core/support/sha256.h"
#include "platform/testing/file_run.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::provision {
namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackServer;
using platform::testing::TempDir;

using tovami::testsupport::ReadFile;

// Joins the code and the detail with a space, so one string comparison checks both, as in
// "MODEL_MISSING asr-tiny". An error with no domain::Error in its chain gives "not coded: " and
// its message, which makes a failed comparison readable.
std::string Detail(const support::Err& err) {
  const auto* e = support::FindIn<domain::Error>(err);
  return e != nullptr ? e->Code().Text() + " " + e->Detail() : "not coded: " + support::MessageOf(err);
}

// The lower-level check behind the pins. The tests also use this digest to find a download on
// disk, since the partial file of a pinned file is named after it, with ".partial" added.
std::string Sha(const std::string& bytes) {
  support::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

// A model of one pinned file, fetched from `url` and kept as `name`.
models::Artifact PinnedFile(const std::string& id, const std::string& url, const std::string& name,
                            const std::string& sha, std::int64_t size) {
  // The digest of the source is computed from the file list, so it must come after `Files` is
  // filled. A test that changes a file of the returned artifact has to compute InventoryDigest
  // again, as the file address test below does.
  models::Artifact a;
  a.ID = id;
  a.Source.Format = "files";
  a.Files["model"] = {url, name, sha, size};
  a.Source.SHA256 = models::InventoryDigest(a.Files);
  a.Source.SizeBytes = size;
  return a;
}

// A loopback address that refuses connections: a socket bound to it that never listens.
struct DeadHost {
  // The socket stays open as long as the object lives. That keeps the port taken, so no other
  // program can start listening on it and answer in place of the dead host.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string authority;
  DeadHost() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port is left 0 in the zeroed address, so the system picks a free one and getsockname
    // reads it back. When any of these calls fails, `authority` stays empty, and the test that
    // uses the host asserts that it is not.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    authority = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~DeadHost() {
    if (fd >= 0) close(fd);
  }
};

// Serves `/file` with ranges; `cut` > 0 breaks the connection after that many bytes.
struct Host {
  // The handlers run on the server's threads while the test reads and changes this object. `cut`
  // and `hits` are therefore atomic, and `last_range` and `released` are touched under `mu`.
  LoopbackServer server;
  std::string body;
  // A position in the whole body, not a count from the start of the requested range. With a cut of
  // 1000, a request that resumes at 1000 gets no byte at all.
  std::atomic<std::size_t> cut{0};
  // With `stall`, the answer stops after `cut` bytes until Release.
  bool stall = false;
  bool released = false;
  std::condition_variable cv;
  std::atomic<int> hits{0};
  std::string last_range;
  std::mutex mu;
  explicit Host(std::string content) : body(std::move(content)) {
    // The limit is read once per request and captured by value, so changing `cut` affects the next
    // request and leaves an answer already running as it was.
    server.Server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      {
        std::lock_guard lock(mu);
        last_range = req.get_header_value("Range");
      }
      // cpp-httplib answers a range itself (206 with that part of the content).
      const std::size_t limit = cut;
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Returning false ends the answer short of the length its headers
                                 // promised, which the client sees as a broken connection. With
                                 // `stall` the connection stays open and silent first, until
                                 // Release.
                                 if (limit > 0 && offset >= limit) {
                                   std::unique_lock lock(mu);
                                   if (stall) cv.wait(lock, [this] { return released; });
                                   return false;
                                 }
                                 // Clips the piece at the cut. For a body of 400000 and a cut of
                                 // 150000, a call at offset 0 with the whole length writes 150000
                                 // bytes, and the next call comes at offset 150000 and takes the
                                 // break above.
                                 const std::size_t n = limit > 0 ? std::min(length, limit - offset) : length;
                                 sink.write(body.data() + offset, n);
                                 return true;
                               });
    });
    server.Server().Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 404;
    });
    server.Start();
  }
  void Release() {
    {
      // The flag changes under the mutex the handler waits with. Without it, the change and the
      // notification could fall between the handler's look at the flag and its sleep, and the
      // handler would not wake.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  // A handler may still be waiting in a stalled answer when a test ends early, and it would
  // otherwise never finish. `released` stays true once set, so later requests to the same host do
  // not stall either.
  ~Host() { Release(); }
  // The Range header of the latest request to `/file`, or an empty string when that request sent
  // none. It is copied under the lock because a server thread may be writing it.
  std::string Range() {
    std::lock_guard lock(mu);
    return last_range;
  }
  // Host and port in the form that keys `Store::Mirrors` and that `Trouble::Source` is compared
  // with.
  std::string Authority() { return "127.0.0.1:" + std::to_string(server.Port()); }
};

// Gives each test a temporary folder of its own and a store with its default settings over it. The
// store's root is a subfolder that is not created here, so tests that put a partial file in place
// first have to create the folders themselves.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback requests never go through a proxy, even a dead one.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    store_.Root = (fs::path(dir_.Path()) / "models").string();
    // The client is built from the same options that DownloadClientOptions gives model downloads,
    // so the tests exercise ranges, breaks and refused connections over real loopback sockets
    // instead of a stub.
    store_.Client = std::make_shared<platform::HttpClient>(provision::DownloadClientOptions());
  }
  // The environment belongs to the whole process, so the variables must not outlive the test that
  // set them.
  void TearDown() override {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
  }
  // A GNU tar archive (bzip2) of model/model.gguf, model/notes.txt, a folder and a link.
  std::string MakeArchive(const std::string& model_bytes) {
    // Call this at most once per test: the link made below would already exist on a second call,
    // and create_symlink throws then.
    const fs::path src = fs::path(dir_.Path()) / "src";
    fs::create_directories(src / "model/sub");
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before tar reads it.
    std::ofstream(src / "model/model.gguf", std::ios::binary) << model_bytes;
    std::ofstream(src / "model/notes.txt") << "not listed";
    fs::create_symlink("model.gguf", src / "model/link.gguf");
    const std::string out = (fs::path(dir_.Path()) / "a.tar.bz2").string();
    // With -C the members are stored as "model/...", which is how the catalogue entries name them
    // ("model/model.gguf").
    EXPECT_EQ(std::system(("tar --format=gnu -C " + src.string() + " -cjf " + out + " model").c_str()), 0);
    return ReadFile(out);
  }

  TempDir dir_;
  Store store_;
};

TEST_F(StoreTest, DownloadsFromTheMirrorAfterABreakVerifiesExtractsAndPublishes) {
  // A fixed generator, so every run has the same bytes. The unsigned product wraps at 32 bits, and
  // the top byte is taken because the low bits of such a generator repeat quickly. From 1 the
  // first state is 0x41C67EA6, which gives the byte 0x41. A body of zeros would shrink to a tiny
  // archive with little to cut in half.
  std::string model(300000, '\0');
  std::uint32_t x = 1;
  for (char& c : model) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // barely compressible
  const std::string archive = MakeArchive(model);
  Host primary(archive), mirror(archive);
  primary.cut = archive.size() / 2;
  // Mirrors are looked up by host and port, so the key has to carry the port of the loopback
  // server.
  store_.Mirrors[primary.Authority()] = {mirror.Authority()};
  models::Artifact a;
  a.ID = "asr-tiny";
  a.Source = {"", primary.server.Base() + "/file", "", "", Sha(archive), static_cast<std::int64_t>(archive.size()), "", ""};
  // The file has no address of its own because it comes out of the archive. Its digest and size
  // are those of the unpacked file, while the source above carries those of the archive.
  a.Files["model"] = {"", "model/model.gguf", Sha(model), static_cast<std::int64_t>(model.size())};

  EXPECT_EQ(Detail(store_.Installed(a).error()), "MODEL_MISSING asr-tiny");
  std::vector<std::string> phases;
  auto folder = store_.Ensure(support::Context::Background(), a, [&](const std::string&, const Phase& p, std::int64_t, std::int64_t) {
    // Progress arrives many times within a phase, and how often is not fixed. Keeping only the
    // changes makes the list comparable with an exact sequence.
    if (phases.empty() || phases.back() != p) phases.push_back(p);
  });
  ASSERT_TRUE(folder) << Detail(folder.error()) << " primary " << primary.hits << " mirror " << mirror.hits << " " << mirror.Range();
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "extracting", "ready"}));
  // The mirror resumed where the broken download stopped.
  EXPECT_EQ(mirror.Range().rfind("bytes=", 0), 0u);
  // Only a start from zero is ruled out. The exact offset depends on how much of the first half
  // had reached the partial file when the connection broke.
  EXPECT_NE(mirror.Range(), "bytes=0-");
  EXPECT_EQ(ReadFile(fs::path(*folder) / "model.gguf"), model);
  // The archive holds more than the catalogue lists. Neither the unlisted file nor the link may
  // reach the published folder.
  EXPECT_FALSE(fs::exists(fs::path(*folder) / "notes.txt"));
  EXPECT_FALSE(fs::exists(fs::path(*folder) / "link.gguf"));
  // The marker is compared byte for byte, so key order and the absence of spaces are part of the
  // expectation. Files are keyed by their full member path, although on disk only the last element
  // of it is used.
  EXPECT_EQ(ReadFile(fs::path(*folder) / ".verified.json"),
            R"({"artifact":"asr-tiny","archiveSha256":")" + Sha(archive) + R"(","files":{"model/model.gguf":")" + Sha(model) + "\"}}");
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fs::path(*folder) / "model.gguf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_empty(fs::path(store_.Root) / ".downloads"));
  // The mirror is tried first from now on.
  EXPECT_EQ(store_.Sources(a.Source.URL).front(), mirror.server.Base() + "/file");

  // An edited file makes the installation unverified under its key; Ensure replaces it.
  std::ofstream(fs::path(*folder) / "model.gguf", std::ios::binary) << std::string(300000, 'x');
  // The replacement has the same 300000 bytes as the original, so its size gives nothing away and
  // only the digest can tell. The detail names the catalogue key "model", not the file name.
  EXPECT_EQ(Detail(store_.Installed(a).error()), "ARTIFACT_UNVERIFIED asr-tiny model");
  ASSERT_TRUE(store_.Ensure(support::Context::Background(), a, nullptr));
  EXPECT_TRUE(store_.Installed(a));
  EXPECT_EQ(store_.Remove(a), nullptr);
  EXPECT_EQ(Detail(store_.Installed(a).error()), "MODEL_MISSING asr-tiny");
}

TEST_F(StoreTest, RefusesOversizeResponsesUnsafeNamesAndDownloadsWhileOffline) {
  Host host(std::string(1000, 'z'));
  models::FileModel m;
  m.ID = "rewriter";
  // The pinned digest is that of the first 500 bytes the host sends, so cutting the answer at the
  // pinned size would give a file that matches. The refusal must therefore come from the excess
  // length.
  m.Files["weights.bin"] = {host.server.Base() + "/file", Sha(std::string(500, 'z')), 500};
  EXPECT_EQ(Detail(store_.EnsureRewriter(support::Context::Background(), m, nullptr).error()),
            "ARTIFACT_UNVERIFIED archive larger than catalog size");
  EXPECT_FALSE(fs::exists(fs::path(store_.Root) / ".downloads" / (m.Files["weights.bin"].SHA256 + ".partial")));

  // A backslash counts as a separator here too, whatever the platform. Each bad name is tried
  // first as the model's id and then as a file name, and the detail shows which one was refused.
  for (const std::string bad : {"", ".", "..", "a/b", "..\\x"}) {
    models::FileModel unsafe = m;
    unsafe.ID = bad;
    EXPECT_EQ(Detail(store_.EnsureRewriter(support::Context::Background(), unsafe, nullptr).error()), "ARTIFACT_UNVERIFIED " + bad);
    models::FileModel bad_file;
    bad_file.ID = "ok";
    bad_file.Files[bad] = m.Files["weights.bin"];
    EXPECT_EQ(Detail(store_.EnsureRewriter(support::Context::Background(), bad_file, nullptr).error()), "ARTIFACT_UNVERIFIED ok " + bad);
  }
  store_.Offline = true;
  const int before = host.hits;
  // Now the pin agrees with what the host serves, which leaves `Offline` as the only reason to
  // refuse. The hits are compared with a count taken before, because the oversized download above
  // did reach the host.
  m.Files["weights.bin"] = {host.server.Base() + "/file", Sha(std::string(1000, 'z')), 1000};
  EXPECT_EQ(Detail(store_.EnsureRewriter(support::Context::Background(), m, nullptr).error()), "PROVISIONING_FAILED offline");
  EXPECT_EQ(host.hits, before);
  // A result of npos means that the name does not start with ".staging", so no refused
  // installation left a staging folder. The iterator throws when the root is missing, so this
  // relies on the first call having created it.
  for (const auto& e : fs::directory_iterator(store_.Root)) EXPECT_EQ(e.path().filename().string().rfind(".staging", 0), std::string::npos);
}

// Without a pinned digest nothing could verify the download, so none of it is fetched.
TEST_F(StoreTest, AnUnpinnedFileIsRefusedBeforeAnyByteIsFetched) {
  Host host(std::string(1000, 'z'));
  const std::string unpinned(models::kUnknownDigest);
  // The common tail of the three refusals below. The artifact's id goes before it, followed by the
  // file's key when a file, and not the archive, is the one without a digest.
  const std::string advice = " has no pinned digest in this build's model catalogue, so it cannot be verified and "
                             "nothing of it is downloaded; this build has no verified source for it. The section "
                             "\"Models\" of the README says how to get the file and pin it in the model pin file, " +
                             support::ModelPinsPlace();
  models::FileModel m;
  m.ID = "rewriter";
  m.Files["a.bin"] = {host.server.Base() + "/file", Sha(host.body), 1000};
  // The file before this one is properly pinned, and still the host must see no request at all. So
  // the pins of all files are checked before the first fetch, not each file's just before its own.
  m.Files["b.bin"] = {host.server.Base() + "/file", unpinned, 1000};
  EXPECT_EQ(Detail(store_.EnsureRewriter(support::Context::Background(), m, nullptr).error()),
            "ARTIFACT_UNVERIFIED rewriter b.bin" + advice);

  models::Artifact a;
  a.ID = "asr-tiny";
  a.Source = {"", host.server.Base() + "/file", "", "", unpinned, 1000, "", ""};
  a.Files["model"] = {"", "model/model.gguf", Sha("m"), 1};
  EXPECT_EQ(Detail(store_.Ensure(support::Context::Background(), a, nullptr).error()), "ARTIFACT_UNVERIFIED asr-tiny" + advice);
  // With the archive pinned, the file inside it is the next to lack a digest. It is refused just
  // as early, since its bytes could not be checked after unpacking.
  a.Source.SHA256 = Sha(host.body);
  a.Files["model"].SHA256 = unpinned;
  EXPECT_EQ(Detail(store_.Ensure(support::Context::Background(), a, nullptr).error()),
            "ARTIFACT_UNVERIFIED asr-tiny model" + advice);
  EXPECT_EQ(host.hits, 0);
}

// The downloader of the next test, in a process of its own; it does nothing when run alone.
TEST_F(StoreTest, DISABLED_DownloaderProcess) {
  const char* url = std::getenv("TOVAMI_TEST_URL");
  // The parent test sets the variable when it starts this process. Without it there is nothing to
  // download, even when disabled tests are run on request.
  if (url == nullptr) GTEST_SKIP();
  // The parent's folder replaces the one of this process, so the partial file is left where the
  // parent looks for it.
  store_.Root = std::getenv("TOVAMI_TEST_ROOT");
  models::FileModel m;
  m.ID = "rewriter";
  // The digest and the size must be set whenever the address is, as getenv gives null for a
  // missing variable and neither use accepts that. The result below is dropped because the process
  // is meant to be killed inside the call.
  m.Files["weights.bin"] = {url, std::getenv("TOVAMI_TEST_SHA"), std::atoll(std::getenv("TOVAMI_TEST_SIZE"))};
  (void)store_.EnsureRewriter(support::Context::Background(), m, nullptr);
}

// A download whose process is killed half-way goes on from what reached the disk.
TEST_F(StoreTest, ADownloadKilledMidWayResumesWhereItStopped) {
  std::string body(400000, '\0');
  std::uint32_t x = 7;
  for (char& c : body) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  Host host(body);
  host.cut = body.size() / 2;
  // The host sends 200000 of the 400000 bytes and then keeps the connection open. The child hangs
  // in the middle of its download and cannot finish, fail or turn to another source before it is
  // killed.
  host.stall = true;
  models::FileModel m;
  m.ID = "rewriter";
  m.Files["weights.bin"] = {host.server.Base() + "/file", Sha(body), static_cast<std::int64_t>(body.size())};
  const fs::path partial = fs::path(store_.Root) / ".downloads" / (Sha(body) + ".partial");

  const pid_t child = platform::testing::StartSelf("StoreTest.DISABLED_DownloaderProcess",
                                {"TOVAMI_TEST_URL=" + m.Files["weights.bin"].URL, "TOVAMI_TEST_ROOT=" + store_.Root,
                                 "TOVAMI_TEST_SHA=" + Sha(body), "TOVAMI_TEST_SIZE=" + std::to_string(body.size())});
  ASSERT_GT(child, 0);
  auto on_disk = [&] {
    std::error_code ec;
    auto n = fs::file_size(partial, ec);
    // On an error file_size returns the largest possible number. Taking it as 0 lets the wait go
    // on while the file does not exist yet, and makes the check for kept bytes fail if it never
    // appears.
    return ec ? std::uintmax_t(0) : n;
  };
  // stdio holds back at most one buffer of what was received.
  testsupport::Eventually([&] { return on_disk() + 65536 >= host.cut.load(); }, std::chrono::seconds(120),
                          std::chrono::milliseconds(5));
  // The wait is satisfied from 200000 - 65536 = 134464 bytes on disk. SIGKILL cannot be caught, so
  // the child has no chance to flush or tidy up, and the file holds just what was already written.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // The child has to be gone before the size is read, or it might still write. The signal status
  // then proves that it was killed and did not end by itself.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto kept = on_disk();
  ASSERT_GT(kept, 0u);
  ASSERT_LE(kept, host.cut.load());
  // Frees the handler that still waits on the dead child's request. The cut is lifted after it, so
  // the next request gets the rest of the body.
  host.Release();

  host.cut = 0;
  auto folder = store_.EnsureRewriter(support::Context::Background(), m, nullptr);
  ASSERT_TRUE(folder) << Detail(folder.error());
  // The range has to begin at exactly the size of the partial file. A lower or higher start would
  // repeat or skip bytes, which the comparison of the whole content below would also show.
  EXPECT_EQ(host.Range(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(ReadFile(fs::path(*folder) / "weights.bin"), body);
  EXPECT_FALSE(fs::exists(partial));
}

// A source is the URL with only its host (and port) replaced, the host read as the HTTP
// client reads it.
TEST_F(StoreTest, MirrorSourcesKeepAllButTheHost) {
  store_.Mirrors["hub.example"] = {"mirror.example", "[::1]:8443"};
  // A host with a port is a key of its own. Port 8080 gets this mirror alone, and port 8443, which
  // has no entry, gets none from the plain host either.
  store_.Mirrors["hub.example:8080"] = {"mirror.example:9090"};
  struct Case {
    const char* url;
    std::vector<std::string> want;
  };
  // The first source is the address exactly as given, with its capitals or empty port. Only the
  // mirrors' addresses are put together anew, which is why "HTTPS" turns into "https" there. Text
  // without a scheme comes back alone and unchanged.
  const Case cases[] = {
      {"https://user:pw@hub.example/org/m/resolve/main/a.bin?download=true#top",
       {"https://user:pw@hub.example/org/m/resolve/main/a.bin?download=true#top",
        "https://user:pw@mirror.example/org/m/resolve/main/a.bin?download=true#top",
        "https://user:pw@[::1]:8443/org/m/resolve/main/a.bin?download=true#top"}},
      // An empty port is the host's own.
      {"https://hub.example:/a.bin",
       {"https://hub.example:/a.bin", "https://mirror.example/a.bin", "https://[::1]:8443/a.bin"}},
      // A port names another host.
      {"http://hub.example:8080/a.bin", {"http://hub.example:8080/a.bin", "http://mirror.example:9090/a.bin"}},
      {"https://hub.example:8443/a.bin", {"https://hub.example:8443/a.bin"}},
      // The path stays as written.
      {"HTTPS://hub.example/x/../a.bin",
       {"HTTPS://hub.example/x/../a.bin", "https://mirror.example/x/../a.bin", "https://[::1]:8443/x/../a.bin"}},
      {"https://other.example/a.bin", {"https://other.example/a.bin"}},
      {"hub.example/a.bin", {"hub.example/a.bin"}},
      {"not a url", {"not a url"}},
  };
  for (const auto& c : cases) EXPECT_EQ(store_.Sources(c.url), c.want) << c.url;
}

// Runs the same model twice. The first run exhausts its sources, a 404 and then a mirror that
// refuses the connection, and reports the failure of the mirror. The second run gets past a broken
// connection by way of a working mirror.
TEST_F(StoreTest, SingleFileModelsReportProgressAcrossFilesAndFollowTheMirrorAfterA404) {
  Host first(std::string(4000, 'a')), second(std::string(6000, 'b'));
  models::FileModel m;
  m.ID = "rewriter";
  m.Files["a.bin"] = {first.server.Base() + "/missing", Sha(first.body), 4000};
  m.Files["b.bin"] = {second.server.Base() + "/file", Sha(second.body), 6000};
  DeadHost dead;
  ASSERT_FALSE(dead.authority.empty());
  store_.Mirrors[first.Authority()] = {dead.authority};  // a host that does not answer
  EXPECT_EQ(Detail(store_.EnsureRewriter(support::Context::Background(), m, nullptr).error()), "PROVISIONING_FAILED network unavailable");
  Host mirror(std::string(4000, 'a'));
  m.Files["a.bin"].URL = first.server.Base() + "/file";
  // The first host breaks off after 1000 of the 4000 bytes, so the mirror has to supply the rest
  // for the digest to match.
  first.cut = 1000;
  store_.Mirrors[first.Authority()] = {mirror.Authority()};
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> reports;
  auto folder = store_.EnsureRewriter(support::Context::Background(), m, [&](const std::string&, const Phase& p, std::int64_t d, std::int64_t t) {
    reports.emplace_back(p, d, t);
  });
  ASSERT_TRUE(folder) << Detail(folder.error());
  EXPECT_EQ(std::get<0>(reports.back()), "ready");
  bool second_started_at_first = false;
  for (const auto& [p, d, t] : reports) {
    // The total is that of both files, 4000 + 6000, in every report, so a progress bar does not
    // jump when one file ends and the next begins.
    EXPECT_EQ(t, 10000);
    // 4000 is the point where a.bin is complete and b.bin begins. A verification reported there
    // shows that the count goes on across files and does not restart at 0.
    if (p == "verifying" && d == 4000) second_started_at_first = true;
  }
  EXPECT_TRUE(second_started_at_first);
  EXPECT_EQ(ReadFile(fs::path(*folder) / ".verified.json"),
            R"({"artifact":"rewriter","archiveSha256":"","files":{"a.bin":")" + Sha(first.body) + R"(","b.bin":")" + Sha(second.body) + "\"}}");
  // A marker that lists another digest is refused even though the file is right.
  std::ofstream(fs::path(*folder) / ".verified.json") << R"({"ARTIFACT":"rewriter","files":{"a.bin":"00","b.bin":")" + Sha(second.body) + "\"}}";
  // The marker also spells its first key in capitals. That is not what it is refused for: the
  // detail names a.bin, whose listed digest "00" differs from the pin.
  EXPECT_EQ(Detail(store_.InstalledRewriter(m).error()), "ARTIFACT_UNVERIFIED rewriter a.bin");
  EXPECT_EQ(store_.RemoveRewriter(m), nullptr);
  // Removing a model that is already gone is a success, so callers need not look first.
  EXPECT_EQ(store_.RemoveRewriter(m), nullptr);
}


// Every kind of model is refused before any byte is fetched when it cannot fit: an archive, a
// pinned file of an artifact, the local rewriter's files. What it needs counts what a broken
// download left, and what is made of the fetched bytes.
TEST_F(StoreTest, EveryKindOfModelIsRefusedBeforeAnyByteWhenTheDiskHasNoRoom) {
  std::string model(300000, '\0');
  std::uint32_t x = 9;
  for (char& c : model) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // barely compressible
  const std::string archive = MakeArchive(model);
  Host host(archive);
  models::Artifact packed;
  packed.ID = "asr-packed";
  packed.Source = {"", host.server.Base() + "/file", "", "", Sha(archive), static_cast<std::int64_t>(archive.size()), "", ""};
  packed.Files["model"] = {"", "model/model.gguf", Sha(model), static_cast<std::int64_t>(model.size())};
  const models::Artifact pinned = PinnedFile("asr-pinned", host.server.Base() + "/file", "Tiny-Q8_0.gguf", Sha(archive),
                                             static_cast<std::int64_t>(archive.size()));
  models::FileModel rewriter;
  rewriter.ID = "rewriter";
  rewriter.Files["weights.bin"] = {host.server.Base() + "/file", Sha(archive), static_cast<std::int64_t>(archive.size())};
  const auto size = static_cast<std::int64_t>(archive.size());
  // A part an earlier try left of the file.
  const fs::path downloads = fs::path(store_.Root) / ".downloads";
  fs::create_directories(downloads);
  // All three models pin the same digest, so this one part of 1000 bytes stands for an earlier try
  // of both the pinned file and the rewriter's file.
  std::ofstream(downloads / (Sha(archive) + ".partial"), std::ios::binary) << archive.substr(0, 1000);
  // 5000 bytes is far below what each case needs, as the archive of barely compressible data is
  // close to 300000 bytes.
  store_.FreeSpace = [](const std::string&) { return std::int64_t{5000}; };
  struct Case {
    const char* name;
    std::function<support::Result<std::string>()> ensure;
    std::int64_t need;
  };
  // The two plain files need their size less the 1000 bytes on disk. The archive needs its full
  // size and, on top, the size of the unpacked model, because both lie in the store at once while
  // it is extracted.
  const std::vector<Case> cases = {
      {"an archive, unpacked beside it", [&] { return store_.Ensure(support::Context::Background(), packed, nullptr); },
       size + static_cast<std::int64_t>(model.size())},
      {"a pinned file", [&] { return store_.Ensure(support::Context::Background(), pinned, nullptr); }, size - 1000},
      {"the rewriter's file", [&] { return store_.EnsureRewriter(support::Context::Background(), rewriter, nullptr); },
       size - 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = c.ensure();
    ASSERT_FALSE(folder);
    EXPECT_EQ(Detail(folder.error()), "PROVISIONING_FAILED disk");
    const Trouble t = TroubleOf(folder.error());
    EXPECT_EQ(t.Cause, "download_room");
    EXPECT_EQ(t.NeedBytes, c.need);
    EXPECT_EQ(t.FreeBytes, 5000);
    EXPECT_EQ(t.Folder, store_.Root);
  }
  EXPECT_EQ(host.hits, 0);
  // The card's figure before any click is the one the refusal gives.
  EXPECT_EQ(store_.NeededBytes(packed), size + static_cast<std::int64_t>(model.size()));
  EXPECT_EQ(store_.NeededBytes(pinned), size - 1000);
  EXPECT_EQ(store_.FetchedBytes(pinned), 1000);
  // The refusal comes before any folder is made for the artifact, so nothing there can be taken
  // for an installation.
  EXPECT_FALSE(fs::exists(fs::path(store_.Root) / pinned.ID));
}

// A pinned file's failures say which file, where it came from and what is kept, as a
// checkpoint's do: a broken download keeps its part (Remove frees it), a file longer than its pin
// is told as such, and wrong bytes name the file.
TEST_F(StoreTest, APinnedFileSaysWhatStoppedItWhereItCameFromAndWhatIsKept) {
  std::string body(400000, '\0');
  std::uint32_t x = 3;
  for (char& c : body) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  Host host(body);
  auto artifact = [&](std::int64_t size, const std::string& sha) {
    return PinnedFile("asr-pinned", host.server.Base() + "/file", "Tiny-Q8_0.gguf", sha, size);
  };
  const auto size = static_cast<std::int64_t>(body.size());

  host.cut = 150000;
  const models::Artifact a = artifact(size, Sha(body));
  // The host has no mirror here, so the break ends the attempt and comes back as the error.
  auto cut = store_.Ensure(support::Context::Background(), a, nullptr);
  ASSERT_FALSE(cut);
  EXPECT_EQ(Detail(cut.error()), "PROVISIONING_FAILED connection interrupted");
  Trouble t = TroubleOf(cut.error());
  EXPECT_EQ(t.Cause, "download_interrupted");
  EXPECT_EQ(t.File, "Tiny-Q8_0.gguf");
  EXPECT_EQ(t.Source, host.Authority());
  EXPECT_GT(t.KeptBytes, 0);
  // What is kept may be less than the 150000 bytes sent, since some may not have reached the file
  // when the connection broke. It cannot be more.
  EXPECT_LE(t.KeptBytes, 150000);
  EXPECT_EQ(store_.FetchedBytes(a), t.KeptBytes);
  store_.Discard(a);
  EXPECT_EQ(store_.FetchedBytes(a), 0);
  EXPECT_TRUE(fs::is_empty(fs::path(store_.Root) / ".downloads"));

  // From here the host sends the whole body, so the failures below come from the pins alone.
  host.cut = 0;
  struct Case {
    const char* name;
    models::Artifact artifact;
    std::string coded, cause;
    std::int64_t pinned;
  };
  // Each case has one thing wrong. The first pins 399900 bytes with the right digest of those
  // bytes, so only the length is off. The second pins the right length with the digest of other
  // content. `PinnedBytes` is set for the first alone and stays 0 for a wrong digest.
  const std::vector<Case> cases = {
      {"longer than its pin", artifact(size - 100, Sha(body.substr(0, body.size() - 100))),
       "ARTIFACT_UNVERIFIED archive larger than catalog size", "download_oversized", size - 100},
      {"other bytes", artifact(size, Sha(std::string(body.size(), 'x'))), "ARTIFACT_UNVERIFIED asr-pinned Tiny-Q8_0.gguf",
       "download_digest", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = store_.Ensure(support::Context::Background(), c.artifact, nullptr);
    ASSERT_FALSE(folder);
    EXPECT_EQ(Detail(folder.error()), c.coded);
    t = TroubleOf(folder.error());
    EXPECT_EQ(t.Cause, c.cause);
    EXPECT_EQ(t.File, "Tiny-Q8_0.gguf");
    EXPECT_EQ(t.Source, host.Authority());
    EXPECT_EQ(t.PinnedBytes, c.pinned);
    EXPECT_EQ(t.KeptBytes, 0) << "nothing of a wrong file is kept";
    EXPECT_FALSE(fs::exists(fs::path(store_.Root) / c.artifact.ID));
  }
}

// A server that sends its headers and then nothing is said as such once a few seconds have
// passed without a byte, and again "downloading" when bytes come; Cancel still ends it.
TEST_F(StoreTest, ADownloadWithNoByteForAWhileIsSaidToWaitOnTheServer) {
  Host host(std::string(300000, 's'));
  host.cut = 1000;
  host.stall = true;
  // Time moves only through Advance, so the test decides exactly how long the download has waited
  // and takes no real seconds for it.
  support::FakeClock clock;
  store_.Clock = &clock;
  models::FileModel m;
  m.ID = "rewriter";
  m.Files["weights.bin"] = {host.server.Base() + "/file", Sha(host.body), 300000};
  // The progress callback runs on the download thread while the test reads the reports on its own,
  // so both sides take this mutex.
  std::mutex mu;
  std::vector<std::pair<std::string, std::int64_t>> reports;
  auto seen = [&](const std::string& phase) {
    std::lock_guard lock(mu);
    for (const auto& [p, d] : reports) {
      if (p == phase) return true;
    }
    return false;
  };
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  // Starts as an error, so that a download that never ran cannot pass for a success.
  support::Result<std::string> result = support::Fail(support::NewError("not run"));
  // `ctx` is a structured binding, which a lambda cannot capture by reference in every language
  // version. Binding it to a new name `c` avoids that.
  std::thread download([&, &c = ctx] {
    result = store_.EnsureRewriter(c, m, [&](const std::string&, const Phase& p, std::int64_t done, std::int64_t) {
      std::lock_guard lock(mu);
      reports.emplace_back(p, done);
    });
  });
  // All 1000 bytes must be counted before the clock moves. A byte that came in after an Advance
  // would begin the wait anew and upset the times below.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mu);
    return !reports.empty() && reports.back() == std::make_pair(std::string("downloading"), std::int64_t{1000});
  }));
  clock.Advance(std::chrono::seconds(3));
  EXPECT_FALSE(seen("stalled")) << "a short wait is not told";
  // 9 seconds without a byte in all, after 3 that were not enough. The report is looked for at
  // once, so the test relies on Advance having run what was due by the time it returns.
  clock.Advance(std::chrono::seconds(6));
  EXPECT_TRUE(seen("stalled"));
  {
    // The lock is confined to this block. The callback takes the same mutex, so holding it across
    // the next Advance could block the report that Advance brings about.
    std::lock_guard lock(mu);
    EXPECT_EQ(reports.back(), std::make_pair(std::string("stalled"), std::int64_t{1000}));
  }
  clock.Advance(std::chrono::seconds(30));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const auto& r) { return r.first == "stalled"; }), 1)
        << "said once";
  }
  cancel();
  // `result` is written by the download thread and may be read only after the join. The host is
  // released after the checks, so it is the cancel that ends the download and not the end of the
  // answer.
  download.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(Detail(result.error()), "CANCELLED download cancelled");
  host.Release();
}

// The download of the next test, in a process of its own whose model folder is a small file
// system of its own; it does nothing when run alone.
TEST_F(StoreTest, DISABLED_FullDiskProcess) {
  const char* out = std::getenv("TOVAMI_TEST_OUT");
  if (out == nullptr) GTEST_SKIP();
  // The parent reads this file by line position. The order of the lines written below is therefore
  // a contract with the next test, and a first line that begins with "skip" makes that test skip.
  std::ofstream said(out);
  store_.Root = std::getenv("TOVAMI_TEST_ROOT");
  // A mount namespace of this process alone, so that the small file system leaves no trace.
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    // The plain attempt needs privileges. The second adds a user namespace, in which an ordinary
    // user may mount. Where both are refused the test cannot run, which is not a failure of the
    // store.
    said << "skip no mount namespace: " << std::strerror(errno) << "\n";
    return;
  }
  fs::create_directories(store_.Root);
  // Mounts are made private first, for the whole tree. Otherwise the small file system mounted
  // next could spread to the namespace this process came from. It holds 256k, or 262144 bytes, too
  // few for the 600000 of the file.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", store_.Root.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    said << "skip no tmpfs: " << std::strerror(errno) << "\n";
    return;
  }
  std::string body(600000, '\0');
  std::uint32_t x = 5;
  for (char& c : body) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  Host host(body);
  const models::Artifact a = PinnedFile("asr-pinned", host.server.Base() + "/file", "Tiny-Q8_0.gguf", Sha(body),
                                        static_cast<std::int64_t>(body.size()));
  // The room was there when it was checked; another program takes it while the file downloads.
  int asked = 0;
  // The first question is the check before the download, and 1 << 30 bytes lets it pass. Later
  // questions get the true figure of the small file system, which is what the trouble has to
  // report.
  store_.FreeSpace = [&asked](const std::string& path) -> std::int64_t {
    if (asked++ == 0) return std::int64_t{1} << 30;
    return static_cast<std::int64_t>(fs::space(path).available);
  };
  auto folder = store_.Ensure(support::Context::Background(), a, nullptr);
  if (folder) {
    // This single line fails the parent's check for nine lines, so an unexpected success does not
    // go unnoticed.
    said << "installed\n";
    return;
  }
  const Trouble t = TroubleOf(folder.error());
  said << Detail(folder.error()) << "\n"
       << t.Cause << "\n"
       << t.File << "\n"
       << t.Folder << "\n"
       << t.NeedBytes << "\n"
       << t.FreeBytes << "\n"
       << t.KeptBytes << "\n"
       << store_.FetchedBytes(a) << "\n";
  // Remove frees what was kept.
  store_.Discard(a);
  // The ninth line, expected to be "0": after Discard nothing of the download is left on disk.
  said << store_.FetchedBytes(a) << "\n";
}

// A disk that fills up during a download is said as a full disk, with what is needed and
// where, and what is kept; not as a connection that stopped.
TEST_F(StoreTest, ADiskThatFillsUpIsSaidAsAFullDisk) {
  // The file lies beside the store's folder and not inside it. What the child writes in that
  // folder goes to its private file system and is gone when the child ends.
  const std::string out = (fs::path(dir_.Path()) / "said.txt").string();
  const pid_t child = platform::testing::StartSelf("StoreTest.DISABLED_FullDiskProcess", {"TOVAMI_TEST_OUT=" + out, "TOVAMI_TEST_ROOT=" + store_.Root});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(out));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  // Has to come before the count of lines, since a skipped run writes only one.
  if (lines[0].rfind("skip", 0) == 0) GTEST_SKIP() << lines[0];
  ASSERT_EQ(lines.size(), 9u) << ReadFile(out);
  EXPECT_EQ(lines[0], "PROVISIONING_FAILED write");
  EXPECT_EQ(lines[1], "download_full");
  EXPECT_EQ(lines[2], "Tiny-Q8_0.gguf");
  EXPECT_EQ(lines[3], store_.Root);
  const std::int64_t need = std::stoll(lines[4]), free = std::stoll(lines[5]), kept = std::stoll(lines[6]);
  EXPECT_GT(kept, 0);
  // The need is what is left to fetch, not the whole file: with 200000 bytes kept it would be
  // 400000. It must also exceed the free figure, or the message would claim a full disk with
  // enough room.
  EXPECT_EQ(need, 600000 - kept);
  EXPECT_LT(free, need);
  EXPECT_EQ(std::stoll(lines[7]), kept);
  EXPECT_EQ(lines[8], "0");
}
}  // namespace
}  // namespace tovami::provision

namespace tovami::provision {
namespace {

// A file:// address, as the user's pin file gives one, is read like a download: resumed from a
// partial copy, checked, and published; a digest that does not match publishes nothing.
TEST_F(StoreTest, AFileAddressIsCopiedResumedVerifiedAndPublished) {
  std::string model(700000, '\0');
  std::uint32_t x = 7;
  for (char& c : model) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  // Both the folder and the file name contain a space, so the address has to escape it as %20 and
  // the store has to turn it back to find the file.
  const fs::path source = fs::path(dir_.Path()) / "my models" / "Qwen3 ASR.gguf";
  fs::create_directories(source.parent_path());
  std::ofstream(source, std::ios::binary) << model;
  const std::string url = support::FileURL(source.string());
  ASSERT_NE(url.find("%20"), std::string::npos);

  const models::Artifact a =
      PinnedFile("asr-file", url, "Qwen3-ASR-1.7B-Q8_0.gguf", Sha(model), static_cast<std::int64_t>(model.size()));
  // A partial copy from an earlier run is taken up where it stopped.
  const fs::path downloads = fs::path(store_.Root) / ".downloads";
  fs::create_directories(downloads);
  std::ofstream(downloads / (Sha(model) + ".partial"), std::ios::binary) << model.substr(0, 300000);
  // -1 marks that no report has come yet, so only the first "downloading" figure is kept. It
  // counts the 300000 bytes already in place, which is why a resumed copy cannot begin below them.
  std::int64_t first = -1;
  auto folder = store_.Ensure(support::Context::Background(), a, [&](const std::string&, const Phase& p, std::int64_t done, std::int64_t) {
    if (p == "downloading" && first < 0) first = done;
  });
  ASSERT_TRUE(folder) << Detail(folder.error());
  EXPECT_GE(first, 300000);
  EXPECT_EQ(ReadFile(fs::path(*folder) / "Qwen3-ASR-1.7B-Q8_0.gguf"), model);
  EXPECT_TRUE(store_.Installed(a));

  models::Artifact wrong = a;
  wrong.ID = "asr-wrong";
  wrong.Files["model"].SHA256 = std::string(64, 'b');
  // The inventory digest is computed again so that the catalogue entry agrees with itself. The
  // refusal then comes from the copied bytes, whose digest is not the 64 letters b.
  wrong.Source.SHA256 = models::InventoryDigest(wrong.Files);
  EXPECT_EQ(Detail(store_.Ensure(support::Context::Background(), wrong, nullptr).error()), "ARTIFACT_UNVERIFIED asr-wrong Qwen3-ASR-1.7B-Q8_0.gguf");
  EXPECT_FALSE(fs::exists(fs::path(store_.Root) / "asr-wrong"));
  EXPECT_FALSE(fs::exists(downloads / std::string(64, 'b')));

  models::Artifact gone = a;
  gone.ID = "asr-gone";
  // A missing file on this machine is a provisioning failure with its own detail, not a network
  // one, and it too leaves no artifact folder behind.
  gone.Files["model"].URL = support::FileURL((fs::path(dir_.Path()) / "none.gguf").string());
  gone.Source.SHA256 = models::InventoryDigest(gone.Files);
  EXPECT_EQ(Detail(store_.Ensure(support::Context::Background(), gone, nullptr).error()), "PROVISIONING_FAILED file unavailable");
  EXPECT_FALSE(fs::exists(fs::path(store_.Root) / "asr-gone"));
}

}  // namespace
}  // namespace tovami::provision

/*
 * Checks the catalogue's parser, its rules, its lookups and its digests, first on a small
 * catalogue built in memory and then on the embedded one. Valid builds a catalogue that passes, a
 * test changes one thing in it, and Reparse sends it through JSON text so that the writer and the
 * parser are both exercised. Error messages are compared word for word, so rewording one in the
 * parser means changing it here as well. The embedded checks repeat literals from
 * models/catalog_data.cpp and have to move with that text.
 */
#include "models/catalog.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <functional>

#include "platform/platform_id.h"

namespace tovami::models {
namespace {

// Has the form of a SHA-256 digest, 64 lower-case hex digits, and differs from kUnknownDigest, so
// entries that use it count as pinned.
const std::string kDigest(64, 'a');

// The last, empty initializer is the checkpoint: these members are fetched from a URL, not made
// from other files.
File RemoteMember(const std::string& member, std::int64_t size) {
  return File{"https://example.test/" + member, member, kDigest, size, {}};
}

// Builds an artifact whose summary agrees with its members, so that a test can break one rule at a
// time. The purpose decides which bundle role it may fill.
Artifact MakeArtifact(const std::string& id, const std::string& purpose) {
  Artifact a;
  a.ID = id;
  a.Purpose = purpose;
  a.Kind = "qwen3-asr-gguf";
  a.Runtime = {"Vosquet", "0.8.11"};
  a.License = {"Apache-2.0", "MIT", "https://example.test/LICENSE", "reviewed"};
  a.Languages = {"zh"};
  a.Platforms = {"linux-amd64"};
  a.Audio = {16000, 1};
  a.Files = {{"config", RemoteMember("config.json", 10)}, {"model", RemoteMember("model.gguf", 90)}};
  // Files must be filled in before this line, because the digest is computed from them. The 100 is
  // the sum of the two member sizes, 10 + 90.
  a.Source = {"files", "https://example.test/" + id, "rev1", "2025-01-01", InventoryDigest(a.Files), 100,
              "https://example.test/card", "owner/" + id};
  return a;
}

// Serves for rewriters and rankers alike, since both lists hold the same type. The two sizes add
// up to 5 + 7 = 12, the figure ParsesWhatItWrites expects.
FileModel MakeFileModel(const std::string& id) {
  FileModel m;
  m.ID = id;
  m.Name = id + " name";
  m.Runtime = {"llama.cpp", "b1"};
  m.Repository = "owner/" + id;
  m.Revision = "rev";
  m.License = {"Apache-2.0", "MIT", "https://example.test/LICENSE", "reviewed"};
  m.Platforms = {"linux-amd64"};
  m.Languages = {"zh"};
  m.Files = {{"weights.gguf", RemoteFile{"https://example.test/w", kDigest, 5}},
             {"extra.bin", RemoteFile{"https://example.test/e", kDigest, 7}}};
  m.Prompt = "prompt-v1";
  return m;
}

// The baseline for the tests that edit a catalogue. It has to parse as it stands, or the Failures
// cases would report some other error than the one they provoke.
Catalog Valid() {
  Catalog c;
  c.Version = 1;
  // One artifact for each bundle role: "chunked-asr" may stream and "offline-asr" may finalize.
  // The Failures table swaps them to provoke both role errors.
  c.Artifacts = {MakeArtifact("asr", "chunked-asr"), MakeArtifact("offline", "offline-asr")};
  Bundle b;
  b.ID = "asr";  // may share its artifact's id
  b.Name = "ASR";
  b.Streaming = "asr";
  b.ChunkMs = 20;
  b.EndpointMs = 800;
  b.Adopted = true;
  Evaluation e;
  e.RunID = "run";
  e.Report = "r.json";
  e.Hardware = "linux-amd64";
  e.ErrorRates = {{"zh", 0.05}};
  e.Observations = 3;
  b.Evaluations = {e};
  c.Bundles = {b};
  // Rewriters and rankers draw on one pool of ids, so these two must differ even though they sit
  // in separate lists.
  c.Rewriters = {MakeFileModel("rewriter")};
  c.KeyboardRankers = {MakeFileModel("ranker")};
  return c;
}

// Validation happens in Parse, so a catalogue that breaks a rule can still be written out here and
// is refused on the way back in.
support::Result<Catalog> Reparse(const Catalog& c) { return Parse(ToJson(c).dump()); }

// A round trip through JSON must keep the list sizes, the nested values and the lookups by id. The
// error rate is compared exactly, so the writer has to print enough digits to give back the same
// double.
TEST(Catalog, ParsesWhatItWrites) {
  auto c = Reparse(Valid());
  ASSERT_TRUE(c) << support::MessageOf(c.error());
  EXPECT_EQ(c->Artifacts.size(), 2u);
  EXPECT_EQ(c->Bundle("asr")->Evaluations[0].ErrorRates.at("zh"), 0.05);
  EXPECT_EQ(c->Rewriter("rewriter")->SizeBytes(), 12);
  EXPECT_TRUE(c->KeyboardRanker("ranker"));
  // Lookups stay within their own list although the ids share one pool, and they respect case:
  // "ASR" is the bundle's name, while the id is "asr".
  EXPECT_FALSE(c->KeyboardRanker("rewriter"));
  EXPECT_FALSE(c->Artifact("ASR"));
}

// Each row makes one edit to a fresh valid catalogue and gives the exact message expected. Some
// edits break two rules at once, which also fixes the order of the checks: renaming a member
// leaves the inventory digest stale, yet the invalid file has to be reported first. In the "size
// changed" row the members add up to 11 + 90 = 101 against a stated 100.
TEST(Catalog, Failures) {
  struct Case {
    const char* name;
    std::function<void(Catalog&)> edit;
    std::string message;
  } cases[] = {
      {"version", [](Catalog& c) { c.Version = 2; }, "catalog: unsupported version 2"},
      {"duplicate artifact", [](Catalog& c) { c.Artifacts[1].ID = "asr"; },
       "catalog: missing or duplicate artifact id \"asr\""},
      {"empty artifact id", [](Catalog& c) { c.Artifacts[0].ID = ""; }, "catalog: missing or duplicate artifact id \"\""},
      {"upper-case digest",
       [](Catalog& c) {
         // The upper-case form spells the same number, but digests are accepted in lower case
         // only, so that they can be compared as plain text.
         std::string& d = c.Artifacts[0].Source.SHA256;
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "catalog: asr lacks pinned source provenance"},
      {"no release", [](Catalog& c) { c.Artifacts[0].Source.Release = ""; }, "catalog: asr lacks pinned source provenance"},
      {"licence", [](Catalog& c) { c.Artifacts[0].License.Reference = ""; }, "catalog: asr lacks license references"},
      {"stereo", [](Catalog& c) { c.Artifacts[0].Audio.Channels = 2; }, "catalog: asr lacks runtime metadata"},
      {"no language", [](Catalog& c) { c.Artifacts[0].Languages.clear(); }, "catalog: asr lacks runtime metadata"},
      {"file digest", [](Catalog& c) { c.Artifacts[0].Files["model"].SHA256 = "abc"; },
       "catalog: asr file model lacks digest"},
      {"format", [](Catalog& c) { c.Artifacts[0].Source.Format = "tar"; }, "catalog: unsupported source format"},
      {"same last element",
       [](Catalog& c) {
         // The two paths differ, but both end in a.json, and members of one artifact may not share
         // a last element.
         c.Artifacts[0].Files["config"].Member = "sub/a.json";
         c.Artifacts[0].Files["model"].Member = "other/a.json";
       },
       "catalog: invalid remote file"},
      {"verification marker", [](Catalog& c) { c.Artifacts[0].Files["config"].Member = "x/.verified.json"; },
       "catalog: invalid remote file"},
      {"dot dot", [](Catalog& c) { c.Artifacts[0].Files["config"].Member = "a/../"; }, "catalog: invalid remote file"},
      {"backslash", [](Catalog& c) { c.Artifacts[0].Files["config"].Member = "..\\evil"; }, "catalog: invalid remote file"},
      {"no url", [](Catalog& c) { c.Artifacts[0].Files["config"].URL = ""; }, "catalog: invalid remote file"},
      {"size changed", [](Catalog& c) { c.Artifacts[0].Files["config"].SizeBytes = 11; },
       "catalog: remote file inventory mismatch"},
      {"rewriter shares ranker id", [](Catalog& c) { c.KeyboardRankers[0].ID = "rewriter"; },
       "catalog: missing or duplicate rewriter id \"rewriter\""},
      {"rewriter name", [](Catalog& c) { c.Rewriters[0].Name = ""; },
       "catalog: missing or duplicate rewriter id \"rewriter\""},
      {"revision", [](Catalog& c) { c.Rewriters[0].Revision = ""; }, "catalog: rewriter lacks pinned provenance"},
      {"ranker licence", [](Catalog& c) { c.KeyboardRankers[0].License.Model = ""; },
       "catalog: ranker lacks license references"},
      {"no files", [](Catalog& c) { c.Rewriters[0].Files.clear(); }, "catalog: rewriter has no files"},
      {"file name path",
       [](Catalog& c) { c.Rewriters[0].Files["dir/x"] = RemoteFile{"https://example.test/x", kDigest, 1}; },
       "catalog: rewriter file \"dir/x\" lacks digest"},
      {"duplicate bundle", [](Catalog& c) { c.Bundles.push_back(c.Bundles[0]); },
       "catalog: missing or duplicate bundle id \"asr\""},
      {"offline streaming", [](Catalog& c) { c.Bundles[0].Streaming = "offline"; },
       "catalog: bundle asr needs a streaming artifact"},
      {"chunked finalizer", [](Catalog& c) { c.Bundles[0].Finalizer = "asr"; },
       "catalog: bundle asr finalizer is not an offline artifact"},
      {"pipeline", [](Catalog& c) { c.Bundles[0].EndpointMs = 0; }, "catalog: bundle asr lacks pipeline settings"},
      {"observations", [](Catalog& c) { c.Bundles[0].Evaluations[0].Observations = 0; },
       "catalog: bundle asr has an incomplete evaluation"},
  };
  for (const Case& c : cases) {
    // A new copy for each row keeps one edit from leaking into the next.
    Catalog cat = Valid();
    c.edit(cat);
    auto parsed = Reparse(cat);
    // A row that parses ends the test here, because there would be no error to read on the next
    // line. A wrong message lets the remaining rows run.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(support::MessageOf(parsed.error()), c.message) << c.name;
  }
}

// Covers the edges that must stay allowed: an empty split, an offline finalizer, and a member in
// nested directories with a trailing slash.
TEST(Catalog, Passes) {
  Catalog c = Valid();
  c.Bundles[0].Evaluations[0].Split = "";
  c.Bundles[0].Finalizer = "offline";
  c.Artifacts[0].Files["config"].Member = "sub/dir/config.json/";
  // The member name is part of the inventory text, so the digest has to be taken again after the
  // rename. The stated size still holds, as no size changed.
  c.Artifacts[0].Source.SHA256 = InventoryDigest(c.Artifacts[0].Files);
  auto parsed = Reparse(c);
  ASSERT_TRUE(parsed) << support::MessageOf(parsed.error());
  // Streaming and finalizer artifacts are added together: 100 + 100 = 200.
  EXPECT_EQ(parsed->DownloadBytes(parsed->Bundles[0]), 200);
  Bundle missing = parsed->Bundles[0];
  // Changed on a copy after parsing, so that the sum is tested apart from the parser's rules. An
  // id that matches no artifact adds nothing, which leaves the 100 of the streaming one.
  missing.Finalizer = "absent";
  EXPECT_EQ(parsed->DownloadBytes(missing), 100);
  missing.Finalizer = "asr";
  EXPECT_EQ(parsed->DownloadBytes(missing), 200);  // counted twice
}

TEST(Catalog, DecodingFailures) {
  auto bad = Parse("{");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The rest of the message comes from the JSON decoder and is left open, while the cause
  // must be kept.
  EXPECT_EQ(support::MessageOf(bad.error()).rfind("catalog: ", 0), 0u);
  EXPECT_NE(bad.error()->Cause(), nullptr);
  auto typed = Parse(R"({"version": "1"})");
  ASSERT_FALSE(typed);
  // A number in quotes is refused, not converted.
  EXPECT_EQ(support::MessageOf(typed.error()), "catalog: json field version must be an integer");
  // Undeclared keys are ignored; keys match without regard to case.
  auto lenient = Parse(R"({"VERSION": 1, "artifacts": [], "bundles": [], "rewriters": [], "extra": true})");
  // If "VERSION" were not matched to the version field, the catalogue would fail as an unsupported
  // version. The text also leaves out keyboardRankers, so that list may be absent.
  ASSERT_TRUE(lenient) << support::MessageOf(lenient.error());
}

TEST(Catalog, InventoryDigest) {
  // Written with "b" first, but the map sorts its keys, so the text below starts with "a". That
  // makes the digest independent of the order in which files are added.
  std::map<std::string, File> files = {{"b", File{"", "b.bin", kDigest, 2, {}}}, {"a", File{"u", "a.bin", kDigest, 1, {}}}};
  const std::string text = InventoryText(files);
  // File "b" has no URL, and its key is left out instead of being written as an empty string. Both
  // files also lack a checkpoint, which leaves no trace in the text.
  EXPECT_EQ(text, R"({"a":{"url":"u","member":"a.bin","sha256":")" + kDigest +
                      R"(","sizeBytes":1},"b":{"member":"b.bin","sha256":")" + kDigest + R"(","sizeBytes":2}})");
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  char hex[65];
  // Each byte becomes two digits and a terminator that the next turn overwrites. The last byte, i
  // = 31, fills positions 62 to 64, which is why the buffer has 65 places.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_EQ(InventoryDigest(files), std::string(hex, 64));
  EXPECT_TRUE(ValidDigest(InventoryDigest(files)));
}

// Loads the catalogue shipped with the program and spot-checks it. A failure on the second line
// means that the embedded text breaks a parser rule.
TEST(Catalog, Embedded) {
  auto c = Load();
  ASSERT_TRUE(c) << support::MessageOf(c.error());
  EXPECT_EQ(c->Version, 1);
  auto gguf = c->Artifact("qwen3-asr-1.7b-gguf-q8");
  ASSERT_TRUE(gguf);
  EXPECT_EQ(gguf->Runtime.Engine, "Vosquet");
  // Larger than 2^31-1 = 2147483647, so this also shows that sizes are kept as 64-bit counts.
  EXPECT_EQ(gguf->Source.SizeBytes, 2508432760);
  EXPECT_EQ(gguf->Files.at("model").Member, "Qwen3-ASR-1.7B-Q8_0.gguf");
  auto mlx = c->Artifact("qwen3-asr-1.7b-mlx-8bit");
  ASSERT_TRUE(mlx);
  EXPECT_EQ(mlx->Files.size(), 8u);
  EXPECT_EQ(mlx->Platforms, (std::vector<std::string>{"darwin-arm64-mlx"}));
  auto bundle = c->Bundle("qwen3-asr-1.7b-mlx-8bit");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->Name, "Qwen3-ASR 1.7B MLX 8-bit");
  EXPECT_TRUE(bundle->Adopted);
  EXPECT_EQ(bundle->Evaluations[0].Observations, 118);
  EXPECT_EQ(bundle->Evaluations[0].ErrorRates.at("mixed"), 0.22010869565217392);
  // This bundle names no finalizer, so the download is the streaming artifact alone.
  EXPECT_EQ(c->DownloadBytes(*c->Bundle("qwen3-asr-1.7b-gguf-q8")), 2508432760);
  EXPECT_EQ(c->Rewriter("qwen3.5-2b-q4-k-m-metal")->SizeBytes(), 1280835840);
  EXPECT_EQ(c->KeyboardRanker("zindrel-4m-int8")->SizeBytes(), 4486280 + 25480184);

  // Everything that is not an Apple-only artifact has a row for this platform, and every digest
  // this build does not know is the marked one, which fails verification plainly.
  auto has_platform = [](const std::vector<std::string>& p) {
    return std::find(p.begin(), p.end(), platform::kPlatformID) != p.end();
  };
  EXPECT_TRUE(has_platform(gguf->Platforms));
  EXPECT_TRUE(has_platform(c->Rewriters[0].Platforms));
  EXPECT_TRUE(has_platform(c->KeyboardRankers[0].Platforms));
  for (const Artifact& a : c->Artifacts) {
    // Looks at the members' own digests, not at those of a checkpoint's files. Pinning a member in
    // the embedded text makes this fail, and the expectation then has to change with it.
    for (const auto& [key, f] : a.Files) EXPECT_EQ(f.SHA256, kUnknownDigest) << a.ID << " " << key;
  }
  // Both digests passed here are the unknown marker, and the check must still fail: equal text is
  // not enough when nothing was pinned.
  support::Err err = VerifyDigest("Qwen3-ASR-1.7B-Q8_0.gguf", gguf->Files.at("model").SHA256, kUnknownDigest);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(support::MessageOf(err).find("no pinned digest"), std::string::npos);
  EXPECT_EQ(VerifyDigest("x", kDigest, kDigest), nullptr);
  EXPECT_NE(VerifyDigest("x", kDigest, std::string(64, 'b')), nullptr);
}

}  // namespace
}  // namespace tovami::models

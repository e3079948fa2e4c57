/*
 * Builds a small payload tree with matching manifests in a temporary folder, breaks it in one way
 * per case and compares the message from ValidatePayload. PayloadTest keeps the file contents in
 * files_ and members_; Write derives both manifests from them, and Check runs the validation.
 * Because Write computes the digests from the current contents, a changed file or keyboard
 * manifest still hashes correctly and the test reaches the rule it is about. The header readers
 * are also tested directly on made-up images.
 */
#include "desktop/infrastructure/tsf/manifest.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/infrastructure/tsf/binary.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace tovami::tsf {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Makes 80 bytes, enough for the reader's 64-byte minimum. Different fill characters give files
// for the same machine different hashes.
std::string Elf(std::uint16_t machine, char fill) {
  std::string b(64 + 16, fill);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = 2;
  b[5] = 1;
  // Low byte first: 62 is stored as 0x3e, 0x00.
  b[18] = static_cast<char>(machine & 0xff);
  b[19] = static_cast<char>(machine >> 8);
  return b;
}

std::string Pe(std::uint16_t machine) {
  std::string b(256, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // Only the low byte of the four-byte offset is set, so the PE signature is looked for at 0x80
  // and the machine field at 0x84.
  b[0x3C] = static_cast<char>(0x80);
  // The explicit length keeps the two zero bytes, which would otherwise end the string after "PE".
  b.replace(0x80, 4, std::string("PE\0\0", 4));
  b[0x84] = static_cast<char>(machine & 0xff);
  b[0x85] = static_cast<char>(machine >> 8);
  return b;
}

class PayloadTest : public ::testing::Test {
 protected:
  // Tests also call this by hand to start over: emplace destroys the previous temporary folder
  // object, and the maps get their good contents back.
  void SetUp() override {
    temp_.emplace("tsf-payload");
    root_ = fs::path(temp_->Path()) / "root";
    ime_ = root_ / "ime";
    kb_ = root_ / "keyboard";
    // The loader is a PE image and the others are ELF, so a good payload takes both paths through
    // InspectBinary.
    files_ = {{kRegistrationProgram, Elf(62, 'a')}, {kServiceLibrary, Elf(62, 'b')}, {kLoaderLibrary, Pe(0x8664)}};
    members_ = {{"lib/TovamiKeyboard.so", Elf(62, 'k')}, {"lib/TovamiRime.so", Elf(62, 'r')},
                {"data/build/default.yaml", "a: 1\n"}, {"data/build/tovami_pinyin.schema.yaml", "s: 1\n"},
                {"data/build/pinyin_simp.table.bin", "t"}, {"data/build/pinyin_simp.prism.bin", "p"},
                {"data/build/pinyin_simp.reverse.bin", "v"}};
  }
  void TearDown() override { temp_.reset(); }

  static void Put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed before the statement ends and
    // the validation can read it.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Writes the tree; `edit` may change the keyboard manifest's JSON before it is written.
  void Write(const std::function<void(ordered_json&)>& edit_keyboard = nullptr,
             const std::function<void(ordered_json&)>& edit_payload = nullptr) {
    ordered_json km = {{"schema", "tovami_pinyin"}, {"library", "lib/TovamiRime.so"}, {"files", ordered_json::object()}};
    for (const auto& [path, bytes] : members_) {
      Put(kb_ / path, bytes);
      km["files"][path] = {{"sizeBytes", bytes.size()}, {"sha256", Sha256Hex(bytes)}};
    }
    // The edit runs before the text is dumped and hashed, so the payload manifest carries the
    // digest of the edited version and the identity check does not hide the rule being tested.
    if (edit_keyboard) edit_keyboard(km);
    keyboard_manifest_ = km.dump();
    Put(kb_ / kManifestName, keyboard_manifest_);
    ordered_json pm = {{"schema", 2}, {"architecture", "amd64"}, {"files", ordered_json::object()},
                       {"keyboardManifestSHA256", Sha256Hex(keyboard_manifest_)}};
    for (const auto& [name, bytes] : files_) {
      Put(ime_ / name, bytes);
      pm["files"][name] = Sha256Hex(bytes);
    }
    // Runs after all digests are filled in, so a case can replace any of them.
    if (edit_payload) edit_payload(pm);
    Put(ime_ / kManifestName, pm.dump());
  }
  // Puts both outcomes into one string: "ok:" with the returned digest, or the error message.
  std::string Check() {
    auto r = ValidatePayload(ime_.string());
    return r ? "ok:" + *r : support::MessageOf(r.error());
  }

  std::optional<testsupport::TempDir> temp_;
  fs::path root_, ime_, kb_;
  std::map<std::string, std::string> files_, members_;
  std::string keyboard_manifest_;
};

TEST(Binary, ReadsPEAndELFHeaders) {
  EXPECT_EQ(*PEMachine(Pe(0x8664)), 0x8664);
  EXPECT_EQ(*PEMachine(Pe(0x14c)), 0x14c);
  EXPECT_FALSE(PEMachine("MZ"));
  std::string bad = Pe(0x8664);
  // Moves the header offset to 0xF0, which is 240. That leaves 16 of the 256 bytes, fewer than the
  // 24 the reader needs.
  bad[0x3C] = static_cast<char>(0xF0);
  EXPECT_FALSE(PEMachine(bad));
  EXPECT_EQ(*ELFMachine(Elf(62, 0)), 62);
  EXPECT_FALSE(InspectBinary("text").Parsed);
  // Machine 3 is still a readable ELF header, so the file parses and only X64 is false.
  EXPECT_FALSE(InspectBinary(Elf(3, 0)).X64);
  // The file is the running test program, so this holds only for a test built for x86-64 on Linux.
  EXPECT_TRUE(InspectBinary(testsupport::ReadFile("/proc/self/exe")).X64);
}

TEST_F(PayloadTest, AGoodPayloadGivesTheLibraryBuild) {
  Write();
  EXPECT_EQ(Check(), "ok:" + Sha256Hex(files_[kServiceLibrary]));
}

TEST_F(PayloadTest, PayloadManifestRules) {
  const std::string invalid = "ARTIFACT_UNVERIFIED: Windows TSF manifest is invalid";
  const std::vector<std::pair<std::function<void(ordered_json&)>, std::string>> cases = {
      {[](auto& m) { m["files"]["extra"] = "00"; }, invalid},
      {[](auto& m) { m["architecture"] = "AMD64"; }, invalid},
      {[](auto& m) { m["schema"] = 1; }, invalid},
      {[](auto& m) {
         std::string d = m["files"][kServiceLibrary];
         // The digest stays the same number but is written in upper case, which shows that the
         // comparison is exact text.
         for (char& c : d) c = static_cast<char>(std::toupper(c));
         m["files"][kServiceLibrary] = d;
       }, "ARTIFACT_UNVERIFIED: Windows TSF payload hash differs"},
      {[](auto& m) { m["keyboardManifestSHA256"] = std::string(64, '0'); },
       "ARTIFACT_UNVERIFIED: Windows keyboard manifest identity differs"},
  };
  for (const auto& [edit, want] : cases) {
    // Write puts every file and both manifests back in place, so an edit from one case does not
    // reach the next.
    Write(nullptr, edit);
    EXPECT_EQ(Check(), want);
  }
  files_[kLoaderLibrary] = Pe(0x14c);
  Write();
  EXPECT_EQ(Check(), "ARTIFACT_UNVERIFIED: Windows TSF payload is not x64");
  // The payload manifest gets this text's true hash, so the failure comes from the header check.
  // That error is passed on as it is, without the ARTIFACT_UNVERIFIED prefix.
  files_[kLoaderLibrary] = "not a binary at all";
  Write();
  EXPECT_EQ(Check(), "invalid PE file: no DOS header");
}

TEST_F(PayloadTest, KeyboardRuntimeRules) {
  const std::string k = "ARTIFACT_UNVERIFIED: Windows keyboard ";
  struct Case {
    std::string name;
    std::function<void()> tree;                   // changes on disk after writing
    std::function<void(ordered_json&)> manifest;  // changes to the keyboard manifest
    std::string want;
  };
  // Each case must get past the earlier checks. "hash differs" swaps "t" for "T" so that the size
  // still fits, and "link" lists the size and digest of its target so that only the link itself
  // can be refused. An empty want stands for the duplicate case, which is matched by part of its
  // message.
  const std::vector<Case> cases = {
      {"extra file", [&] { Put(kb_ / "lib" / "extra.so", "x"); }, nullptr, k + "unlisted member \"lib/extra.so\""},
      {"empty folder", [&] { fs::create_directories(kb_ / "empty"); }, nullptr, k + "unlisted directory \"empty\""},
      {"case of a folder", [&] { Put(kb_ / "data" / "x.txt", "x"); },
       [](auto& m) { m["files"]["Data/x.txt"] = {{"sizeBytes", 1}, {"sha256", Sha256Hex("x")}}; },
       k + "unlisted member \"data/x.txt\""},
      {"duplicate", nullptr,
       [](auto& m) {
         m["files"]["data/x.txt"] = {{"sizeBytes", 1}, {"sha256", Sha256Hex("x")}};
         m["files"]["Data/X.txt"] = {{"sizeBytes", 1}, {"sha256", Sha256Hex("x")}};
       },
       ""},
      {"manifest listed", nullptr, [](auto& m) { m["files"]["runtime.json"] = {{"sizeBytes", 1}, {"sha256", std::string(64, 'a')}}; },
       k + "unsafe member \"runtime.json\""},
      {"backslash", nullptr, [](auto& m) { m["files"]["lib\\a.so"] = {{"sizeBytes", 1}, {"sha256", std::string(64, 'a')}}; },
       k + "unsafe member \"lib\\\\a.so\""},
      {"dot dot", nullptr, [](auto& m) { m["files"]["lib/../a"] = {{"sizeBytes", 1}, {"sha256", std::string(64, 'a')}}; },
       k + "unsafe member \"lib/../a\""},
      {"zero size", [&] { Put(kb_ / "lib" / "empty.bin", ""); },
       [](auto& m) { m["files"]["lib/empty.bin"] = {{"sizeBytes", 0}, {"sha256", Sha256Hex("")}}; },
       k + "invalid identity for \"lib/empty.bin\""},
      {"size differs", nullptr, [](auto& m) { m["files"]["data/build/pinyin_simp.table.bin"]["sizeBytes"] = 2; },
       k + "invalid file \"data/build/pinyin_simp.table.bin\""},
      {"hash differs", [&] { Put(kb_ / "data/build/pinyin_simp.table.bin", "T"); }, nullptr,
       k + "hash differs for \"data/build/pinyin_simp.table.bin\""},
      {"missing", [&] { fs::remove(kb_ / "data/build/pinyin_simp.prism.bin"); }, nullptr,
       k + "manifest contains missing files"},
      {"required", nullptr, [](auto& m) { m["files"].erase("data/build/default.yaml"); },
       k + "required file is missing: data/build/default.yaml"},
      {"link", [&] { fs::create_symlink(kb_ / "data/build/default.yaml", kb_ / "lib" / "link.yaml"); },
       [](auto& m) { m["files"]["lib/link.yaml"] = {{"sizeBytes", 5}, {"sha256", Sha256Hex("a: 1\n")}}; },
       k + "linked runtime member"},
      {"library", nullptr, [](auto& m) { m["library"] = "lib/Other.so"; }, k + "manifest is invalid"},
  };
  for (const auto& c : cases) {
    // A new folder is needed for each case, because Write does not remove files such as
    // "lib/extra.so" that an earlier case added.
    SetUp();
    Write(c.manifest);
    // Runs after Write, so the manifests still describe the tree as it was before the change.
    if (c.tree) c.tree();
    const std::string got = Check();
    if (c.want.empty()) {
      EXPECT_NE(got.find("duplicate member"), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // A file named runtime.json below the top is an ordinary member; a 32-bit runtime library is
  // refused.
  SetUp();
  members_["lib/runtime.json"] = "{}";
  Write();
  EXPECT_EQ(Check(), "ok:" + Sha256Hex(files_[kServiceLibrary]));
  SetUp();
  // Size and hash are recomputed by Write and match, which leaves the machine check as the one
  // that fails.
  members_["lib/TovamiRime.so"] = Elf(3, 'r');
  Write();
  EXPECT_EQ(Check(), k + "runtime binary is not x64");
  SetUp();
  members_["lib/TovamiRime.so"] = "plain";
  Write();
  EXPECT_EQ(Check(), k + "runtime binary is invalid");
  // Any change to the keyboard manifest's bytes, white space included.
  SetUp();
  Write();
  // The added space leaves the JSON valid, so the refusal comes from the digest over the raw bytes
  // and not from parsing.
  std::ofstream(kb_ / kManifestName, std::ios::app) << " ";
  EXPECT_EQ(Check(), k + "manifest identity differs");
}

}  // namespace
}  // namespace tovami::tsf

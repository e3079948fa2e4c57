/*
 * Runs the store against real sealed files in a temporary directory, one directory for each test.
 * Round trips go through Save and Load, while the strict reading is tested by sealing hand-written
 * JSON under the same path, key and label, which skips the encoder. The key tests work through the
 * open functions instead and remove or replace the key file between calls. Image samples are
 * produced by running the ImageMagick "convert" command, so the fixture needs it installed.
 */
#include "desktop/infrastructure/clipboardhistory/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/infrastructure/encryptedfile/encryptedfile.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::clipboardhistory {
namespace {

using domain::Clip;
using domain::ClipKind;
using domain::ClipPayload;
namespace fs = std::filesystem;

// 32 bytes, the key that both the store and the directly opened file use; the two can read each
// other's files only while they share it.
const std::string kKey(32, 'k');

using tovami::testsupport::ReadFile;

// An image made by ImageMagick in the given format.
std::string Convert(const std::string& format, const std::string& dir, const std::string& options = "") {
  // The format doubles as the file extension without its colon: "png:" gives "img.png". In the
  // command the prefix stays in front of the path, which makes ImageMagick write that format
  // whatever the extension says.
  std::string out = dir + "/img." + format.substr(0, format.find(':'));
  std::string cmd = "convert -size 1x1 xc:red " + options + " " + format + out + " 2>/dev/null";
  // The command's own error output is discarded, so the command line is printed on failure. The
  // check does not stop the test; the read below still runs.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadFile(out);
}

Clip MakeClip(ClipPayload p, int second, bool pinned = false) {
  Clip c;
  // The id is taken from the payload before the payload is moved away; swapping these two lines
  // would compute it from a moved-from value.
  c.ID = p.ID();
  c.Payload = std::move(p);
  // The 120 nanoseconds prove that fractions of a second survive the round trip; they appear in
  // the stored text as ".00000012", without the trailing zero.
  c.Copied = support::WallTime{} + std::chrono::seconds(1'700'000'000 + second) + std::chrono::nanoseconds(120);
  c.Pinned = pinned;
  return c;
}

// A PNG whose header claims this size.
std::string PngHeader(std::string png, std::uint32_t w, std::uint32_t h) {
  // A PNG starts with an 8-byte signature, then the first chunk's length and type, so the width
  // sits at byte 16 and the height at byte 20, both big-endian: 8000 becomes 00 00 1F 40. The
  // input must hold at least 24 bytes. The chunk's checksum is not recomputed, so the image is
  // good for header checks and not for decoding.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  return png;
}

// Gives each test an empty directory, a store opened on a file that does not exist yet, and a real
// 1x1 PNG. The directory is declared before the store, so it is destroyed after it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Path() + "/clipboard.bin";
    store = Store::Open(path, kKey).value();
    png = Convert("png:", dir.Path());
  }
  // Seals a plaintext as the history file, as a writer of ours would.
  void Seal(const std::string& plaintext) {
    // Path, key and label must match those of the store, or Load would fail on decryption before
    // it reaches the JSON. A failed assertion here ends only this helper, not the calling test.
    auto f = encryptedfile::File::New(path, kKey, encryptedfile::kClipboardLabel, encryptedfile::kClipboardMaxBytes);
    ASSERT_EQ(f->Write(plaintext), nullptr);
  }
  platform::testing::TempDir dir;
  std::string path, png;
  std::unique_ptr<Store> store;
};

TEST_F(StoreTest, SavesAndLoadsEveryKind) {
  auto empty = store->Load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One clip of each kind, with seconds falling from 3 to 0; the comparison after loading covers
  // their order as well as every field that Clip equality looks at.
  std::vector<Clip> clips{
      MakeClip(domain::ClipTextPayload("hello\n"), 3, true),
      MakeClip({ClipKind::kLink, "https://example.com/", {}, {}, {}}, 2),
      MakeClip({ClipKind::kImage, "", {png.begin(), png.end()}, {}, {}}, 1),
      MakeClip({ClipKind::kFiles, "", {}, {"/home/u/a.txt", "/home/u/b c.txt"}, {}}, 0),
  };
  ASSERT_EQ(store->Save(clips), nullptr);
  auto back = store->Load();
  ASSERT_TRUE(back) << support::MessageOf(back.error());
  EXPECT_EQ(*back, clips);
  // The stored form: version 2, keys in their fixed order, "pinned" only when true.
  auto f = encryptedfile::File::New(path, kKey, encryptedfile::kClipboardLabel, encryptedfile::kClipboardMaxBytes);
  // One pinned and one unpinned clip are enough to show both forms of an item. The copy times are
  // 1,700,000,003 and 1,700,000,002 seconds after the epoch, hence 22:13:23 and 22:13:22 in the
  // expected text.
  ASSERT_EQ(store->Save({clips[0], clips[1]}), nullptr);
  EXPECT_EQ(*f->Read(), "{\"version\":2,\"items\":[{\"id\":\"" + clips[0].ID +
                            "\",\"payload\":{\"kind\":\"text\",\"text\":\"hello\\n\"},\"copied\":\"2023-11-14T22:13:23."
                            "00000012Z\",\"pinned\":true},{\"id\":\"" +
                            clips[1].ID +
                            "\",\"payload\":{\"kind\":\"link\",\"text\":\"https://example.com/\"},\"copied\":"
                            "\"2023-11-14T22:13:22.00000012Z\"}]}");
}

TEST_F(StoreTest, RefusesBadSnapshotsWholeAndKeepsTheFile) {
  Clip a = MakeClip(domain::ClipTextPayload("a"), 1);
  Clip b = MakeClip(domain::ClipTextPayload("b"), 2);
  // Builds one item by plain joining, so the clip's text must need no JSON escaping. `extra` lands
  // inside the item's object after "copied" and has to bring its own leading comma.
  auto item = [](const Clip& c, const std::string& extra = "") {
    return "{\"id\":\"" + c.ID + "\",\"payload\":{\"kind\":\"text\",\"text\":\"" + c.Payload.Text +
           "\"},\"copied\":\"2024-01-01T00:00:00Z\"" + extra + "}";
  };
  // The id really belongs to the relative path's payload, so the "relative path" row fails because
  // of the path and not because of a wrong id.
  std::string files = ClipPayload{ClipKind::kFiles, "", {}, {"rel/a.txt"}, {}}.ID();
  const support::Err* invalid = &domain::ErrInvalidClipboardPayload();
  struct Case {
    const char* name;
    std::string plaintext;
    const support::Err* fails;  // null: any failure; absent: loads
    std::size_t loads = 0;
    bool ok = false;
  } cases[] = {
      {"version 1", "{\"version\":1,\"items\":[" + item(a) + "]}", nullptr, 1, true},
      {"null items", "{\"version\":2,\"items\":null}", nullptr, 0, true},
      {"empty items", "{\"version\":2,\"items\":[]}", nullptr, 0, true},
      {"data after the value", "{\"version\":2,\"items\":[]} trailing", nullptr, 0, true},
      {"version 3", "{\"version\":3,\"items\":[]}", invalid},
      {"duplicate ids", "{\"version\":2,\"items\":[" + item(a) + "," + item(a) + "]}", invalid},
      {"foreign id", "{\"version\":2,\"items\":[{\"id\":\"" + b.ID +
                         "\",\"payload\":{\"kind\":\"text\",\"text\":\"a\"},\"copied\":\"2024-01-01T00:00:00Z\"}]}",
       invalid},
      {"zero time", "{\"version\":2,\"items\":[{\"id\":\"" + a.ID + "\",\"payload\":{\"kind\":\"text\",\"text\":\"a\"}}]}",
       invalid},
      {"relative path", "{\"version\":2,\"items\":[{\"id\":\"" + files +
                            "\",\"payload\":{\"kind\":\"files\",\"files\":[\"rel/a.txt\"]},\"copied\":\"2024-01-01T00:"
                            "00:00Z\"}]}",
       invalid},
      {"undeclared item key", "{\"version\":2,\"items\":[" + item(a, ",\"extra\":1") + "]}", nullptr},
      {"undeclared top key", "{\"version\":2,\"items\":[],\"more\":true}", nullptr},
      {"wrong type", "{\"version\":\"2\",\"items\":[]}", nullptr},
      {"not JSON", "{\"version\":", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seal(c.plaintext);
    std::string before = ReadFile(path);
    auto got = store->Load();
    // Rows that load end here. They include the one with text after the JSON value, which is
    // accepted as an empty history, and the one whose items are null.
    if (c.ok) {
      ASSERT_TRUE(got) << support::MessageOf(got.error());
      EXPECT_EQ(got->size(), c.loads);
      continue;
    }
    ASSERT_FALSE(got);
    if (c.fails != nullptr) {
      // `fails` points to an error handle, so the first dereference gives the handle and the
      // second the error to look for in the chain.
      EXPECT_TRUE(support::IsIn(got.error(), **c.fails)) << support::MessageOf(got.error());
    }
    // Loading a refused snapshot must leave the sealed bytes exactly as they were, so nothing is
    // lost by trying.
    EXPECT_EQ(ReadFile(path), before);
  }
  // The next save after a version 1 file writes version 2.
  Seal("{\"version\":1,\"items\":[" + item(a) + "]}");
  ASSERT_EQ(store->Save(*store->Load()), nullptr);
  auto f = encryptedfile::File::New(path, kKey, encryptedfile::kClipboardLabel, encryptedfile::kClipboardMaxBytes);
  EXPECT_EQ(f->Read()->rfind("{\"version\":2,", 0), 0u);
}

TEST_F(StoreTest, DamagedTamperedOrOversizedFilesFailAndStay) {
  ASSERT_EQ(store->Save({MakeClip(domain::ClipTextPayload("x"), 1)}), nullptr);
  std::string good = ReadFile(path);
  std::string tampered = good;
  // Flips a single bit in the middle of the sealed file; authentication must notice even that and
  // report it as its own error.
  tampered[tampered.size() / 2] ^= 1;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << tampered;
  EXPECT_TRUE(support::IsIn(store->Load().error(), *encryptedfile::ErrAuthentication()));
  EXPECT_EQ(ReadFile(path), tampered);
  // A wrong key of the right length is accepted by Open and shows only at Load. The good bytes are
  // put back first, so the key is the one thing left to fail.
  auto other = Store::Open(path, std::string(32, 'o')).value();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
  EXPECT_FALSE(other->Load());
  // Grows the file to one byte over the limit. The size check afterwards shows that the refusal
  // neither removed nor shortened it.
  ASSERT_EQ(::truncate(path.c_str(), encryptedfile::kClipboardMaxBytes + 1), 0);  // sparse
  EXPECT_FALSE(store->Load());
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(encryptedfile::kClipboardMaxBytes + 1));
}

TEST_F(StoreTest, KeyIsMadeOnlyWithoutAHistory) {
  auto protection = platform::NewUserKeyProtection(dir.Path() + "/protect/user.key");
  std::string data = dir.Path() + "/data", keys = dir.Path() + "/keys/clipboard-key.dpapi";
  ASSERT_EQ(platform::EnsurePrivateDir(data), nullptr);
  auto first = OpenWithKeyFile(data, keys, *protection);
  ASSERT_TRUE(first) << support::MessageOf(first.error());
  ASSERT_EQ((*first)->Save({MakeClip(domain::ClipTextPayload("kept"), 1)}), nullptr);
  // The second opening must get the same key back from the key file, or the saved clip would not
  // load.
  auto again = OpenWithKeyFile(data, keys, *protection);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Load()->size(), 1u);
  fs::remove(keys);
  std::string sealed = ReadFile(data + "/clipboard.bin");
  // With the history present and its key gone, opening must fail instead of making a key: a new
  // key could not open the old file, and would take the place of the old one. The checks below
  // confirm that no key file appeared and the history kept its bytes.
  auto lost = OpenWithKeyFile(data, keys, *protection);
  ASSERT_FALSE(lost);
  EXPECT_NE(support::MessageOf(lost.error()).find("was kept unchanged"), std::string::npos);
  EXPECT_FALSE(fs::exists(keys));
  EXPECT_EQ(ReadFile(data + "/clipboard.bin"), sealed);
}

// A history its key cannot open (the key gone, or the file sealed under another key) is set
// aside whole, and a new key starts an empty history that saves; a whole history opens as it is.
TEST_F(StoreTest, AHistoryItsKeyCannotOpenIsSetAsideAndStartsAfresh) {
  auto protection = platform::NewUserKeyProtection(dir.Path() + "/protect/user.key");
  std::string data = dir.Path() + "/data", keys = dir.Path() + "/keys/clipboard-key.dpapi";
  ASSERT_EQ(platform::EnsurePrivateDir(data), nullptr);
  // Round 0 loses the key file; round 1 also puts a different key in its place. The key left by
  // round 0 is used again at the start of round 1, which works because the history file is removed
  // at the end of each round.
  for (int which : {0, 1}) {
    std::string aside;
    auto first = OpenOrStartAfresh(data, keys, *protection, &aside);
    ASSERT_TRUE(first) << support::MessageOf(first.error());
    ASSERT_EQ((*first)->Save({MakeClip(domain::ClipTextPayload("kept"), 1)}), nullptr);
    EXPECT_TRUE(aside.empty());
    auto whole = OpenOrStartAfresh(data, keys, *protection, &aside);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(aside.empty());
    EXPECT_EQ((*whole)->Load()->size(), 1u);

    const std::string sealed = ReadFile(data + "/clipboard.bin");
    fs::remove(keys);
    if (which == 1) {
      // The folder "empty" holds no history, so this call may make a key, and it writes it to the
      // shared key path. The history in `data` is then sealed under a key that no longer exists.
      ASSERT_TRUE(OpenWithKeyFile(dir.Path() + "/empty", keys, *protection));  // another key
    }
    auto fresh = OpenOrStartAfresh(data, keys, *protection, &aside);
    ASSERT_TRUE(fresh) << which << ": " << support::MessageOf(fresh.error());
    // Only the start of the name is fixed, so the test matches the prefix and then uses the
    // reported path to compare the old bytes.
    ASSERT_EQ(aside.rfind(data + "/clipboard.bin.invalid-", 0), 0u) << aside;
    EXPECT_TRUE(ReadFile(aside) == sealed) << which;
    EXPECT_TRUE((*fresh)->Load()->empty());
    ASSERT_EQ((*fresh)->Save({MakeClip(domain::ClipTextPayload("new"), 2)}), nullptr);
    // Opening with the strict function proves that the new key was stored and fits the new
    // history, not just that the store in memory works.
    auto again = OpenWithKeyFile(data, keys, *protection);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Load()->size(), 1u);
    fs::remove(aside);
    fs::remove(data + "/clipboard.bin");
  }
}

TEST_F(StoreTest, ImageChecksReadHeadersOnly) {
  auto image = [](const std::string& bytes) {
    return ClipPayload{ClipKind::kImage, "", {bytes.begin(), bytes.end()}, {}, {}};
  };
  // 8000 x 5000 is exactly the 40,000,000 pixels allowed; one more row gives 40,008,000 and is
  // refused. A width of zero is reported as too large too, not as an invalid payload.
  EXPECT_EQ(ValidateResource(image(PngHeader(png, 8000, 5000))), nullptr);
  EXPECT_TRUE(support::IsIn(ValidateResource(image(PngHeader(png, 8000, 5001))), *domain::ErrClipboardItemTooLarge()));
  EXPECT_TRUE(support::IsIn(ValidateResource(image(PngHeader(png, 0, 5))), *domain::ErrClipboardItemTooLarge()));
  EXPECT_TRUE(support::IsIn(ValidateResource(image("not a png at all, not at all..........")),
                            *domain::ErrInvalidClipboardPayload()));
  // The test creates neither path: absolute form is enough here, and a drive-letter path does not
  // count as absolute.
  EXPECT_EQ(ValidateResource(ClipPayload{ClipKind::kFiles, "", {}, {"/a", "/b"}, {}}), nullptr);
  EXPECT_TRUE(support::IsIn(ValidateResource(ClipPayload{ClipKind::kFiles, "", {}, {"/a", "C:\\b"}, {}}),
                            *domain::ErrInvalidClipboardPayload()));

  // "bmp2:" writes the older BMP form, whose header differs from the one "bmp:" gives, so both
  // layouts are covered.
  for (const char* format : {"png:", "gif:", "webp:", "jpeg:", "bmp:", "bmp2:"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(ValidatePreviewImage(Convert(format, dir.Path())), nullptr);
  }
  // Lossless WebP keeps its dimensions in another chunk type than lossy WebP, so it needs a sample
  // of its own.
  std::string lossless = Convert("webp:", dir.Path(), "-define webp:lossless=true");
  EXPECT_EQ(ValidatePreviewImage(lossless), nullptr);
  // A genuine image of a format outside the accepted list counts as an invalid payload, not as too
  // large.
  EXPECT_TRUE(support::IsIn(ValidatePreviewImage(Convert("tiff:", dir.Path())), *domain::ErrInvalidClipboardPayload()));
  EXPECT_EQ(ValidatePreviewImage(PngHeader(png, 8000, 5000)), nullptr);
  EXPECT_TRUE(support::IsIn(ValidatePreviewImage(PngHeader(png, 8000, 5001)), *domain::ErrClipboardItemTooLarge()));
}

}  // namespace
}  // namespace tovami::clipboardhistory

/*
 * Checks image names, thumbnail revisions, metadata reuse and preview limits against real files in
 * temporary directories. The expected revision comes from a Python process hashing the same bytes,
 * so the hash layout is tested against a second implementation. The reuse test feeds each metadata
 * map into the next call and changes the file in between, so its steps depend on their order.
 * Pictures are made on the spot, and the expected sizes follow from fitting the longer side to 96
 * or 640.
 */
#include "desktop/bootstrap/controllers/previews.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/bootstrap/controllers/test_images.h"
#include "platform/stored_files.h"
#include "platform/testing/loopback_server.h"

namespace tovami::bootstrap {
namespace {

namespace fs = std::filesystem;

// Two lowercase digits per byte, high half first, so 0x1f gives "1f" and the result can be
// compared with Python's hexdigest.
std::string Hex(const std::array<std::uint8_t, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// Python's hashlib over the same bytes.
std::string ReferenceRevision(std::int64_t size, std::int64_t mtime, const std::string& access) {
  // The format '<qq' packs two signed 64-bit numbers, little-endian and without padding: 16 bytes,
  // followed by the access bytes given in hex.
  const std::string command = std::string("'") + TOVAMI_PYTHON +
                              "' -c \"import hashlib,struct,sys;print(hashlib.sha256(struct.pack('<qq'," +
                              std::to_string(size) + "," + std::to_string(mtime) + ")+bytes.fromhex('" + access +
                              "')).hexdigest())\"";
  // Stays empty when the process cannot start, which fails the comparison because Hex gives 64
  // digits.
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

domain::Clip FilesClip(std::vector<std::string> paths, domain::ByteString access = {}) {
  domain::Clip c;
  c.Payload.Kind = domain::ClipKind::kFiles;
  c.Payload.Files = std::move(paths);
  // Empty access leaves the list without a record, instead of holding one empty record.
  if (!access.empty()) c.Payload.FileAccess = {access};
  // Taken last, since the ID is computed from the filled payload.
  c.ID = c.Payload.ID();
  return c;
}

TEST(ClipboardPreviews, ImageFilesByTheirName) {
  EXPECT_TRUE(ClipImageFile(FilesClip({"/a/b.png"}).Payload));
  EXPECT_TRUE(ClipImageFile(FilesClip({"/a/B.JPEG"}).Payload));
  EXPECT_TRUE(ClipImageFile(FilesClip({"C:\\pics\\x.webp"}).Payload));
  // The dot belongs to a folder here; the file's own name has no extension.
  EXPECT_FALSE(ClipImageFile(FilesClip({"/a.png/readme"}).Payload));
  EXPECT_FALSE(ClipImageFile(FilesClip({"/a/b.png", "/a/c.png"}).Payload));
  EXPECT_FALSE(ClipImageFile(FilesClip({"/a/b.tiff"}).Payload));
}

TEST(ClipboardPreviews, RevisionIsTheHashOfSizeTimeAndAccess) {
  const domain::ByteString access = {0x01, 0xff, 0x10};
  EXPECT_EQ(Hex(ThumbnailRevision(1234, 1'700'000'000'123'456'789, &access)),
            ReferenceRevision(1234, 1'700'000'000'123'456'789, "01ff10"));
  // A negative time must keep its sign bits, and a null access record adds nothing after the 16
  // bytes.
  EXPECT_EQ(Hex(ThumbnailRevision(7, -1, nullptr)), ReferenceRevision(7, -1, ""));
}

TEST(ClipboardPreviews, ThumbnailsAreReusedOnlyWhileTheirSourceIsUnchanged) {
  platform::testing::TempDir dir;
  const std::string photo = platform::JoinPath(dir.Path(), "photo.PNG");
  ASSERT_FALSE(testing::MakePng(photo, 300, 150).empty());
  const std::string folder = platform::JoinPath(dir.Path(), "folder");
  fs::create_directory(folder);
  const std::string gone = platform::JoinPath(dir.Path(), "gone.png");

  domain::Clip image;
  image.Payload.Kind = domain::ClipKind::kImage;
  const std::string png = testing::MakePng(platform::JoinPath(dir.Path(), "clip.png"), 200, 50);
  image.Payload.PNG.assign(png.begin(), png.end());
  image.ID = image.Payload.ID();
  const auto file = FilesClip({photo}, {0x05});
  const auto both = FilesClip({folder, gone});

  auto first = ClipboardMetadata({image, file, both}, nullptr);
  ASSERT_TRUE(first.at(image.ID).Thumbnail);
  // 200 x 50 fitted to 96 gives a height of 50 * 96 / 200 = 24.
  EXPECT_EQ(first.at(image.ID).Thumbnail->Width, 96);
  EXPECT_EQ(first.at(image.ID).Thumbnail->Height, 24);
  const auto& fm = first.at(file.ID);
  ASSERT_TRUE(fm.Thumbnail);
  EXPECT_EQ(fm.Thumbnail->Width, 96);
  EXPECT_EQ(fm.Thumbnail->Height, 48);
  EXPECT_EQ(fm.Thumbnail->RGBA[0], 0xd0);
  EXPECT_TRUE(fm.Files[0].Available);
  EXPECT_EQ(fm.Files[0].Name, "photo.PNG");
  const auto& bm = first.at(both.ID);
  EXPECT_TRUE(bm.Files[0].Directory);
  EXPECT_FALSE(bm.Files[1].Available);
  EXPECT_TRUE(ListsFolder(first, both.ID));
  EXPECT_FALSE(ListsFolder(first, file.ID));

  // Unchanged sources: the same pictures, not decoded again.
  auto second = ClipboardMetadata({image, file}, &first);
  EXPECT_EQ(second.at(image.ID).Thumbnail, first.at(image.ID).Thumbnail);
  EXPECT_EQ(second.at(file.ID).Thumbnail, first.at(file.ID).Thumbnail);

  // The file replaced on disk: a new revision and a new thumbnail.
  ASSERT_FALSE(testing::MakePng(photo, 100, 100).empty());
  // Moves the time clearly forward, so the change shows even where the file system stores coarse
  // times.
  fs::last_write_time(photo, fs::last_write_time(photo) + std::chrono::seconds(5));
  auto third = ClipboardMetadata({file}, &second);
  EXPECT_NE(third.at(file.ID).ThumbnailRevision, second.at(file.ID).ThumbnailRevision);
  ASSERT_TRUE(third.at(file.ID).Thumbnail);
  // The old 300 x 150 picture gave 48; a square one gives 96, so the height proves the new file
  // was decoded.
  EXPECT_EQ(third.at(file.ID).Thumbnail->Height, 96);

  // Deleted: unavailable, no thumbnail.
  fs::remove(photo);
  auto fourth = ClipboardMetadata({file}, &third);
  EXPECT_FALSE(fourth.at(file.ID).Files[0].Available);
  EXPECT_FALSE(fourth.at(file.ID).Thumbnail);
}

TEST(ClipboardPreviews, PreviewsAreCappedAndCheckedBeforeDecoding) {
  platform::testing::TempDir dir;
  const std::string big = platform::JoinPath(dir.Path(), "big.png");
  std::string png = testing::MakePng(big, 20, 20);
  ASSERT_FALSE(png.empty());
  {
    // Appending keeps the picture's own bytes intact, so it is the size that rules the file out.
    // The text in png was taken earlier and stays small.
    std::ofstream out(big, std::ios::binary | std::ios::app);
    out << std::string(kPreviewFileLimit, '\0');  // a valid header, then past the cap
  }
  EXPECT_FALSE(ClipPreviewBitmap(kPreviewSize, FilesClip({big}).Payload));
  const std::string small = platform::JoinPath(dir.Path(), "small.png");
  ASSERT_FALSE(testing::MakePng(small, 1000, 500).empty());
  auto preview = ClipPreviewBitmap(kPreviewSize, FilesClip({small}).Payload);
  ASSERT_TRUE(preview);
  // 1000 x 500 scaled by 640 / 1000 gives 640 x 320.
  EXPECT_EQ((*preview)->Width, 640);
  EXPECT_EQ((*preview)->Height, 320);
  // Not an image at all, and a header claiming more pixels than allowed.
  const std::string text = platform::JoinPath(dir.Path(), "notes.png");
  std::ofstream(text) << "plain words";
  EXPECT_FALSE(ClipPreviewBitmap(kPreviewSize, FilesClip({text}).Payload));
  domain::ByteString huge(png.begin(), png.end());
  // The 8-byte signature, the chunk length and the chunk type take bytes 0 to 15. Both sides then
  // read 0x7f7f7f7f, over two billion pixels each.
  for (int i = 16; i < 24; ++i) huge[i] = 0x7f;  // IHDR width and height
  EXPECT_FALSE(ClipBitmap(huge, kThumbnailSize));
  domain::ClipPayload words = domain::ClipTextPayload("x");
  EXPECT_FALSE(ClipPreviewBitmap(kPreviewSize, words));
}

}  // namespace
}  // namespace tovami::bootstrap

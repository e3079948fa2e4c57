/*
 * Checks clipboard capture, clipboard writing and the checks on copied files inside an X session
 * started for each test. One X11Clipboard plays this program, and a second one or xclip plays
 * another program on the same display, so content passes between separate clients. What a read
 * returns depends on who owns the selection at that moment, so the xclip helper waits for a new
 * revision before a test goes on. The file tests use only the folder tree that the fixture
 * creates.
 */
#include "desktop/infrastructure/clipboardos/clipboardos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/stored_files.h"
#include "platform/x11/testing/x_session.h"
#include "platform/x11/x11_clipboard.h"
#include "testsupport/wait.h"

namespace tovami::clipboardos {
namespace {

using namespace std::chrono_literals;
using domain::ClipKind;
using domain::ClipPayload;
using platform::x11::X11Clipboard;
namespace fs = std::filesystem;

ClipPayload Files(std::vector<std::string> paths) {
  ClipPayload p;
  p.Kind = ClipKind::kFiles;
  p.Files = std::move(paths);
  return p;
}

class ClipboardOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = platform::x11::testing::XSession::Start();
    ASSERT_TRUE(s) << support::MessageOf(s.error());
    session = std::move(*s);
    ours = X11Clipboard::Open({.display = session->Display()}).value();
    other = X11Clipboard::Open({.display = session->Display()}).value();
    dir = session->Home() + "/files";
    fs::create_directories(dir + "/folder");
    // Each file holds its own name as content. The space in the first name gives the URI lists a
    // character that has to be escaped.
    for (const char* name : {"a one.txt", "b.txt"}) std::ofstream(dir + "/" + name) << name;
  }
  void TearDown() override {
    // The clipboards are connected to the session's display, so they close before the session
    // ends.
    ours.reset();
    other.reset();
    session.reset();
  }
  // What xclip, another program, reads under that target.
  std::string XclipOut(const std::string& target) {
    auto r = session->Run({"xclip", "-selection", "clipboard", "-o", "-t", target});
    EXPECT_TRUE(r && r->status == 0);
    return r ? r->out : "";
  }
  // xclip copies the bytes under that target; gives it to the caller to keep alive.
  platform::x11::testing::Child XclipIn(const std::string& target, const std::string& bytes) {
    // The revision is noted before xclip starts. Taken afterwards, it could already include the
    // takeover, and the wait below would run to its bound.
    auto before = ours->Revision();
    // With -quiet, xclip stays in the foreground instead of forking, so the child handle stands
    // for the process that owns the selection.
    auto child = session->Spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", "-t", target}, bytes);
    EXPECT_TRUE(child);
    testsupport::Eventually([&] { return ours->Revision() != before; }, testsupport::kWaitBound, 10ms);
    return std::move(*child);
  }
  std::string Png(const std::string& size) {
    // Random noise hardly compresses, so the pixel size controls the byte size. The bytes differ
    // between runs, so callers compare with the string returned here.
    auto r = session->Run({"convert", "-size", size, "xc:gray", "+noise", "Random", "png:-"}, "", 60s);
    EXPECT_TRUE(r && r->status == 0);
    return r ? r->out : "";
  }

  std::unique_ptr<platform::x11::testing::XSession> session;
  std::unique_ptr<X11Clipboard> ours, other;
  std::string dir;
};

TEST_F(ClipboardOsTest, CaptureFollowsFormatOrderAndFileRules) {
  std::string a = dir + "/a one.txt", b = dir + "/b.txt";
  std::string list = "copy\n" + FileUri(a) + "\n" + FileUri(b);
  std::string uris = FileUri(a) + "\r\n" + FileUri(b) + "\r\n";
  // A null fails means the read must equal want; otherwise the error must match and want is
  // ignored. A copy that offers a file list, a URI list and text gives the files. With files off,
  // a file copy gives nothing instead of falling back to its text. 101 bytes against a limit of
  // 100 are refused.
  struct Case {
    const char* name;
    platform::ClipContent content;
    bool files;
    std::int64_t limit;
    const support::Err* fails;
    ClipPayload want;
  } cases[] = {
      {"our own content", {{platform::kClipText, "x"}, {platform::kClipInternalMarker, "1234567890abcdef"}}, true, 100,
       &platform::ErrClipUnavailable(), {}},
      {"sentence", {{platform::kClipText, "A sentence.\n"}}, true, 100, nullptr, domain::ClipTextPayload("A sentence.\n")},
      {"link", {{platform::kClipText, "https://example.com/a?b=1"}}, true, 100, nullptr,
       {ClipKind::kLink, "https://example.com/a?b=1", {}, {}, {}}},
      {"link with a space", {{platform::kClipText, "https://example.com/ "}}, true, 100, nullptr,
       domain::ClipTextPayload("https://example.com/ ")},
      {"user in the address", {{platform::kClipText, "https://u@example.com/"}}, true, 100, nullptr,
       domain::ClipTextPayload("https://u@example.com/")},
      {"file manager copy", {{platform::kClipFileList, list}, {platform::kClipUriList, uris}, {platform::kClipText, a}},
       true, 1000, nullptr, Files({a, b})},
      {"file manager copy, files off", {{platform::kClipFileList, list}, {platform::kClipText, a}}, false, 1000,
       &platform::ErrClipUnavailable(), {}},
      {"text beside file addresses, files off", {{platform::kClipText, "notes"}, {platform::kClipUriList, uris}}, false,
       1000, &platform::ErrClipUnavailable(), {}},
      {"address list of two web pages", {{platform::kClipUriList, "https://a.example/\r\nhttps://b.example/\r\n"}},
       true, 1000, &platform::ErrClipUnavailable(), {}},
      {"address list of one web page", {{platform::kClipUriList, "# comment\r\nhttps://a.example/\r\n"}}, true, 1000,
       nullptr, {ClipKind::kLink, "https://a.example/", {}, {}, {}}},
      {"limit + 1 bytes", {{platform::kClipText, std::string(101, 'x')}}, true, 100,
       &domain::ErrClipboardItemTooLarge(), {}},
      {"nothing we know", {{"application/x-other", "zz"}}, true, 100, &platform::ErrClipUnavailable(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(other->Write(c.content));
    // The marked content was also written by other, so its refusal rests on the marker and not on
    // which client owns the selection.
    auto got = Read(*ours, c.limit, c.files);
    if (c.fails != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(support::IsIn(got.error(), **c.fails)) << support::MessageOf(got.error());
    } else {
      ASSERT_TRUE(got) << support::MessageOf(got.error());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ClipboardOsTest, PayloadsRoundTripThroughOtherPrograms) {
  ClipPayload image;
  image.Kind = ClipKind::kImage;
  std::string small = Png("8x8"), large = Png("1200x1200");
  // Guards the test data: if the noise compressed well, the large case would no longer test a
  // transfer of several megabytes.
  ASSERT_GT(large.size(), 2'800'000u);
  struct Case {
    ClipPayload payload;
    const char* target;
    std::string bytes;
  } cases[] = {
      {domain::ClipTextPayload("Grüße 你好\n"), "UTF8_STRING", "Grüße 你好\n"},
      {{ClipKind::kImage, "", {small.begin(), small.end()}, {}, {}}, "image/png", small},
      {{ClipKind::kImage, "", {large.begin(), large.end()}, {}, {}}, "image/png", large},
      {Files({dir + "/a one.txt", dir + "/b.txt"}), platform::kClipFileList,
       "copy\n" + FileUri(dir + "/a one.txt") + "\n" + FileUri(dir + "/b.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto rev = Write(*ours, c.payload);
    ASSERT_TRUE(rev) << support::MessageOf(rev.error());
    EXPECT_EQ(ours->Revision(), *rev);
    EXPECT_EQ(XclipOut(c.target), c.bytes);
    EXPECT_EQ(XclipOut(platform::kClipInternalMarker).size(), 16u);
    // Our own content is never captured.
    auto own = Read(*ours, 10'000'000, true);
    ASSERT_FALSE(own);
    EXPECT_TRUE(support::IsIn(own.error(), *platform::ErrClipUnavailable()));
    // xclip now owns the selection and offers no marker, so the bytes refused a moment ago are
    // accepted. The owner variable must live until Read returns, since the data of an X selection
    // is served by its owner on request.
    auto owner = XclipIn(c.target, c.bytes);
    auto got = Read(*ours, 10'000'000, true);
    ASSERT_TRUE(got) << support::MessageOf(got.error());
    EXPECT_EQ(*got, c.payload);
  }
  // Fresh marker bytes on every write.
  ASSERT_TRUE(Write(*ours, domain::ClipTextPayload("one")));
  std::string first = XclipOut(platform::kClipInternalMarker);
  ASSERT_TRUE(Write(*ours, domain::ClipTextPayload("one")));
  EXPECT_NE(XclipOut(platform::kClipInternalMarker), first);
  auto relative = Write(*ours, Files({"relative.txt"}));
  ASSERT_FALSE(relative);
}

TEST_F(ClipboardOsTest, FilesOnDisk) {
  std::string a = dir + "/a one.txt", folder = dir + "/folder", link = dir + "/link";
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  // FilesOnly keeps the regular file and drops the folder and the link, even though the link
  // points at that same regular file.
  auto kept = FilesOnly(Files({a, folder, link}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Files, std::vector<std::string>{a});
  // When nothing is left the result is an error, not an empty list, also for a folder spelled with
  // a trailing slash.
  auto none = FilesOnly(Files({folder, folder + "/"}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(support::IsIn(none.error(), *platform::ErrClipUnavailable()));
  // ValidateFiles drops nothing: one folder fails the whole list, and a missing path gives the
  // not-found error instead.
  EXPECT_TRUE(support::IsIn(ValidateFiles(Files({a, folder})), *platform::ErrClipUnavailable()));
  EXPECT_EQ(ValidateFiles(Files({a})), nullptr);
  EXPECT_TRUE(platform::IsNotFound(ValidateFiles(Files({dir + "/gone"}))));
  auto text = FilesOnly(domain::ClipTextPayload("t"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, "t");
}

TEST_F(ClipboardOsTest, PreviewFileIsReadCapped) {
  // 10 << 20 is 10,485,760 bytes. The cap is inclusive: a file of exactly that size is returned
  // whole, and one byte more is too large.
  constexpr std::int64_t kLimit = 10 << 20;
  std::string big = dir + "/big.bin", exact = dir + "/exact.bin", link = dir + "/link";
  std::ofstream(big, std::ios::binary) << std::string(kLimit + 1, 'b');
  std::ofstream(exact, std::ios::binary) << std::string(kLimit, 'e');
  ASSERT_EQ(::symlink(exact.c_str(), link.c_str()), 0);
  auto ok = ReadPreviewFile(kLimit, Files({exact}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), static_cast<std::size_t>(kLimit));
  auto large = ReadPreviewFile(kLimit, Files({big}));
  ASSERT_FALSE(large);
  EXPECT_TRUE(support::IsIn(large.error(), *domain::ErrClipboardItemTooLarge()));
  // A preview takes exactly one regular file. The pair fails as an invalid payload although big
  // alone would fail as too large, so the count outranks the size.
  for (const auto& bad : {Files({dir + "/folder"}), Files({link}), Files({exact, big}),
                          domain::ClipTextPayload("x")}) {
    auto r = ReadPreviewFile(kLimit, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(support::IsIn(r.error(), *domain::ErrInvalidClipboardPayload())) << support::MessageOf(r.error());
  }
  EXPECT_FALSE(ReadPreviewFile(0, Files({exact})));
}

}  // namespace
}  // namespace tovami::clipboardos

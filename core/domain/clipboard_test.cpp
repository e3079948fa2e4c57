/*
 * Exercises the clipboard history rules through their public functions: validation, identity,
 * limits, order, pruning, capture, search and stored JSON. Small builders make payloads, clips and
 * limits with short arguments, and each test starts from its own values, so the tests can run in
 * any order. Most limits are tried on both sides of their edge, with sizes worked out to the byte.
 * Failures are compared with the fixed error objects, which pins down which rule answered as well
 * as the fact that one did.
 */
#include "core/domain/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tovami::domain {
namespace {

using std::chrono::seconds;

// The shortest image the tests use: validation takes these 8 bytes and refuses the first 7 of
// them, so no real picture is needed.
const ByteString kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Counts from one fixed second, so tests order clips with small numbers and never read the clock.
// At(0) is the 2023-11-14T22:13:20Z that the JSON test spells out.
support::WallTime At(int s) { return support::WallTime{} + seconds{1700000000 + s}; }

// Nothing here checks that `access` matches `paths`, which lets the validation cases build a
// mismatched pair.
ClipPayload Files(std::vector<std::string> paths, std::vector<ByteString> access = {}) {
  ClipPayload p;
  p.Kind = ClipKind::kFiles;
  p.Files = std::move(paths);
  p.FileAccess = std::move(access);
  return p;
}

ClipPayload Of(ClipKind kind, std::string text) {
  ClipPayload p;
  p.Kind = std::move(kind);
  p.Text = std::move(text);
  return p;
}

// The ID comes from the payload alone, so two clips with equal text share an ID whatever their
// times and pins.
Clip MakeClip(const std::string& text, int at, bool pinned = false) {
  ClipPayload p = ClipTextPayload(text);
  return Clip{p.ID(), p, At(at), pinned};
}

// The defaults are the lowest sizes `Valid` accepts, 1048576 bytes in total and 1024 for one item,
// so a test that varies only the count stays within the size rules.
ClipLimits Limits(int count, std::int64_t bytes = 1 << 20, std::int64_t item = 1024) {
  return ClipLimits{count, bytes, item};
}

TEST(Clipboard, Validate) {
  ClipPayload image;
  image.Kind = ClipKind::kImage;
  image.PNG = kPng;
  ClipPayload short_image = image;
  short_image.PNG.pop_back();
  ClipPayload jpeg = image;
  // Ten bytes, more than the 8 that pass as an image, so this case is refused for its content and
  // not for its length.
  jpeg.PNG = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  ClipPayload text_with_png = ClipTextPayload("x");
  text_with_png.PNG = kPng;
  struct Case {
    const char* name;
    ClipPayload payload;
    bool valid;
  } cases[] = {
      {"text", ClipTextPayload("hello"), true},
      {"empty text", ClipTextPayload(""), false},
      {"text with NUL", ClipTextPayload(std::string("a\0b", 3)), false},
      {"invalid UTF-8", ClipTextPayload("a\xFF"), false},
      {"text with png", text_with_png, false},
      {"link", Of(ClipKind::kLink, "https://example.com/a?b=1"), true},
      {"image of 8 bytes", image, true},
      {"image of 7 bytes", short_image, false},
      {"jpeg", jpeg, false},
      {"two paths, one access", Files({"C:\\a", "C:\\b"}, {{1}}), false},
      {"two paths, two access", Files({"C:\\a", "C:\\b"}, {{1}, {2}}), true},
      {"two paths, no access", Files({"C:\\a", "C:\\b"}), true},
      {"empty path", Files({"C:\\a", ""}), false},
      {"no paths", Files({}), false},
      {"files with text", [] { auto p = Files({"a"}); p.Text = "t"; return p; }(), false},
      {"unknown kind", Of(ClipKind("note"), "x"), false},
  };
  for (const Case& c : cases) {
    support::Err err = c.payload.Validate();
    EXPECT_EQ(err == nullptr, c.valid) << c.name;
    if (err) {
      // Whichever rule a payload breaks, the answer is the same error object.
      EXPECT_EQ(err, ErrInvalidClipboardPayload()) << c.name;
      EXPECT_EQ(err->Message(), "invalid clipboard payload");
    }
  }
}

TEST(Clipboard, Identity) {
  ClipPayload hi = ClipTextPayload("hi");
  // Empty fields are left out of the identity altogether: no "png" or "files" key appears.
  EXPECT_EQ(hi.IdentityJson(), R"({"kind":"text","text":"hi"})");
  EXPECT_EQ(hi.IdentityJson().size(), 27u);
  // A clip carries its ID as data, so the digest is written out in full: any change in the hashed
  // bytes would give equal content a new ID that no longer matches a stored one.
  EXPECT_EQ(hi.ID(), "ee4c946704f02c1cfbf962a65ac57b006ce5b544e2b3d0fac3483091514de939");
  ClipPayload lt = ClipTextPayload("a<b");
  // The escape is part of what is hashed; writing "<" as itself would be equally valid JSON but
  // give another ID.
  EXPECT_EQ(lt.IdentityJson(), R"({"kind":"text","text":"a\u003cb"})");
  EXPECT_EQ(lt.ID(), "54e8f8f2688bb823e793a8ab9d2f53473b968e549a97c4f391ccbf662240f656");
  EXPECT_EQ(ClipTextPayload("&>\xE2\x80\xA8\xE2\x80\xA9\"\\\n\x01\xE4\xBD\xA0\xF0\x9F\x98\x80")
                .IdentityJson(),
            R"({"kind":"text","text":"\u0026\u003e\u2028\u2029\"\\\n\u0001)"
            "\xE4\xBD\xA0\xF0\x9F\x98\x80\"}");
  // The bytes Go's encoding/json writes: each invalid byte its own \ufffd, the other controls as
  // lowercase \u00xx, DEL and a valid U+FFFD as they are.
  const std::vector<std::pair<std::string, std::string>> strings = {
      {"a\xE4\xBD" "b", R"(a\ufffd\ufffdb)"},
      {"\xFF<\xC0\x80", R"(\ufffd\u003c\ufffd\ufffd)"},
      {"\xED\xA0\x80\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"},
      {"\x1F\x7F\b\f\r\t/\xEF\xBF\xBD", "\\u001f\x7F\\b\\f\\r\\t/\xEF\xBF\xBD"},
      {"\xE2\x80\xA8x\xE2\x80", R"(\u2028x\ufffd\ufffd)"},
  };
  for (const auto& [text, body] : strings)
    EXPECT_EQ(ClipTextPayload(text).IdentityJson(), R"({"kind":"text","text":")" + body + "\"}") << body;
  // Different access data must not split one set of paths into two history entries; capture
  // depends on this to recognize files copied again.
  EXPECT_EQ(Files({"a", "b"}, {{1}, {2}}).ID(), Files({"a", "b"}).ID());
  EXPECT_EQ(Files({"a", "b"}).IdentityJson(), R"({"kind":"files","files":["a","b"]})");
  ClipPayload image;
  image.Kind = ClipKind::kImage;
  image.PNG = kPng;
  EXPECT_EQ(image.IdentityJson(), R"({"kind":"image","png":"iVBORw0KGgo="})");
  EXPECT_EQ(image.ID().size(), 64u);
}

TEST(Clipboard, Limits) {
  EXPECT_TRUE(Limits(2000).Valid());
  EXPECT_FALSE(Limits(2001).Valid());
  EXPECT_FALSE(Limits(0).Valid());
  // The lowest accepted sizes; the next two lines go one byte below each of them in turn.
  EXPECT_TRUE(Limits(1, 1048576, 1024).Valid());
  EXPECT_FALSE(Limits(1, 1048575, 1024).Valid());
  EXPECT_FALSE(Limits(1, 1048576, 1023).Valid());
  // Both upper ends at once: 500 MiB in total and 50 MiB for one item.
  EXPECT_TRUE(Limits(1, 524288000, 52428800).Valid());
  EXPECT_FALSE(Limits(1, 524288001, 1024).Valid());
  EXPECT_FALSE(Limits(1, 2097152, 2097153).Valid());  // item above total
  EXPECT_FALSE(Limits(1, 52428800, 52428801).Valid());
  ClipPayload p = Files({"ab"}, {{1, 2, 3}});
  p.Kind = ClipKind::kFiles;
  // Two bytes of path and three of access data: access counts towards the size although it is not
  // part of the identity.
  EXPECT_EQ(p.Bytes(), 5);
  EXPECT_EQ(ClipTextPayload("\xE4\xBD\xA0").Bytes(), 3);
}

TEST(Clipboard, Sort) {
  std::vector<Clip> clips = {MakeClip("a", 1), MakeClip("b", 3), MakeClip("c", 2, true),
                             MakeClip("d", 3)};
  SortClips(clips);
  // "b" and "d" share a time, so their IDs decide, and those are hashes whose order can't be read
  // off the texts. The smaller one is therefore computed.
  const std::string& first_at_3 = std::min(clips[1].ID, clips[2].ID);
  EXPECT_EQ(clips[0].Payload.Text, "c");
  EXPECT_EQ(clips[1].ID, first_at_3);
  EXPECT_EQ(clips[3].Payload.Text, "a");
}

TEST(Clipboard, Prune) {
  std::vector<Clip> clips = {MakeClip("old", 1), MakeClip("mid", 2), MakeClip("new", 3),
                             MakeClip("pin", 0, true)};
  // The count covers unpinned clips only: "new" and "mid" fill the two places, "old" drops out,
  // and "pin" stays although it is the oldest, giving three.
  auto pruned = PruneClips(clips, Limits(2));
  ASSERT_TRUE(pruned.has_value());
  ASSERT_EQ(pruned->size(), 3u);
  EXPECT_EQ((*pruned)[0].Payload.Text, "pin");
  EXPECT_EQ((*pruned)[1].Payload.Text, "new");
  EXPECT_EQ((*pruned)[2].Payload.Text, "mid");
  EXPECT_EQ(clips.size(), 4u);  // input unchanged
  // Limits outside their range are refused with the payload error.
  EXPECT_EQ(PruneClips(clips, Limits(0)).error(), ErrInvalidClipboardPayload());

  // Pins exactly at capacity pass and leave no room; above it fail.
  const std::int64_t mib = 1048576;
  // With a one-character tag the text is exactly `size` bytes, and the tag keeps the IDs of
  // equally large clips apart.
  auto big = [&](const char* tag, int at, std::int64_t size, bool pinned) {
    ClipPayload p = ClipTextPayload(std::string(tag) + std::string(size - 1, 'x'));
    return Clip{p.ID(), p, At(at), pinned};
  };
  // The pins take 524288 + 524288 = 1048576 bytes, the whole capacity, so the 4 bytes of "tiny"
  // find no room even though it is the newest.
  std::vector<Clip> full = {big("a", 1, mib / 2, true), big("b", 2, mib / 2, true),
                            MakeClip("tiny", 3)};
  auto kept = PruneClips(full, Limits(10, mib, 1024));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 2u);
  // One more pinned byte makes 1048577. Pins are never dropped to make room, so the call fails
  // instead.
  full.push_back(big("c", 4, 1, true));
  auto over = PruneClips(full, Limits(10, mib, 1024));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ErrClipboardPinsExceed());
  EXPECT_EQ(over.error()->Message(), "clipboard pins exceed capacity");

  // A large clip that does not fit is skipped; an older small one is still kept.
  std::vector<Clip> mixed = {big("l", 5, mib - 10, false), big("m", 6, 20, false),
                             big("s", 1, 5, false)};
  // Newest first, "m" takes 20 bytes; "l" would bring the total to 20 + 1048566 = 1048586, 10 too
  // many; "s" then fits at 25. Stopping at the first misfit would lose "s".
  auto walk = PruneClips(mixed, Limits(10, mib, 1024));
  ASSERT_TRUE(walk.has_value());
  ASSERT_EQ(walk->size(), 2u);
  EXPECT_EQ((*walk)[0].Payload.Text[0], 'm');
  EXPECT_EQ((*walk)[1].Payload.Text[0], 's');
}

TEST(Clipboard, Capture) {
  std::vector<Clip> clips;
  auto one = CaptureClip(clips, Limits(10), At(1), ClipTextPayload("same"));
  ASSERT_TRUE(one.has_value());
  (*one)[0].Pinned = true;
  auto more = CaptureClip(*one, Limits(10), At(2), ClipTextPayload("other"));
  ASSERT_TRUE(more.has_value());
  // Copying known content again replaces its entry: the count stays at two, the pin carries over
  // and the time moves to the new copy.
  auto again = CaptureClip(*more, Limits(10), At(3), ClipTextPayload("same"));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].Payload.Text, "same");
  EXPECT_TRUE((*again)[0].Pinned);
  EXPECT_EQ((*again)[0].Copied, At(3));
  (*again)[0].Pinned = false;
  // With the pin taken off above, time alone decides, so the clip just copied comes first.
  auto front = CaptureClip(*again, Limits(10), At(4), ClipTextPayload("other"));
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->size(), 2u);
  EXPECT_EQ((*front)[0].Payload.Text, "other");

  // Re-copied files without access data keep the stored access data.
  auto files = CaptureClip({}, Limits(10), At(1), Files({"C:\\a"}, {{7, 7}}));
  ASSERT_TRUE(files.has_value());
  // The new payload has no access data but the same ID, so it meets the stored clip, whose {7, 7}
  // must survive the replacement.
  auto recopied = CaptureClip(*files, Limits(10), At(2), Files({"C:\\a"}));
  ASSERT_TRUE(recopied.has_value());
  ASSERT_EQ(recopied->size(), 1u);
  EXPECT_EQ((*recopied)[0].Payload.FileAccess, (std::vector<ByteString>{{7, 7}}));

  // Too large for one item, also when it replaces an existing clip.
  std::string big(1025, 'x');
  // 1025 bytes pass under a 2048-byte item limit. The next call brings the same text under 1024,
  // and its presence in the history does not exempt it.
  auto first = CaptureClip({}, Limits(10, 1 << 20, 2048), At(1), ClipTextPayload(big));
  ASSERT_TRUE(first.has_value());
  auto too_big = CaptureClip(*first, Limits(10), At(2), ClipTextPayload(big));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), ErrClipboardItemTooLarge());
  EXPECT_EQ(too_big.error()->Message(), "clipboard item exceeds limit");

  // The item budget counts UTF-8 bytes: 256 astral characters are exactly 1024 bytes.
  std::string astral;
  for (int i = 0; i < 256; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(CaptureClip({}, Limits(10), At(1), ClipTextPayload(astral)).has_value());
  std::string han;
  for (int i = 0; i < 341; ++i) han += "\xE4\xBD\xA0";  // 1023 bytes
  EXPECT_TRUE(CaptureClip({}, Limits(10), At(1), ClipTextPayload(han + "a")).has_value());
  // 1023 + 2 = 1025 bytes. This text has 342 characters, as many as the accepted one before it, so
  // counting characters would let it through.
  EXPECT_EQ(CaptureClip({}, Limits(10), At(1), ClipTextPayload(han + "\xC3\xA9")).error(),
            ErrClipboardItemTooLarge());
  EXPECT_EQ(CaptureClip({}, Limits(10), At(1), ClipTextPayload(astral + "a")).error(),
            ErrClipboardItemTooLarge());

  EXPECT_EQ(CaptureClip({}, Limits(10), At(1), ClipTextPayload("")).error(),
            ErrInvalidClipboardPayload());

  // The new item does not fit beside the pins.
  ClipPayload pinned = ClipTextPayload(std::string(1048576 - 3, 'p'));
  std::vector<Clip> pins = {Clip{pinned.ID(), pinned, At(1), true}};
  // The pin holds 1048573 bytes and leaves 3, one too few for "abcd". Capture reports this as an
  // error rather than returning a history without the new item.
  auto squeezed = CaptureClip(pins, Limits(10, 1048576, 1024), At(2), ClipTextPayload("abcd"));
  ASSERT_FALSE(squeezed.has_value());
  EXPECT_EQ(squeezed.error(), ErrClipboardPinsExceed());
}

TEST(Clipboard, Find) {
  std::vector<Clip> clips = {MakeClip("Plain Text", 1),
                             Clip{"l", Of(ClipKind::kLink, "https://Example.com"), At(2), false},
                             Clip{"f", Files({"C:\\Users\\Me\\Report.PDF"}), At(3), false}};
  // Each clip has a different kind, so the list of kinds is enough to tell which clips were found
  // and in what order.
  auto texts = [](const std::vector<Clip>& found) {
    std::vector<std::string> out;
    for (const Clip& c : found) out.push_back(c.Payload.Kind.Text());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(FindClips(clips, "", ClipKind::kText)), (V{"text", "link"}));
  // A query of spaces is trimmed to nothing and so matches everything of the kind asked for.
  EXPECT_EQ(texts(FindClips(clips, "   ", ClipKind::kLink)), (V{"link"}));
  // Kind and query must both match: "plain" occurs only in the text clip, which the link filter
  // leaves out.
  EXPECT_EQ(texts(FindClips(clips, "plain", ClipKind::kLink)), V{});
  EXPECT_EQ(texts(FindClips(clips, " report.pdf ", ClipKind())), (V{"files"}));
  EXPECT_EQ(texts(FindClips(clips, "EXAMPLE", ClipKind())), (V{"link"}));
  // The clips were listed oldest first, so this also shows that the search keeps the given order
  // and does not sort.
  EXPECT_EQ(texts(FindClips(clips, "", ClipKind())), (V{"text", "link", "files"}));
}

TEST(Clipboard, Json) {
  ClipPayload p = Files({"C:\\a<b"}, {{0, 255, 1}});
  // A quarter of a second past the full second; it is written as ".25", without trailing zeros.
  Clip c{p.ID(), p, support::WallTime{} + std::chrono::nanoseconds{1700000000250000000}, true};
  nlohmann::json j = ToJson(c);
  EXPECT_EQ(j["copied"], "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(j["payload"]["fileAccess"][0], "AP8B");
  // Goes through real JSON text, so the backslash and "<" in the path must survive escaping and
  // parsing.
  auto back = ClipFromJson(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  Clip plain = MakeClip("x", 0);
  nlohmann::json pj = ToJson(plain);
  // False and empty values are not written, so a reader has to treat a missing key as that
  // default.
  EXPECT_FALSE(pj.contains("pinned"));
  EXPECT_FALSE(pj["payload"].contains("png"));
  EXPECT_EQ(pj["copied"], "2023-11-14T22:13:20Z");
  // Keys match in any letter case and unknown ones are ignored. 00:13:20 at +02:00 is 22:13:20 UTC
  // the day before, which is At(0).
  auto lenient = ClipFromJson(nlohmann::json::parse(
      R"({"ID":"x","Payload":{"Kind":"text","TEXT":"t"},"copied":"2023-11-15T00:13:20+02:00","other":[1]})"));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->Payload.Text, "t");
  EXPECT_EQ(lenient->Copied, At(0));
  // Leniency ends at the values: broken Base64 is an error, not an empty image.
  EXPECT_FALSE(ClipFromJson(nlohmann::json::parse(R"({"payload":{"png":"!!"}})")).has_value());
  EXPECT_FALSE(ParseRfc3339("2023-11-14 22:13:20Z").has_value());
  auto limits = ClipLimitsFromJson(ToJson(Limits(5, 2 << 20, 4096)));
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(*limits, Limits(5, 2 << 20, 4096));
}

}  // namespace
}  // namespace tovami::domain

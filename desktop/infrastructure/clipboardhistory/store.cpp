/*
 * Turns clipboard clips into a JSON snapshot and back, and keeps the snapshot in one encrypted
 * file. Save encodes and then writes; Load reads and then decodes, refusing the whole snapshot at
 * the first bad item. The opening functions settle the key before they build a Store, and the
 * variants that start afresh replace a key that no longer fits the history. Image checks read only
 * the header bytes, for stored PNG clips and for previews in five formats.
 */
#include "desktop/infrastructure/clipboardhistory/store.h"

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/support/json.h"
#include "desktop/infrastructure/secrets/secrets.h"
#include "platform/stored_files.h"

namespace tovami::clipboardhistory {
namespace {

using domain::Clip;
using domain::ClipPayload;
using support::Err;
using support::Fail;
using support::Result;

Err Invalid() { return domain::ErrInvalidClipboardPayload(); }
Err TooLarge() { return domain::ErrClipboardItemTooLarge(); }

// Plain json sorts its keys, while ordered_json keeps the order of insertion. A payload key that
// is not in this list is silently left out of the snapshot, so a new one must be added here and in
// CheckItemShape.
nlohmann::ordered_json PayloadJson(const ClipPayload& p) {
  // The domain gives the values; the stored order is fixed here.
  nlohmann::json values = domain::ToJson(p);
  nlohmann::ordered_json out;
  for (const char* key : {"kind", "text", "png", "files", "fileAccess"})
    if (values.contains(key)) out[key] = values[key];
  return out;
}

// Refuses keys the snapshot does not declare and values of the wrong type.
Err CheckItemShape(const nlohmann::json& item, std::size_t index) {
  std::string where = "items[" + std::to_string(index) + "]";
  support::ObjectReader r(item, support::Decoding::kStrict, where);
  // These variables only give the reader a type to check against; their values are dropped, and
  // ClipFromJson does the real conversion.
  std::string id, copied, kind, text, png;
  bool pinned = false;
  std::vector<std::string> files, access;
  r.Field("id", id);
  r.Object("payload", [&](support::ObjectReader& p) {
    p.Field("kind", kind);
    p.Field("text", text);
    p.Field("png", png);
    p.Field("files", files);
    p.Field("fileAccess", access);
  });
  r.Field("copied", copied);
  r.Field("pinned", pinned);
  return r.Finish();
}

// Like the other byte readers below, this does no bounds check, so callers test the size first.
// The step through unsigned char keeps bytes from 0x80 up from being sign-extended.
std::uint32_t Be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
std::uint32_t Be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1]));
}
std::uint32_t Le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t Le24(std::string_view b, std::size_t at) {
  return Le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}
std::uint32_t Le32(std::string_view b, std::size_t at) { return Le16(b, at) | (Le16(b, at + 2) << 16); }

// Signed 64-bit sides let CheckSize multiply without overflow: the largest sides the readers
// return are just under 2^31, so the product stays below 2^62.
struct Size {
  std::int64_t width = 0, height = 0;
};

std::optional<Size> PngSize(std::string_view b) {
  static constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
  // 33 bytes are the 8-byte signature plus a whole IHDR chunk: length, type, 13 data bytes and a
  // checksum. The checksum is not verified.
  if (b.size() < 33 || b.substr(0, 8) != kSig || Be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  std::uint32_t w = Be32(b, 16), h = Be32(b, 20);
  if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return std::nullopt;
  unsigned depth = static_cast<unsigned char>(b[24]), color = static_cast<unsigned char>(b[25]);
  // Only the pairs of colour type and bit depth that PNG defines pass; a palette image (3) with 16
  // bits, for instance, is refused.
  bool known = (color == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
               ((color == 2 || color == 4 || color == 6) && (depth == 8 || depth == 16)) ||
               (color == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8));
  // Compression and filter method must be 0, and interlace 0 or 1.
  if (!known || b[26] != 0 || b[27] != 0 || static_cast<unsigned char>(b[28]) > 1) return std::nullopt;
  return Size{w, h};
}

// Steps from segment to segment until a frame header gives the size. Running out of bytes, or
// meeting something other than a marker where one is due, yields no size.
std::optional<Size> JpegSize(std::string_view b) {
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8)
    return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    unsigned marker = static_cast<unsigned char>(b[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // These markers stand alone without a length field, so only their two bytes are skipped.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the data
    std::size_t length = Be16(b, i + 2);
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie within the range of frame markers but do not start a frame.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // Height is at i + 5 and width at i + 7, two bytes each, so 9 bytes from the marker on must
      // be present.
      if (length < 8 || i + 9 > b.size()) return std::nullopt;
      return Size{Be16(b, i + 7), Be16(b, i + 5)};
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20.
    i += 2 + length;
  }
  return std::nullopt;
}

std::optional<Size> GifSize(std::string_view b) {
  if (b.size() < 10 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return std::nullopt;
  return Size{Le16(b, 6), Le16(b, 8)};
}

std::optional<Size> BmpSize(std::string_view b) {
  if (b.size() < 26 || b.substr(0, 2) != "BM") return std::nullopt;
  std::uint32_t header = Le32(b, 14);
  // The 12-byte header is the old form with 16-bit sides; the longer ones hold signed 32-bit
  // sides.
  if (header == 12) return Size{Le16(b, 18), Le16(b, 20)};
  if (header < 40 || b.size() < 26) return std::nullopt;
  auto w = static_cast<std::int32_t>(Le32(b, 18));
  auto h = static_cast<std::int32_t>(Le32(b, 22));
  if (w < 0 || h == INT32_MIN) return std::nullopt;
  // A negative height means that rows are stored from the top down, so -600 counts as 600.
  return Size{w, std::abs(static_cast<std::int64_t>(h))};
}

std::optional<Size> WebpSize(std::string_view b) {
  // 30 bytes cover the furthest read of the three branches, which ends at byte 29.
  if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (Le24(b, 23) != 0x2A019D) return std::nullopt;  // start code 9D 01 2A
    // The lower 14 bits hold the side; the upper two are a scaling hint and are masked off.
    return Size{Le16(b, 26) & 0x3FFF, Le16(b, 28) & 0x3FFF};
  }
  if (chunk == "VP8L") {
    if (static_cast<unsigned char>(b[20]) != 0x2F) return std::nullopt;
    std::uint32_t bits = Le32(b, 21);
    // Both sides are stored less one in 14 bits each, so zero bits mean an image of 1 by 1.
    return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  // The extended form stores the canvas sides less one, in 24 bits each.
  if (chunk == "VP8X") return Size{Le24(b, 24) + 1, Le24(b, 27) + 1};
  return std::nullopt;
}

Err CheckSize(const std::optional<Size>& size) {
  if (!size) return Invalid();
  // A side of zero is also reported as too large, while an unreadable header is reported as
  // invalid.
  if (size->width <= 0 || size->height <= 0 || size->width * size->height > kMaxPixels) return TooLarge();
  return nullptr;
}

}  // namespace

std::string EncodeSnapshot(const std::vector<Clip>& clips) {
  nlohmann::ordered_json snap;
  // Version 2 is what gets written; DecodeSnapshot still accepts 1 as well.
  snap["version"] = 2;
  snap["items"] = nlohmann::ordered_json::array();
  for (const Clip& c : clips) {
    nlohmann::ordered_json item;
    item["id"] = c.ID;
    item["payload"] = PayloadJson(c.Payload);
    item["copied"] = domain::FormatRfc3339(c.Copied);
    if (c.Pinned) item["pinned"] = true;
    snap["items"].push_back(std::move(item));
  }
  return snap.dump();
}

Result<std::vector<Clip>> DecodeSnapshot(std::string_view plaintext) {
  nlohmann::json doc;
  try {
    // Only the first value is read; what follows it is not looked at.
    std::istringstream in{std::string(plaintext)};
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail(support::NewError(std::string("clipboard history is not valid JSON: ") + e.what()));
  }
  std::int64_t version = 0;
  nlohmann::json items;
  support::ObjectReader r(doc, support::Decoding::kStrict);
  r.Field("version", version);
  r.Field("items", items);
  if (Err e = r.Finish()) return Fail(support::Wrap("clipboard history", e));
  if (!items.is_null() && !items.is_array())
    return Fail(support::NewError("clipboard history: items must be an array"));
  if (version != 1 && version != 2) return Fail(Invalid());
  std::vector<Clip> clips;
  std::set<std::string> ids;
  // A null list is an empty history, but only once the version has passed.
  if (items.is_null()) return clips;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The strict shape check comes before the conversion, so its errors can name the item by its
    // index.
    if (Err e = CheckItemShape(items[i], i)) return Fail(support::Wrap("clipboard history", e));
    auto clip = domain::ClipFromJson(items[i]);
    if (!clip) return Fail(support::Wrap("clipboard history", clip.error()));
    if (Err e = clip->Payload.Validate()) return Fail(e);
    // The stored ID must match the one computed from the payload, which ties each entry to its
    // content. A repeated ID or a zero copy time also refuses the snapshot.
    if (clip->ID != clip->Payload.ID() || !ids.insert(clip->ID).second || clip->Copied == support::WallTime{})
      return Fail(Invalid());
    if (Err e = ValidateResource(clip->Payload)) return Fail(e);
    clips.push_back(std::move(*clip));
  }
  return clips;
}

Result<std::unique_ptr<Store>> Store::Open(std::string path, std::string_view key) {
  auto file = encryptedfile::File::New(std::move(path), key, encryptedfile::kClipboardLabel,
                                       encryptedfile::kClipboardMaxBytes);
  if (!file) return Fail(file.error());
  return std::unique_ptr<Store>(new Store(std::move(*file)));
}

Result<std::vector<Clip>> Store::Load() {
  auto plaintext = file_.Read();
  if (!plaintext) {
    // No file yet means an empty history; any other read failure goes to the caller, so it cannot
    // pass for an empty one.
    if (platform::IsNotFound(plaintext.error())) return std::vector<Clip>{};
    return Fail(plaintext.error());
  }
  return DecodeSnapshot(*plaintext);
}

// Writes the full list each time, so clips must hold everything that is to be kept.
Err Store::Save(const std::vector<Clip>& clips) { return file_.Write(EncodeSnapshot(clips)); }

Result<std::unique_ptr<Store>> OpenWithKeyFile(const std::string& data_dir, const std::string& key_file,
                                               platform::KeyProtection& protection) {
  const std::string path = platform::JoinPath(data_dir, kFileName);
  auto info = platform::Inspect(path);
  if (!info) return Fail(info.error());
  // Looked up before the key, because a history that already exists can be read only with the key
  // it was written under; LoadKey is told which case applies.
  const bool existing = info->kind != platform::FileKind::kMissing;
  auto key = secrets::LoadKey(key_file, !existing, protection);
  if (!key) {
    if (existing)
      return Fail(support::Wrap("clipboard key unavailable; " + path + " was kept unchanged", key.error()));
    return Fail(key.error());
  }
  return Store::Open(path, *key);
}

Result<std::unique_ptr<Store>> OpenForUser(const std::string& data_dir, const std::string& app_folder) {
  auto key_file = secrets::KeyPath(app_folder, kKeyName);
  if (!key_file) return Fail(key_file.error());
  // Made on the first call and shared by later ones; being static, it outlives the reference
  // passed on.
  static const std::unique_ptr<platform::KeyProtection> protection = platform::CurrentUserKeyProtection();
  return OpenWithKeyFile(data_dir, *key_file, *protection);
}

// Opens the history as usual, and turns to a new key only when the old one is unusable or the file
// fails authentication or is truncated.
Result<std::unique_ptr<Store>> OpenOrStartAfresh(const std::string& data_dir, const std::string& key_file,
                                                  platform::KeyProtection& protection, std::string* afresh) {
  const std::string path = platform::JoinPath(data_dir, kFileName);
  auto opened = OpenWithKeyFile(data_dir, key_file, protection);
  bool stale = !opened;
  if (opened) {
    // A successful open is not taken as proof that the key fits, so a trial load follows.
    auto read = (*opened)->Load();
    // Other load errors, such as invalid JSON, do not count as stale: the store is returned and
    // its next Load reports them.
    stale = !read && (support::IsIn(read.error(), *encryptedfile::ErrAuthentication()) ||
                      support::IsIn(read.error(), *encryptedfile::ErrTruncated()));
  } else {
    // Only an existing history with an unusable key starts afresh; anything else is returned.
    auto info = platform::Inspect(path);
    if (!info || info->kind == platform::FileKind::kMissing) return opened;
  }
  if (!stale) return opened;
  auto fresh = secrets::StartAfresh(path, key_file, protection);
  if (!fresh) return Fail(fresh.error());
  // Set only when a fresh start took place, so the caller should pass an empty string to tell the
  // cases apart; null is allowed.
  if (afresh) *afresh = fresh->StoreAside;
  return Store::Open(path, fresh->Key);
}

Result<std::unique_ptr<Store>> OpenForUserOrStartAfresh(const std::string& data_dir, const std::string& app_folder,
                                                        std::string* afresh) {
  auto key_file = secrets::KeyPath(app_folder, kKeyName);
  if (!key_file) return Fail(key_file.error());
  static const std::unique_ptr<platform::KeyProtection> protection = platform::CurrentUserKeyProtection();
  return OpenOrStartAfresh(data_dir, *key_file, *protection, afresh);
}

// File clips need absolute paths, though nothing checks that the files exist. Images get the PNG
// size check, and other kinds pass.
Err ValidateResource(const ClipPayload& payload) {
  if (payload.Kind == domain::ClipKind::kFiles) {
    for (const auto& path : payload.Files)
      if (path.empty() || path.front() != '/') return Invalid();
    return nullptr;
  }
  if (payload.Kind == domain::ClipKind::kImage) {
    // The view borrows the bytes of the payload without copying them.
    std::string_view bytes(reinterpret_cast<const char*>(payload.PNG.data()), payload.PNG.size());
    return CheckSize(PngSize(bytes));
  }
  return nullptr;
}

Err ValidatePreviewImage(std::string_view bytes) {
  // The first reader that finds a size decides: if that size is too large, the later formats are
  // not tried.
  for (auto* read : {PngSize, JpegSize, GifSize, BmpSize, WebpSize}) {
    auto size = read(bytes);
    if (size) return CheckSize(size);
  }
  return Invalid();
}

}  // namespace tovami::clipboardhistory

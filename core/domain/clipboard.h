// Clipboard history records and their rules: valid payloads, identity, order,
// limits and pruning (pinned items always kept), capture and search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/text_value.h"
#include "core/support/clock.h"
#include "core/support/error.h"

namespace tovami::domain {

// "text", "link", "image" or "files".
class ClipKind : public TextValue<ClipKind> {
 public:
  using TextValue::TextValue;
  static const ClipKind kText;
  static const ClipKind kLink;
  static const ClipKind kImage;
  static const ClipKind kFiles;
};
inline const ClipKind ClipKind::kText{"text"};
inline const ClipKind ClipKind::kLink{"link"};
inline const ClipKind ClipKind::kImage{"image"};
inline const ClipKind ClipKind::kFiles{"files"};

using ByteString = std::vector<std::uint8_t>;

struct ClipPayload {
  ClipKind Kind;
  std::string Text;
  ByteString PNG;
  std::vector<std::string> Files;
  // Opaque access data, one entry per path (or none); never part of the identity.
  std::vector<ByteString> FileAccess;

  // Null, or the error "invalid clipboard payload" (`ErrInvalidClipboardPayload`).
  support::Err Validate() const;
  // Text, PNG, every path and every access entry, in bytes.
  std::int64_t Bytes() const;
  // 64 lower-case hexadecimal digits: SHA-256 of the compact JSON of the payload without its
  // access data.
  std::string ID() const;
  // The exact bytes `ID` hashes.
  std::string IdentityJson() const;

  friend bool operator==(const ClipPayload&, const ClipPayload&) = default;
};

struct Clip {
  std::string ID;
  ClipPayload Payload;
  support::WallTime Copied;
  bool Pinned = false;

  friend bool operator==(const Clip&, const Clip&) = default;
};

struct ClipLimits {
  int Count = 0;               // unpinned items kept
  std::int64_t Bytes = 0;      // total size of all kept items
  std::int64_t ItemBytes = 0;  // size of one item

  // 1 ≤ Count ≤ 2000; 1 MiB ≤ Bytes ≤ 500 MiB; 1024 ≤ ItemBytes ≤ 50 MiB; ItemBytes ≤ Bytes.
  bool Valid() const;
  friend bool operator==(const ClipLimits&, const ClipLimits&) = default;
};

// The three fixed errors, compared by identity (`support::IsIn(err, *ErrX())`).
const support::Err& ErrInvalidClipboardPayload();  // "invalid clipboard payload"
const support::Err& ErrClipboardItemTooLarge();    // "clipboard item exceeds limit"
const support::Err& ErrClipboardPinsExceed();      // "clipboard pins exceed capacity"

// A "text" payload with that text and nothing else.
ClipPayload ClipTextPayload(std::string text);

// Stable: pinned first; later `Copied` first; equal times by `ID` ascending.
void SortClips(std::vector<Clip>& clips);
// A new sorted list within the limits; the input is not changed.
support::Result<std::vector<Clip>> PruneClips(const std::vector<Clip>& clips,
                                              const ClipLimits& limits);
// The history after copying `payload` at `time`; the input is not changed.
support::Result<std::vector<Clip>> CaptureClip(const std::vector<Clip>& clips,
                                               const ClipLimits& limits,
                                               support::WallTime time, ClipPayload payload);
// The clips whose kind matches ("text" also takes links; empty takes all) and whose text or
// paths contain the trimmed query, case ignored; in their given order.
std::vector<Clip> FindClips(const std::vector<Clip>& clips, std::string_view query,
                            const ClipKind& kind);

// JSON as stored: bytes in standard Base64 with padding, the time as RFC 3339 text (UTC, with
// fractional seconds as needed). Reading is lenient.
nlohmann::json ToJson(const ClipPayload& payload);
nlohmann::json ToJson(const Clip& clip);
nlohmann::json ToJson(const ClipLimits& limits);
support::Result<Clip> ClipFromJson(const nlohmann::json& json);
support::Result<ClipLimits> ClipLimitsFromJson(const nlohmann::json& json);

// RFC 3339 with fractional seconds as needed ("2024-05-01T08:30:00.25Z"), and its reading
// (any offset, or "Z").
std::string FormatRfc3339(support::WallTime time);
support::Result<support::WallTime> ParseRfc3339(std::string_view text);

}  // namespace tovami::domain

// The history items' metadata (file names and availability, thumbnails with the revision that
// tells a replaced file) and the decoding of list thumbnails and hover previews. Decoding
// runs on worker tasks only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/clipboard.h"
#include "core/support/error.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

inline constexpr int kThumbnailSize = 96;
inline constexpr int kPreviewSize = 640;
inline constexpr std::int64_t kPreviewFileLimit = 10 * 1024 * 1024;

using ClipboardMetas = std::map<std::string, ui::runtime::ClipboardMeta>;

// A files item of exactly one file with a .bmp, .gif, .jpg, .png, .jpeg or .webp name.
bool ClipImageFile(const domain::ClipPayload& payload);
// SHA-256 of the size (8 bytes LE), the modification time in ns (8 bytes LE) and the first
// access record.
std::array<std::uint8_t, 32> ThumbnailRevision(std::int64_t size, std::int64_t mtimeNs,
                                               const domain::ByteString* access);
// The resource check, then the decoder's header check, then a picture of at most `size` pixels.
support::Result<std::shared_ptr<const ui::runtime::Bitmap>> ClipBitmap(const domain::ByteString& png, int size);
support::Result<std::shared_ptr<const ui::runtime::Bitmap>> ClipPreviewBitmap(int size,
                                                                              const domain::ClipPayload& payload);
// Scales straight RGBA so the longer side is at most `size`; smaller pictures stay as they are.
ui::runtime::Bitmap FitBitmap(int width, int height, const std::vector<std::uint8_t>& rgba, int size);

ClipboardMetas ClipboardMetadata(const std::vector<domain::Clip>& items, const ClipboardMetas* previous);
// Whether the item's metadata lists a folder (such items are not shown).
bool ListsFolder(const ClipboardMetas& meta, const std::string& id);

}  // namespace tovami::bootstrap

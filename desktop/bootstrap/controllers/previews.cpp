/*
 * Turns clipboard entries into small pictures and per-file details for the window. Image entries
 * are decoded from their own bytes, and a single copied image file is read from disk; both are
 * validated before decoding and then shrunk to the wanted size. Building the metadata takes the
 * previous result as a cache, so a thumbnail is decoded again only if there was none or the file's
 * revision differs.
 */
#include "desktop/bootstrap/controllers/previews.h"

#include <algorithm>
#include <cctype>

#include "core/support/sha256.h"
#include "desktop/infrastructure/clipboardhistory/store.h"
#include "desktop/infrastructure/clipboardos/clipboardos.h"
#include "platform/stored_files.h"
#include "platform/ui/ui.h"

namespace tovami::bootstrap {

using BitmapPtr = std::shared_ptr<const ui::runtime::Bitmap>;

// Decides by count and extension alone, without touching the disk, so the content still has to be
// validated before it is decoded.
bool ClipImageFile(const domain::ClipPayload& payload) {
  if (payload.Kind != domain::ClipKind::kFiles || payload.Files.size() != 1) return false;
  const std::string& path = payload.Files[0];
  const auto slash = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "/shots.png/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot);
  // Lets "PHOTO.JPG" match. The unsigned parameter matters because `tolower` is undefined for
  // negative values, which bytes of non-ASCII names can be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* known : {".bmp", ".gif", ".jpg", ".png", ".jpeg", ".webp"})
    if (ext == known) return true;
  return false;
}

// Hashes size, modification time and access data, so a change in one of them gives a new revision.
// Null and empty access data give the same result.
std::array<std::uint8_t, 32> ThumbnailRevision(std::int64_t size, std::int64_t mtimeNs,
                                               const domain::ByteString* access) {
  support::Sha256 h;
  std::uint8_t le[8];
  for (std::int64_t v : {size, mtimeNs}) {
    const auto u = std::uint64_t(v);
    // Lowest byte first, whatever the machine's own order: 258 becomes 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) le[i] = std::uint8_t(u >> (8 * i));
    h.Update(le, sizeof le);
  }
  if (access && !access->empty()) h.Update(access->data(), access->size());
  const std::string hex = h.HexDigest();
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

ui::runtime::Bitmap FitBitmap(int width, int height, const std::vector<std::uint8_t>& rgba, int size) {
  ui::runtime::Bitmap out;
  if (width <= 0 || height <= 0) return out;
  // Limits the longer side to `size` and never enlarges. 400 by 100 at size 64 gives scale 0.16
  // and 64 by 16; the lower bound of 1 below keeps very thin pictures from losing a side.
  const double scale = std::min(1.0, double(size) / double(std::max(width, height)));
  out.Width = std::max(1, int(double(width) * scale + 0.5));
  out.Height = std::max(1, int(double(height) * scale + 0.5));
  if (scale == 1.0) {
    out.RGBA = rgba;
    return out;
  }
  // Area average over the source pixels each target pixel covers; alpha-weighted so edges of
  // transparent pictures keep their colour.
  out.RGBA.assign(std::size_t(out.Width) * std::size_t(out.Height) * 4, 0);
  for (int y = 0; y < out.Height; ++y) {
    // Integer bounds make neighbouring bands meet without gap or overlap: 10 rows onto 4 gives
    // 0-2, 2-5, 5-7 and 7-10, end excluded.
    const int y0 = y * height / out.Height, y1 = std::max(y0 + 1, (y + 1) * height / out.Height);
    for (int x = 0; x < out.Width; ++x) {
      const int x0 = x * width / out.Width, x1 = std::max(x0 + 1, (x + 1) * width / out.Width);
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx) {
          const auto* p = &rgba[(std::size_t(sy) * std::size_t(width) + std::size_t(sx)) * 4];
          const double al = p[3];
          // A solid red pixel beside a fully transparent one stays pure red with alpha 128,
          // instead of darkening.
          r += p[0] * al, g += p[1] * al, b += p[2] * al, a += al;
        }
      const double n = double(x1 - x0) * double(y1 - y0);
      auto* q = &out.RGBA[(std::size_t(y) * std::size_t(out.Width) + std::size_t(x)) * 4];
      // A fully transparent area keeps the zeros from `assign` and avoids a division by zero.
      if (a > 0) {
        q[0] = std::uint8_t(r / a + 0.5), q[1] = std::uint8_t(g / a + 0.5), q[2] = std::uint8_t(b / a + 0.5);
      }
      q[3] = std::uint8_t(a / n + 0.5);
    }
  }
  return out;
}

namespace {

support::Result<BitmapPtr> Decode(std::string_view bytes, int size) {
  auto image = platform::ui::DecodeImage(bytes);
  if (!image) return support::Fail(image.error());
  return std::make_shared<const ui::runtime::Bitmap>(FitBitmap(image->width, image->height, image->pixels, size));
}

}  // namespace

// Wraps the bytes in an image payload because the validation works on payloads; it runs before the
// decoder sees them.
support::Result<BitmapPtr> ClipBitmap(const domain::ByteString& png, int size) {
  domain::ClipPayload p;
  p.Kind = domain::ClipKind::kImage;
  p.PNG = png;
  if (auto e = clipboardhistory::ValidateResource(p)) return support::Fail(e);
  return Decode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), size);
}

support::Result<BitmapPtr> ClipPreviewBitmap(int size, const domain::ClipPayload& payload) {
  if (payload.Kind == domain::ClipKind::kImage) return ClipBitmap(payload.PNG, size);
  if (!ClipImageFile(payload)) return support::Fail(domain::ErrInvalidClipboardPayload());
  auto bytes = clipboardos::ReadPreviewFile(kPreviewFileLimit, payload);
  if (!bytes) return support::Fail(bytes.error());
  // The extension proves nothing about the content, so the bytes read are checked too.
  if (auto e = clipboardhistory::ValidatePreviewImage(*bytes)) return support::Fail(e);
  return Decode(*bytes, size);
}

// `previous` may be null, in which case thumbnails are all decoded anew. A failed decode leaves
// the thumbnail empty, and the next call tries again.
ClipboardMetas ClipboardMetadata(const std::vector<domain::Clip>& items, const ClipboardMetas* previous) {
  ClipboardMetas out;
  for (const auto& item : items) {
    ui::runtime::ClipboardMeta meta;
    const bool imageFile = ClipImageFile(item.Payload);
    bool fileAvailable = false;
    for (const auto& path : item.Payload.Files) {
      ui::runtime::ClipboardFile f;
      const auto slash = path.find_last_of('/');
      f.Name = slash == std::string::npos ? path : path.substr(slash + 1);
      f.Path = path;
      // Asked anew on each call, so a file that has vanished loses its availability and its
      // thumbnail even if the previous result had one.
      auto info = platform::Inspect(path);
      if (info) {
        f.Available = info->kind == platform::FileKind::kRegular;
        f.Directory = info->kind == platform::FileKind::kDirectory;
        if (imageFile && f.Available) {
          fileAvailable = true;
          meta.ThumbnailRevision = ThumbnailRevision(
              info->size, info->mtime_ns, item.Payload.FileAccess.empty() ? nullptr : &item.Payload.FileAccess[0]);
        }
      }
      meta.Files.push_back(std::move(f));
    }
    const ui::runtime::ClipboardMeta* before = nullptr;
    if (previous) {
      auto it = previous->find(item.ID);
      if (it != previous->end()) before = &it->second;
    }
    if (item.Payload.Kind == domain::ClipKind::kImage) {
      // Reuse goes by ID alone, which relies on an entry keeping its picture for as long as it
      // keeps its ID.
      if (before && before->Thumbnail) {
        meta.Thumbnail = before->Thumbnail;
      } else if (auto b = ClipBitmap(item.Payload.PNG, kThumbnailSize)) {
        meta.Thumbnail = *b;
      }
    } else if (imageFile && fileAvailable) {
      // All zeros is the value of a revision that was never set, so it must not count as a match.
      const std::array<std::uint8_t, 32> zero{};
      if (before && before->Thumbnail && meta.ThumbnailRevision != zero &&
          before->ThumbnailRevision == meta.ThumbnailRevision) {
        meta.Thumbnail = before->Thumbnail;
      } else if (auto b = ClipPreviewBitmap(kThumbnailSize, item.Payload)) {
        meta.Thumbnail = *b;
      }
    }
    out.emplace(item.ID, std::move(meta));
  }
  return out;
}

// Answers from the stored metadata, not the disk; an unknown ID counts as no folder.
bool ListsFolder(const ClipboardMetas& meta, const std::string& id) {
  auto it = meta.find(id);
  if (it == meta.end()) return false;
  for (const auto& f : it->second.Files)
    if (f.Directory) return true;
  return false;
}

}  // namespace tovami::bootstrap

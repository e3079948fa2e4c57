// The clipboard history window: a title row that turns into a search field, the error notice and
// the list of clips, each pasted (or copied) when chosen; the content of the hover preview; the
// error notice the settings card shows as well.
//
// Clips may hold tens of MiB of text. Everything the window derives from a clip's text (its
// title, what the search reads, what is measured and shown) comes from a short head of that text,
// cut once per clip id and kept in the `Panel`, and only the rows in view are built.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/domain/clipboard.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::clipboard {

// The head of a clip's text that the window reads: at most this many bytes, at most this many
// lines.
inline constexpr std::size_t kTextCap = 4096;
inline constexpr int kLineCap = 12;
// A row and the space under it.
inline constexpr float kRowHeight = 36;
inline constexpr float kRowPitch = 38;
// The pointer rests this long on a clip before its preview is asked for.
inline constexpr double kPreviewWait = 0.45;

// The window's view state, owned by its page for the life of the window.
struct Panel {
  std::string Query;
  bool searching = false;
  int selected = 0;
  std::string selectedID;
  // The visible list of the previous frame, as the window's short copies of the clips.
  std::vector<domain::Clip> items;
  std::string hoverID;
  double hoverSince = 0;
  std::string previewID;
  runtime::Rect previewAnchor;

  // A clip as the window reads it: the text cut to its head (files keep their paths), and its
  // title; filled once per clip id.
  struct Short {
    domain::Clip clip;
    std::string title;
    bool cut = false;  // the text was longer than its head
  };
  std::unordered_map<std::string, Short> shorts;
  // Thumbnails turned into toolkit bitmaps, per clip id and revision.
  struct Thumb {
    std::array<std::uint8_t, 32> revision{};
    platform::ui::Bitmap bitmap;
  };
  std::unordered_map<std::string, Thumb> thumbs;
  // The search of the last frame: its query and input ids, and the result.
  std::string searchedQuery;
  std::vector<std::string> searchedIDs;
  bool searchedValid = false;
  std::uint64_t listID = 0, searchID = 0;
  bool focusSearch = false;
  // Work of the last frame: bytes of clip text read, rows built.
  std::int64_t textRead = 0;
  int rowsBuilt = 0;
};

// One frame of the history window and its input.
void Render(Panel& panel, kit::Frame& frame, const runtime::State& state, runtime::Actions& actions,
            kit::Tokens tokens);
// The preview window's content: the bitmap when there is one, else the clip's text (12 lines).
void Preview(kit::Frame& frame, const platform::ui::Bitmap* bitmap, const domain::Clip& clip, kit::Tokens tokens);
// The error notice, or nothing without an error.
void Status(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);

// The head of a text: at most `kTextCap` bytes (cut at a character boundary) and `kLineCap`
// lines.
std::string_view Head(std::string_view text);
// A clip's one-line title: the base names of its files, the images text, or its text with each
// run of white space made one space (of the text's head).
std::string ClipTitle(const copy::Catalog& catalog, const domain::Clip& clip);
// What a files row shows: the title and the badge (an extension or a count; empty for none).
struct FileLabel {
  std::string title;
  std::string badge;
};
FileLabel FileLabelOf(const domain::Clip& clip);
// Not while a clip is being used; a files clip only with all its files listed, present and not
// folders.
bool Usable(const runtime::State& state, const domain::Clip& clip);
// The preview window's content height in pixels; a bitmap of `width` × `height` (0 × 0: none).
int PreviewHeight(kit::Frame& frame, int width, int height, const domain::Clip& clip);
// Copy in copy-only mode, else paste.
void Activate(const runtime::State& state, runtime::Actions& actions, const std::string& id);

}  // namespace tovami::ui::clipboard

/*
 * Draws the clipboard history window and supplies titles, labels and previews for its clips.
 * Render runs the whole frame in a fixed order: build the visible list, settle the selection, draw
 * the header and rows, ask for the hover preview, then handle the keys. Panel carries what must
 * last between frames: the query, the selection, short copies of the clips and thumbnails. Short
 * copies keep long texts from being read again on each frame, and only rows near the view are
 * built. Clips are pasted, copied and pinned through the actions.
 */
#include "desktop/ui/features/clipboard/history.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "platform/ui/node.h"

namespace tovami::ui::clipboard {

namespace tk = platform::ui;
namespace keys = copy::keys;
using domain::Clip;
using domain::ClipKind;

namespace {

// ASCII whitespace only and independent of the locale. The bytes of longer UTF-8 characters do not
// match, so they stay whole.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The length of the longest prefix of `text` no longer than `n` bytes that ends on a character
// boundary.
std::size_t Boundary(std::string_view text, std::size_t n) {
  // Also keeps text[n] below in range. With the two-byte "é" and n = 1, text[1] is a continuation
  // byte, so the result steps back to 0.
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Accepts both separators on all platforms. A path that ends in a separator gives an empty name.
std::string_view BaseName(std::string_view path) {
  const std::size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// Every path on its own line, as far as the head reaches.
std::string JoinedPaths(const Clip& clip) {
  std::string out;
  for (const std::string& p : clip.Payload.Files) {
    if (!out.empty()) out += '\n';
    out += p;
    // Stops a long file list early; Head then trims what the last path added beyond the cap.
    if (out.size() >= kTextCap) break;
  }
  return std::string(Head(out));
}

// The text a preview shows and measures: the paths of a files clip, else the clip's text.
std::string PreviewText(const Clip& clip) {
  if (clip.Payload.Kind == ClipKind::kFiles) return JoinedPaths(clip);
  return std::string(Head(clip.Payload.Text));
}

// Takes width, height and pixels as they are; ThumbOf checks that they agree before calling.
tk::Bitmap ToBitmap(const runtime::Bitmap& b) {
  tk::RgbaImage image;
  image.width = b.Width;
  image.height = b.Height;
  image.pixels = b.RGBA;
  return tk::Bitmap::FromRgba(std::move(image));
}

// The preview opens beside the popup, not over its own list: anchored to the window's whole
// width at the hovered row, so the flyout placement puts it past one edge or, without room, the other.
runtime::Rect EdgeAt(kit::Frame& frame, const tk::Rect& row) {
  // Only the vertical place comes from the row; x and width cover the whole window.
  return {0, row.y, frame.Surface().Internals().size.w, row.h};
}

kit::Element IconOf(kit::Frame& frame, std::string_view name, float size) { return frame.Icon(icons::Get(name), size); }

// The keys waiting for an element of the last frame (the input takes its own before the caller
// can read them).
std::vector<tk::Key> PendingKeys(kit::Frame& frame, std::uint64_t id) {
  // The id is 0 until the search field has been drawn once.
  if (id == 0) return {};
  auto& states = frame.Surface().Internals().states;
  const auto it = states.find(id);
  // Returns a copy and leaves the originals in place, so the field still receives its keys.
  return it == states.end() ? std::vector<tk::Key>{} : it->second.keys;
}

// A reference into the toolkit's own state: assigning to it scrolls the element.
float& ScrollOf(kit::Frame& frame, std::uint64_t id) { return frame.Surface().Internals().State(id).scroll; }

// The window's short copy of a clip, made once per id.
const Panel::Short& ShortOf(Panel& panel, const copy::Catalog& c, const Clip& clip) {
  // Text, files and title are fixed when the copy is made. Another content under the same id would
  // not show until the copy is dropped.
  auto it = panel.shorts.find(clip.ID);
  if (it == panel.shorts.end()) {
    Panel::Short s;
    s.clip.ID = clip.ID;
    s.clip.Copied = clip.Copied;
    s.clip.Payload.Kind = clip.Payload.Kind;
    s.clip.Payload.Files = clip.Payload.Files;
    const std::string_view head = Head(clip.Payload.Text);
    // Counts the text bytes looked at in this frame; it grows only when a new copy is made, at
    // most kTextCap for each clip.
    panel.textRead += static_cast<std::int64_t>(std::min(clip.Payload.Text.size(), kTextCap));
    s.clip.Payload.Text = std::string(head);
    s.cut = head.size() < clip.Payload.Text.size();
    // Built from the short copy, so a title does not read the full text either.
    s.title = ClipTitle(c, s.clip);
    it = panel.shorts.emplace(clip.ID, std::move(s)).first;
  }
  // Pinning can change during a clip's life, so it is refreshed on each call.
  it->second.clip.Pinned = clip.Pinned;
  return it->second;
}

// Null when there is no thumbnail or its pixels do not fit its size; callers then draw an icon or
// text. The pointer leads into panel.thumbs and holds until that entry is removed.
const tk::Bitmap* ThumbOf(Panel& panel, const runtime::State& state, const std::string& id) {
  const auto meta = state.Clipboard.Meta.find(id);
  if (meta == state.Clipboard.Meta.end() || !meta->second.Thumbnail) return nullptr;
  const runtime::Bitmap& b = *meta->second.Thumbnail;
  // Four bytes per pixel: 56 × 28 needs 6272 bytes. The factors are widened first so that the
  // product is not computed in int.
  if (b.Width <= 0 || b.Height <= 0 || b.RGBA.size() != std::size_t(b.Width) * std::size_t(b.Height) * 4) return nullptr;
  auto& t = panel.thumbs[id];
  // Converted again only when the revision moves on, not on each frame.
  if (t.bitmap.empty() || t.revision != meta->second.ThumbnailRevision) {
    t.revision = meta->second.ThumbnailRevision;
    t.bitmap = ToBitmap(b);
  }
  return &t.bitmap;
}

// The thumbnail fitted into a box of `w` × `h`.
kit::Element Thumbnail(kit::Frame& frame, const tk::Bitmap& bitmap, float w, float h) {
  return frame.Image(bitmap).Size(w, h).ImageFit(tk::Fit::Contain).Radius(4).Clip();
}

// The visible list of this frame: the history's short copies, allowed kinds, then the search.
std::vector<Clip> VisibleList(Panel& panel, const runtime::State& state, const copy::Catalog& c) {
  const auto& items = state.Clipboard.Items;
  // A fingerprint of what the result depends on: the clips in order, their pins, and whether files
  // are shown. A pin change alters "+" or "-" and so rebuilds the list.
  std::vector<std::string> ids;
  ids.reserve(items.size() + 2);
  for (const Clip& clip : items) ids.push_back(clip.ID + (clip.Pinned ? "+" : "-"));
  ids.push_back(state.Preferences.Clipboard.FilesEnabled ? "files" : "");
  // With the same query and fingerprint, the list of the last frame is still right, and neither
  // filter nor search runs.
  if (panel.searchedValid && panel.searchedQuery == panel.Query && panel.searchedIDs == ids) return panel.items;
  std::vector<Clip> shorts;
  shorts.reserve(items.size());
  for (const Clip& clip : items) shorts.push_back(ShortOf(panel, c, clip).clip);
  // Copies of clips that left the history are dropped now and then.
  if (panel.shorts.size() > items.size() + 64) {
    std::unordered_map<std::string, Panel::Short> kept;
    // at() finds each id, because the loop above has just made the missing copies.
    for (const Clip& clip : items) kept.emplace(clip.ID, panel.shorts.at(clip.ID));
    panel.shorts = std::move(kept);
    std::unordered_map<std::string, Panel::Thumb> thumbs;
    for (const Clip& clip : items) {
      // Clips whose thumbnail was not drawn so far have no entry here.
      if (auto t = panel.thumbs.find(clip.ID); t != panel.thumbs.end()) thumbs.emplace(clip.ID, t->second);
    }
    panel.thumbs = std::move(thumbs);
  }
  // Runs over the short copies, so a match can come only from the part of a text that Head kept.
  std::vector<Clip> visible = domain::FindClips(state.Preferences.Clipboard.VisibleItems(shorts), panel.Query, ClipKind());
  panel.searchedQuery = panel.Query;
  panel.searchedIDs = std::move(ids);
  panel.searchedValid = true;
  return visible;
}

// Order counts, pins do not: pinning alone keeps the selection unless it moves a clip.
bool SameIDs(const std::vector<Clip>& a, const std::vector<Clip>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID) return false;
  }
  return true;
}

// The content of a files row.
void FileContent(Panel& panel, kit::Frame& frame, const runtime::State& state, const Clip& clip, kit::Tokens tokens) {
  // A files clip shows its thumbnail when it has a usable one, else the file icon, followed by the
  // title and an optional badge.
  const FileLabel label = FileLabelOf(clip);
  frame.Row().Grow(1).Shrink(1).Gap(6).AlignItems(tk::Align::Center).Children([&] {
    if (const tk::Bitmap* thumb = ThumbOf(panel, state, clip.ID)) {
      Thumbnail(frame, *thumb, 32, 28);
    } else {
      IconOf(frame, "file", 16).TextColor(tokens.Muted);
    }
    frame.Text(label.title).FontSize(13).TextColor(tokens.Text).SingleLine().Shrink(1);
    if (!label.badge.empty()) {
      frame.Box().Padding({2, 4}).Radius(4).Background(tokens.Subtle).Children([&] {
        frame.Text(label.badge).FontSize(11.5f).TextColor(tokens.Muted).SingleLine();
      });
    }
  });
}

// One row of the history list.
void Row(Panel& panel, kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, int index,
         const Clip& clip, const copy::Catalog& c, kit::Tokens tokens) {
  const auto& clips = state.Clipboard;
  // Read from the catalogue on each frame, since the title in the short copy was fixed when the
  // copy was made.
  const std::string title = clip.Payload.Kind == ClipKind::kImage ? c.Text(keys::ClipboardImages)
                                                                    : ShortOf(panel, c, clip).title;
  const bool usable = Usable(state, clip);
  const bool chosen = index == panel.selected;
  frame.Key(clip.ID);
  kit::Element r = frame.Button();
  r.Height(kRowHeight).Padding({0, 8}).Gap(6).AlignItems(tk::Align::Center).Radius(6).Shrink(0);
  // The margin makes each row take exactly kRowPitch, which the scroll arithmetic in History and
  // Render relies on. Rows do not take the focus, so keys keep going to the search field or the
  // body.
  r.Margin({0, 0, kRowPitch - kRowHeight, 0}).Focusable(false).AccessibleRole(tk::Role::ListItem);
  r.AccessibleName(title).Selected(chosen).TextColor(tokens.Text);
  if (chosen) r.Background(tokens.AccentSoft);
  const bool hovered = r.Hovered();
  // A click on the row, its main part or the activate button counts as one activation; the pin is
  // tracked apart from them.
  bool clicked = r.Clicked(), pin_clicked = false;
  r.Children([&] {
    frame.Key("paste-item");
    kit::Element main = frame.Button();
    main.Grow(1).Shrink(1).Height(kRowHeight).AlignItems(tk::Align::Center).JustifyContent(tk::Justify::Start);
    main.Focusable(false).AccessibleName(title).Disabled(!usable);
    if (!usable) main.Opacity(kit::kDisabledOpacity);
    clicked = main.Clicked() || clicked;
    // Without a usable thumbnail an image clip falls through to the text branch and shows its
    // title.
    const tk::Bitmap* thumb = clip.Payload.Kind == ClipKind::kImage ? ThumbOf(panel, state, clip.ID) : nullptr;
    main.Children([&] {
      if (thumb != nullptr) {
        kit::Element image = Thumbnail(frame, *thumb, 56, 28);
        if (image.Hovered()) {
          panel.previewID = clip.ID;
          panel.previewAnchor = EdgeAt(frame, r.Bounds());
        }
      } else if (clip.Payload.Kind == ClipKind::kFiles) {
        FileContent(panel, frame, state, clip, tokens);
      } else {
        kit::Element text = frame.Text(title).FontSize(13).TextColor(tokens.Text).SingleLine().Grow(1).Shrink(1);
        if (text.Hovered()) {
          const Panel::Short& s = ShortOf(panel, c, clip);
          // A preview is worth opening only if the row hides something: text cut by Head,
          // whitespace folded in the title, or a title wider than its space.
          const bool cut = s.cut || title != s.clip.Payload.Text ||
                           frame.MeasureText(title, {{}, 13, 400, {}}).w > text.Bounds().w;
          if (cut) {
            panel.previewID = clip.ID;
            panel.previewAnchor = EdgeAt(frame, r.Bounds());
          }
        }
      }
    });
    // The row shows only file names, so the paths are previewed from anywhere on the main part.
    if (clip.Payload.Kind == ClipKind::kFiles && main.Hovered()) {
      panel.previewID = clip.ID;
      panel.previewAnchor = EdgeAt(frame, r.Bounds());
    }
    // The box is there even without the pin, so the activate button does not move when the pointer
    // enters the row.
    frame.Box().Size(26, 28).Shrink(0).Children([&] {
      if (!hovered) return;
      frame.Key("pin");
      kit::Element pin = kit::IconButton(frame, "pin", c.Text(clip.Pinned ? keys::ClipboardUnpin : keys::ClipboardPin), tokens);
      const bool locked = clips.Busy || clips.Using;
      pin.Size(26, 28).Focusable(false).Disabled(locked);
      if (locked) pin.Opacity(kit::kDisabledOpacity);
      if (clip.Pinned) pin.TextColor(tokens.AccentInk).Background(tokens.AccentSoft);
      if (pin.Clicked()) {
        // Keeps a click on the pin from also pasting the clip, should the row report it too.
        pin_clicked = true;
        actions.PinClipboard(clip.ID, !clip.Pinned);
      }
    });
    frame.Key("activate");
    kit::Element act = kit::IconButton(frame, "corner-down-left", c.Text(clips.CopyOnly ? keys::Copy : keys::ClipboardPaste), tokens);
    act.Size(26, 28).Shrink(0).Focusable(false).Disabled(!usable);
    if (!usable) act.Opacity(kit::kDisabledOpacity);
    clicked = act.Clicked() || clicked;
  });
  // An unusable clip can still be selected by a click; it is just not activated.
  if (clicked && !pin_clicked) {
    panel.selected = index;
    panel.selectedID = clip.ID;
    if (usable) Activate(state, actions, clip.ID);
  }
}

// The history list: only the rows in view (and a few beyond) are built; spacers keep the
// content's full height.
void History(Panel& panel, kit::Frame& frame, const runtime::State& state, runtime::Actions& actions,
             const copy::Catalog& c, kit::Tokens tokens) {
  const int n = static_cast<int>(panel.items.size());
  frame.Key("history");
  kit::Element list = frame.ScrollArea();
  list.Grow(1).Shrink(1).Basis(0).MinHeight(0).AlignSelf(tk::Align::Stretch).AccessibleRole(tk::Role::List);
  panel.listID = list.Id();
  const float scroll = ScrollOf(frame, list.Id());
  // No height is known before the first layout, so twelve rows are assumed.
  const float view = list.Bounds().h > 0 ? list.Bounds().h : 12 * kRowPitch;
  // Two rows are built above the view and some below it. Scrolled by 10 rows with 12 in view, this
  // gives 8 up to 25, with 25 itself left out, provided there are that many clips.
  const int first = std::clamp(static_cast<int>(std::floor(scroll / kRowPitch)) - 2, 0, std::max(0, n - 1));
  const int last = std::min(n, first + static_cast<int>(std::ceil(view / kRowPitch)) + 5);
  panel.rowsBuilt = last - first;
  list.Children([&] {
    frame.Key("above");
    // Stands in for the rows not built above, so the first built row sits at its true place.
    frame.Box().Height(first * kRowPitch).Shrink(0);
    for (int i = first; i < last; ++i) Row(panel, frame, state, actions, i, panel.items[std::size_t(i)], c, tokens);
    frame.Key("below");
    frame.Box().Height(std::max(0, n - last) * kRowPitch - kRowPitch + kRowHeight).Shrink(0);
  });
}

// After the body: the hover wait, then the request (an empty id hides the preview).
void Preview(Panel& panel, kit::Frame& frame, const runtime::State& state, runtime::Actions& actions) {
  const double now = frame.Time();
  // Moving to another clip, or off the rows, restarts the wait.
  if (panel.previewID != panel.hoverID) {
    panel.hoverID = panel.previewID;
    panel.hoverSince = now;
  }
  std::string id = panel.previewID;
  if (!id.empty() && now - panel.hoverSince < kPreviewWait) {
    // Asks for a frame when the rest of the wait is over, so the preview opens even if the pointer
    // rests and nothing else redraws.
    frame.RequestFrame(kPreviewWait - (now - panel.hoverSince));
    id.clear();
  }
  int height = 0;
  if (!id.empty()) {
    for (const Clip& clip : panel.items) {
      if (clip.ID != id) continue;
      const auto meta = state.Clipboard.Meta.find(id);
      // Without a thumbnail the sizes passed are 0, and PreviewHeight measures text instead.
      const runtime::Bitmap* thumb =
          meta != state.Clipboard.Meta.end() && meta->second.Thumbnail ? meta->second.Thumbnail.get() : nullptr;
      height = PreviewHeight(frame, thumb ? thumb->Width : 0, thumb ? thumb->Height : 0, clip);
    }
  }
  // Sent on each frame; while waiting or without hover the id is empty and the rectangle is blank.
  actions.HoverClipboard(id, id.empty() ? runtime::Rect{} : panel.previewAnchor, height);
}

}  // namespace

// Two limits apply: first bytes, cut at a character boundary, then lines. The result is a view
// into the argument and must not outlive it.
std::string_view Head(std::string_view text) {
  text = text.substr(0, Boundary(text, kTextCap));
  int lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The newline that would begin line kLineCap + 1 ends the head and is itself left out.
    if (text[i] == '\n' && ++lines > kLineCap) return text.substr(0, i);
  }
  return text;
}

std::string ClipTitle(const copy::Catalog& catalog, const Clip& clip) {
  const auto& p = clip.Payload;
  if (p.Kind == ClipKind::kFiles) {
    std::string out;
    for (const std::string& f : p.Files) {
      if (!out.empty()) out += ", ";
      out += BaseName(f);
      if (out.size() >= kTextCap) break;
    }
    return std::string(Head(out));
  }
  if (p.Kind == ClipKind::kImage) return catalog.Text(keys::ClipboardImages);
  std::string out;
  bool space = false;
  for (const char ch : Head(p.Text)) {
    if (IsSpace(static_cast<unsigned char>(ch))) {
      // Marks a pending space only after some text, and it is written before the next character. "
      // a \n b " therefore becomes "a b", without blanks at either end.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

// Gives one file its extension as a badge and several files their number. "photo.jpeg" becomes
// "photo" with "JPEG"; "archive.tar.gz" becomes "archive.tar" with "GZ".
FileLabel FileLabelOf(const Clip& clip) {
  const auto& files = clip.Payload.Files;
  FileLabel out;
  // An empty catalogue will do, because the title of a files clip is made from its file names
  // alone.
  out.title = ClipTitle(copy::Catalog(), clip);
  if (files.size() >= 2) {
    out.badge = copy::Catalog::Count(static_cast<std::int64_t>(files.size()));
    return out;
  }
  if (files.size() != 1) return out;
  const std::string_view name = BaseName(files[0]);
  const std::size_t dot = name.rfind('.');
  // A leading dot begins the name, not an extension: ".profile" stays whole and has no badge.
  if (dot == std::string_view::npos || dot == 0) return out;
  const std::string_view ext = name.substr(dot);
  std::size_t chars = 0;
  // Counts characters, not bytes, by passing over UTF-8 continuation bytes.
  for (const char ch : ext) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  // `ext` includes its dot, so a lone "." is refused and at most eight characters may follow it.
  // Otherwise the full name stays in the title.
  if (ext.size() < 2 || chars > 9) return out;
  out.title = std::string(name.substr(0, dot));
  // Only ASCII letters are raised; other bytes pass unchanged, which keeps UTF-8 intact.
  for (const char ch : ext.substr(1)) out.badge += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  return out;
}

// While a clip is being used, none is usable. Clips other than files are otherwise always usable.
bool Usable(const runtime::State& state, const Clip& clip) {
  if (state.Clipboard.Using) return false;
  if (clip.Payload.Kind != ClipKind::kFiles) return true;
  const auto meta = state.Clipboard.Meta.find(clip.ID);
  // Without a status for each file, the clip counts as unusable.
  if (meta == state.Clipboard.Meta.end() || meta->second.Files.size() != clip.Payload.Files.size()) return false;
  // One missing file or one directory is enough to block the whole clip.
  return std::all_of(meta->second.Files.begin(), meta->second.Files.end(),
                     [](const runtime::ClipboardFile& f) { return f.Available && !f.Directory; });
}

int PreviewHeight(kit::Frame& frame, int width, int height, const Clip& clip) {
  if (width > 0 && height > 0) {
    // The height at width 294, plus 26. 600 × 300 gives 147 + 26 = 173; 800 × 800 gives 320 and is
    // held at 220. 64 bits keep the product from overflowing.
    const std::int64_t h = std::int64_t(height) * 294 / width + 26;
    return static_cast<int>(std::clamp<std::int64_t>(h, 64, 220));
  }
  // Each line wraps at 294: its natural width over 294, rounded up, at least one row.
  const std::string text = PreviewText(clip);
  const tk::TextStyle style{{}, 13, 400, {}};
  float rows = 0, line_height = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
    // An empty line is measured as a space, so it still has a height.
    const tk::Size m = frame.MeasureText(line.empty() ? std::string_view(" ") : line, style);
    line_height = std::max(line_height, m.h);
    rows += std::max(1.0f, std::ceil(m.w / 294));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  const int measured = static_cast<int>(std::ceil(rows * line_height)) + 26;
  return std::clamp(measured, 44, 220);
}

// Does not ask whether the clip is usable; Row does that before calling.
void Activate(const runtime::State& state, runtime::Actions& actions, const std::string& id) {
  if (state.Clipboard.CopyOnly) {
    actions.CopyClipboard(id);
  } else {
    actions.PasteClipboard(id);
  }
}

// The error in the state is a catalogue key, so it is both compared with known keys and
// translated. Without an error nothing is drawn.
void Status(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const auto& clips = state.Clipboard;
  if (clips.Error.empty()) return;
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const bool darwin = state.Platform.rfind("darwin-", 0) == 0;
  kit::Notice(frame, c.Text(clips.Error), tokens.Danger, tokens, [&] {
    if (clips.Error == keys::ClipboardLoadFailed) {
      frame.Key("retry");
      // The button is disabled while the clipboard is busy, so loading is not requested again in
      // the meantime.
      if (kit::Button(frame, kit::KindFlat, c.Text(keys::Retry), !clips.Busy, tokens).Clicked()) actions.RetryClipboard();
    } else if ((clips.Error == keys::ClipboardAccessRequired || clips.Error == keys::ClipboardAccessReCopy) &&
               state.Preferences.Clipboard.FilesEnabled && darwin) {
      // Offered only on macOS with file recording on, and only for the two access errors.
      frame.Key("access-settings");
      if (kit::Button(frame, kit::KindFlat, c.Text(keys::ClipboardAccessSettings), true, tokens).Clicked()) {
        actions.OpenClipboardFileSettings();
      }
    }
  });
}

void Preview(kit::Frame& frame, const tk::Bitmap* bitmap, const Clip& clip, kit::Tokens tokens) {
  frame.Root().Background(tk::kTransparent);
  kit::Element col = frame.Column().Fill().Padding(12).Background(tokens.Card).Border(1, tokens.CardBorder).Radius(10).Clip();
  col.Children([&] {
    // An empty bitmap is treated like none, and the text or paths are shown.
    if (bitmap != nullptr && !bitmap->empty()) {
      frame.Image(*bitmap).Grow(1).Shrink(1).MinHeight(0).AlignSelf(tk::Align::Stretch).ImageFit(tk::Fit::Contain).Radius(4);
    } else {
      frame.Text(PreviewText(clip)).FontSize(13).TextColor(tokens.Text);
    }
  });
}

void Render(Panel& panel, kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  // Both counters describe a single frame, so they start again here.
  panel.textRead = 0;
  panel.rowsBuilt = 0;
  // 1–3: the list, the selection clamped, then re-anchored on the selected clip.
  std::vector<Clip> visible = VisibleList(panel, state, c);
  const int n = static_cast<int>(visible.size());
  // The list may have shrunk since the last frame. For an empty list the index is 0, so uses of it
  // as an index check the count first.
  panel.selected = std::clamp(panel.selected, 0, std::max(0, n - 1));
  bool reset_scroll = false;
  if (!SameIDs(visible, panel.items)) {
    // Follows the clip, not the position: when a new clip arrives on top, a selection at 2 moves
    // to 3. If the clip is gone, the first row is selected and the list scrolls to the top.
    const auto it = std::find_if(visible.begin(), visible.end(), [&](const Clip& clip) { return clip.ID == panel.selectedID; });
    if (it == visible.end()) {
      panel.selected = 0;
      reset_scroll = true;
    } else {
      panel.selected = static_cast<int>(it - visible.begin());
    }
  }
  // Has to follow the comparison above, which needs the list of the last frame.
  panel.items = std::move(visible);
  // 4.
  panel.previewID.clear();
  // Rows set the preview again while hovered, so leaving them all ends it.
  panel.previewAnchor = {};
  // Keys waiting in the search field, read before the field takes them.
  std::vector<tk::Key> pressed = panel.searching ? PendingKeys(frame, panel.searchID) : std::vector<tk::Key>{};
  // The field reports Enter itself through `submitted`; kept here as well, it would activate the
  // clip twice. Enter on the body is added later and is kept.
  std::erase_if(pressed, [](tk::Key k) { return k == tk::Key::Enter; });
  bool submitted = false;
  // 5: the body.
  frame.Root().Background(tk::kTransparent);
  kit::Element body = frame.Column().Fill().Shrink(1).Basis(0).MinHeight(0).Background(tokens.Card).Border(1, tokens.CardBorder).Radius(10).Clip();
  body.Focusable().AccessibleRole(tk::Role::Group).AccessibleName(c.Text(keys::ClipboardTitle));
  // Taken before the children are drawn but acted on only at the end, once the rows of this frame
  // exist.
  for (tk::Key k : frame.TakeKeys(body)) pressed.push_back(k);
  body.Children([&] {
    frame.Row().Height(40).Padding({4, 8, 4, 12}).Gap(6).AlignItems(tk::Align::Center).Shrink(0).Children([&] {
      if (!panel.searching) {
        frame.Text(c.Text(keys::ClipboardTitle)).FontSize(13).FontWeight(500).TextColor(tokens.Muted).Grow(1).SingleLine();
        frame.Key("search-open");
        if (kit::IconButton(frame, "search", c.Text(keys::ClipboardSearch), tokens).Clicked()) {
          panel.searching = true;
          panel.focusSearch = true;
        }
        return;
      }
      frame.Key("search");
      kit::Element input = frame.TextInput(panel.Query, {false, false, c.Text(keys::ClipboardSearch)});
      input.Height(30).Grow(1).Shrink(1).Background(tk::kTransparent).Border(0, tk::kTransparent);
      input.AccessibleName(c.Text(keys::ClipboardSearch));
      panel.searchID = input.Id();
      // An element takes the focus once it was laid out: asked for until the toolkit accepts.
      if (panel.focusSearch) {
        if (frame.Surface().Focus(input.Id())) {
          panel.focusSearch = false;
        } else {
          frame.RequestFrame();
        }
      }
      submitted = input.Clicked();
      frame.Key("search-close");
      if (kit::IconButton(frame, "x", c.Text(keys::ClipboardCloseSearch), tokens).Clicked()) {
        panel.searching = false;
        panel.Query.clear();
        frame.Surface().Focus(body.Id());
        // This frame's list was already filtered by the old query, so another frame is needed to
        // show the full one.
        frame.RequestFrame();
      }
    });
    if (!state.Clipboard.Error.empty()) {
      frame.Column().Padding({0, 10, 6, 10}).Shrink(0).Children([&] { Status(frame, state, actions, tokens); });
    }
    frame.Column().Grow(1).Shrink(1).Basis(0).MinHeight(0).Padding({0, 6, 6, 6}).Children([&] {
      if (!panel.items.empty()) {
        // Set before History reads the scroll to decide which rows to build.
        if (reset_scroll && panel.listID != 0) ScrollOf(frame, panel.listID) = 0;
        History(panel, frame, state, actions, c, tokens);
        return;
      }
      // A query without matches comes first, then an empty history, then a history that is
      // switched off.
      const std::string_view empty = !panel.Query.empty()                   ? keys::ClipboardNoMatches
                                     : state.Preferences.Clipboard.Enabled ? keys::ClipboardEmpty
                                                                           : keys::ClipboardOff;
      kit::Empty(frame, c.Text(empty), tokens);
    });
  });
  // 6.
  Preview(panel, frame, state, actions);
  // 7: keys.
  const int count = static_cast<int>(panel.items.size());
  // Needs at least one item, since the clamp and the index would fail on none; both callers check
  // the count. At either end the selection stays where it is.
  auto move = [&](int to) {
    panel.selected = std::clamp(to, 0, count - 1);
    panel.selectedID = panel.items[std::size_t(panel.selected)].ID;
    if (panel.listID == 0) return;
    // The smallest scroll that shows the row.
    float& scroll = ScrollOf(frame, panel.listID);
    const auto* info = frame.Surface().Find(panel.listID);
    const float view = info != nullptr ? info->bounds.h : 0;
    const float top = static_cast<float>(panel.selected) * kRowPitch;
    // A row above the view is brought to its top edge, one below to its bottom edge; a row in full
    // view leaves the scroll alone.
    if (top < scroll) scroll = top;
    if (view > 0 && top + kRowHeight > scroll + view) scroll = top + kRowHeight - view;
    // The rows of this frame were built for the old selection and scroll.
    frame.RequestFrame();
  };
  if (submitted && count > 0) Activate(state, actions, panel.items[std::size_t(panel.selected)].ID);
  for (tk::Key k : pressed) {
    if (k == tk::Key::Down && count > 0) move(panel.selected + 1);
    if (k == tk::Key::Up && count > 0) move(panel.selected - 1);
    if (k == tk::Key::Enter && count > 0) Activate(state, actions, panel.items[std::size_t(panel.selected)].ID);
    // The first Escape closes the search and clears its query; without a search it closes the
    // window.
    if (k == tk::Key::Escape) {
      if (panel.searching) {
        panel.searching = false;
        panel.Query.clear();
        frame.Surface().Focus(body.Id());
        frame.RequestFrame();
      } else {
        actions.CloseClipboard();
      }
    }
  }
  // 8.
  if (count > 0) panel.selectedID = panel.items[std::size_t(panel.selected)].ID;
  // Keys reach the window while nothing else holds the focus.
  auto& surface = frame.Surface();
  // Left alone while searching, because the field may still be waiting for its first layout to
  // take the focus.
  if (!panel.searching && (surface.Focused() == 0 || surface.Find(surface.Focused()) == nullptr)) surface.Focus(body.Id());
  // The card fills the window: a focus ring around it would show only as its corner arcs, in
  // the window's square corners outside the rounded card. The selected row shows where keys go.
  if (surface.Focused() == body.Id()) surface.Internals().focus_visible = false;
}

}  // namespace tovami::ui::clipboard

/*
 * Draws boxes and single lines of text into an offscreen cairo image, with FreeType faces and
 * HarfBuzz shaping. A frame runs from begin() through roundRect() and text() to finish(), after
 * which pixels() can be read; measure() and fit() need no frame. Those two and text() all go
 * through resolve(), which picks the font and the string to show, and then shape(), which lays out
 * the glyphs, so a measured width agrees with the drawing. Shaping sets the size on the shared
 * face, so metrics are read after it.
 */
#include "platform/tsf/tsf_painter.h"
#include "platform/tsf/tsf_text.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace tovami::platform::tsf {

namespace {

// FreeType reads from `bytes` for as long as the face lives and makes no copy, so the buffer must
// not change or go away before release().
struct Font {
  std::vector<unsigned char> bytes;
  FT_Face face = nullptr;
  cairo_font_face_t* cairoFace = nullptr;
  hb_font_t* hbFont = nullptr;
  bool color = false;

  void release() {
    // The HarfBuzz and cairo objects are built on the face, so they are let go before it. Nulling
    // the pointers makes a second call harmless and lets a later load start over.
    if (hbFont) hb_font_destroy(hbFont);
    if (cairoFace) cairo_font_face_destroy(cairoFace);
    if (face) FT_Done_Face(face);
    hbFont = nullptr;
    cairoFace = nullptr;
    face = nullptr;
  }
};

bool readAll(const std::string& path, std::vector<unsigned char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // An empty file counts as a failure, like one that does not open.
  return !out.empty();
}

std::string utf8Of(const std::u16string& s) { return Utf8Of(s); }

std::vector<char32_t> codePoints(const std::u16string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // U+1F642 arrives as D83D DE42: 0x10000 + (0x3D << 10) + 0x242. A surrogate without its
      // partner is kept as it is.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

std::u16string utf16Of(const std::vector<char32_t>& cps) {
  std::u16string out;
  for (char32_t c : cps) {
    if (c >= 0x10000) {
      // The reverse of codePoints(): 0x1F642 - 0x10000 is 0xF642, whose upper bits 0x3D give D83D
      // and lower ten bits 0x242 give DE42.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Joiners, presentation selectors, skin tones and tags only shape a colour emoji; a monochrome
// face draws the base characters without them.
bool shapesOnly(char32_t c) {
  return c == 0x200D || c == 0xFE0E || c == 0xFE0F || c == 0x20E3 || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         (c >= 0xE0020 && c <= 0xE007F);
}

// "slightly smiling face" for U+1F642; a code point without a name reads as "U+XXXX".
std::u16string nameOf(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) {
    char buffer[128];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, buffer, sizeof buffer, &status);
    std::string name;
    // ICU reports length 0, not an error, for a code point without a name, so the length is
    // checked as well as the status.
    if (U_SUCCESS(status) && n > 0 && n < static_cast<int32_t>(sizeof buffer)) {
      name.assign(buffer, static_cast<std::size_t>(n));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else {
      std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
      name = buffer;
    }
    if (!out.empty()) out += ", ";
    out += name;
  }
  std::u16string wide;
  // Unicode names and the "U+" form are ASCII, so widening byte by byte is enough.
  for (char ch : out) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(ch)));
  return wide;
}

class CairoPainter final : public CandidatePainter {
 public:
  explicit CairoPainter(CandidateFonts fonts) : paths_(std::move(fonts)) {}
  ~CairoPainter() override {
    // The context goes first because it can still refer to the surface and to a font face set by
    // text(). The FreeType library goes last, after the faces made from it.
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
    candidate_.release();
    emoji_.release();
    for (auto& f : fallbacks_) f.release();
    if (library_) FT_Done_FreeType(library_);
  }

  HRESULT begin(LONG w, LONG h) override {
    if (w <= 0 || h <= 0) return E_INVALIDARG;
    // A frame of the same size reuses the surface and context; a new size replaces both.
    if (!surface_ || w != width_ || h != height_) {
      if (cr_) cairo_destroy(cr_);
      if (surface_) cairo_surface_destroy(surface_);
      cr_ = nullptr;
      surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      // cairo returns an error surface rather than null. Dropping it leaves surface_ and cr_ null,
      // so drawing calls return E_FAIL until a later begin() succeeds.
      if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface_);
        surface_ = nullptr;
        return E_OUTOFMEMORY;
      }
      width_ = w;
      height_ = h;
    }
    if (!cr_) cr_ = cairo_create(surface_);
    cairo_save(cr_);
    // Painting with the CLEAR operator resets the pixels to transparent; the default operator
    // would leave the previous frame visible. The restore brings the default back for the drawing
    // calls.
    cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr_);
    cairo_restore(cr_);
    return S_OK;
  }

  HRESULT roundRect(const RECT& r, double radius, std::uint32_t colour, bool filled, double stroke) override {
    if (!cr_) return E_FAIL;
    double x = r.left, y = r.top, w = r.right - r.left, h = r.bottom - r.top;
    // Keeps the arcs from overlapping: a box 100 wide and 30 high with radius 20 is drawn with
    // radius 15.
    radius = std::min({radius, w / 2, h / 2});
    // Starts the path without a line from an earlier point. cairo then joins the four arcs with
    // the straight sides, clockwise from the top right corner.
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, x + w - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr_, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
    cairo_arc(cr_, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr_, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr_);
    colourOf(colour);
    if (filled) {
      cairo_fill(cr_);
    } else {
      // The line is centred on the path, so half of its width falls outside the rectangle.
      cairo_set_line_width(cr_, stroke);
      cairo_stroke(cr_);
    }
    return S_OK;
  }

  HRESULT measure(const std::u16string& text, double size, bool emoji, LONG& width) override {
    width = 0;
    Font* font = nullptr;
    std::u16string shown;
    HRESULT hr = resolve(text, emoji, size, font, shown);
    if (hr < 0) return hr;
    // Rounded up so that a rectangle of this width holds the text uncut: 19.2 becomes 20.
    width = static_cast<LONG>(std::ceil(advance(*font, utf8Of(shown), size)));
    return S_OK;
  }

  std::u16string fit(const std::u16string& text, double size, LONG width, bool emoji) override {
    Font* font = nullptr;
    std::u16string shown;
    // Without a usable font nothing can be measured, so the text comes back uncut.
    if (resolve(text, emoji, size, font, shown) < 0) return text;
    return fitIn(*font, shown, size, width);
  }

  // Shortens from the end and shapes the whole string again at each step, since shaping can make a
  // width differ from the sum of its characters. With characters and ellipsis 20 wide and a limit
  // of 70, three characters need 80, so two remain. When nothing fits, the result is the ellipsis
  // alone.
  std::u16string fitIn(Font& font, const std::u16string& text, double size, LONG width) {
    Font* f = &font;
    if (advance(*f, utf8Of(text), size) <= width) return text;
    std::u16string cut = text;
    while (!cut.empty()) {
      cut.pop_back();
      // The unit just removed was the second half of a pair, so its first half goes too.
      if (!cut.empty() && cut.back() >= 0xD800 && cut.back() <= 0xDBFF) cut.pop_back();
      if (advance(*f, utf8Of(cut + u"…"), size) <= width) break;
    }
    return cut + u"…";
  }

  HRESULT text(const std::u16string& text, double size, const RECT& r, std::uint32_t colour, int align,
               bool emoji) override {
    if (!cr_) return E_FAIL;
    // `!(size > 0)` also rejects NaN. The length limit counts UTF-16 units, and these checks apply
    // to emoji only.
    if (emoji && (text.empty() || text.size() > 128 || !(size > 0) || !std::isfinite(size))) return E_INVALIDARG;
    Font* font = nullptr;
    std::u16string shown;
    HRESULT hr = resolve(text, emoji, size, font, shown);
    if (hr < 0) return hr;
    // The resolved string is cut, not the original, so an emoji spelt as its name is shortened
    // like other text.
    std::string bytes = utf8Of(fitIn(*font, shown, size, r.right - r.left));
    std::vector<cairo_glyph_t> glyphs;
    double total = shape(*font, bytes, size, glyphs);
    // With a rectangle from 20 to 100 and a total of 20, right alignment starts at 80 and centring
    // at 50.
    double x = align == 1 ? r.right - total : align == 2 ? (r.left + r.right - total) * 0.5 : r.left;
    // A bitmap face's metrics are its strike's: they are scaled as its bitmaps are, or the
    // baseline of a small emoji would land far below its cell.
    FT_Size_Metrics m = font->face->size->metrics;
    const double scale = scaleOf(*font, size);
    // FreeType metrics are in 1/64 pixel and the descender is negative below the baseline, hence
    // the sign change. Centring between 4 and 36 with ascent 15 and descent 4 puts the baseline at
    // 25.5.
    double ascent = m.ascender / 64.0 * scale, descent = -m.descender / 64.0 * scale;
    double y = (r.top + r.bottom - (ascent + descent)) * 0.5 + ascent;
    for (auto& g : glyphs) {
      g.x += x;
      g.y += y;
    }
    cairo_save(cr_);
    // Glyphs can reach past their advance, and a lone ellipsis can be wider than the rectangle;
    // the clip keeps both inside it.
    cairo_rectangle(cr_, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_clip(cr_);
    cairo_set_font_face(cr_, font->cairoFace);
    cairo_set_font_size(cr_, size);
    colourOf(colour);
    cairo_show_glyphs(cr_, glyphs.data(), static_cast<int>(glyphs.size()));
    cairo_restore(cr_);
    // cairo keeps the first error in the context, so one check covers the calls above.
    return cairo_status(cr_) == CAIRO_STATUS_SUCCESS ? S_OK : E_FAIL;
  }

  HRESULT finish() override {
    if (!surface_) return E_FAIL;
    // Completes pending drawing before the image memory is read directly.
    cairo_surface_flush(surface_);
    return S_OK;
  }

  const std::uint32_t* pixels() const override {
    // The rows of a 32-bit cairo image follow each other without padding, so width() is also the
    // row step. The pointer is valid until begin() replaces the surface or the painter is
    // destroyed.
    return surface_ ? reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface_)) : nullptr;
  }
  LONG width() const override { return width_; }
  LONG height() const override { return height_; }

 private:
  void colourOf(std::uint32_t c) {
    // Red is in the lowest byte: 0x0000FF gives (1, 0, 0). The top byte is ignored and the colour
    // is opaque.
    cairo_set_source_rgba(cr_, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0, 1.0);
  }

  // Loads a font's bytes and picks the face; the candidate font must hold "Noto Sans CJK SC".
  HRESULT load(Font& font, const std::string& path, bool emoji) {
    if (font.face) return S_OK;
    if (!library_ && FT_Init_FreeType(&library_) != 0) return E_FAIL;
    // For the emoji font this result is kAbsent, which lets resolve() go on to the fallbacks; the
    // candidate font has no substitute, so its failure is reported.
    if (path.empty() || !readAll(path, font.bytes)) return emoji ? kAbsent : E_RESOURCE_DATA_NOT_FOUND;
    FT_Face probe = nullptr;
    // Index -1 opens no particular face but reports how many the file holds, as a collection can
    // carry several families.
    if (FT_New_Memory_Face(library_, font.bytes.data(), static_cast<FT_Long>(font.bytes.size()), -1, &probe) != 0)
      return DWRITE_E_NOFONT;
    FT_Long faces = probe->num_faces;
    FT_Done_Face(probe);
    for (FT_Long i = 0; i < faces && !font.face; ++i) {
      FT_Face f = nullptr;
      if (FT_New_Memory_Face(library_, font.bytes.data(), static_cast<FT_Long>(font.bytes.size()), i, &f) != 0) continue;
      // The first match is kept and ends the loop; faces that do not match are closed at once.
      bool wanted = emoji ? FT_HAS_COLOR(f) : f->family_name && std::strcmp(f->family_name, "Noto Sans CJK SC") == 0;
      if (wanted) font.face = f;
      else FT_Done_Face(f);
    }
    if (!font.face) return DWRITE_E_NOFONT;
    font.color = emoji;
    font.cairoFace = cairo_ft_font_face_create_for_ft_face(font.face, emoji ? FT_LOAD_COLOR : FT_LOAD_DEFAULT);
    // HarfBuzz takes its own reference to the face, which release() drops through
    // hb_font_destroy().
    font.hbFont = hb_ft_font_create_referenced(font.face);
    return S_OK;
  }

  // Emoji draw from the colour font when it holds them and its glyphs come out; otherwise from
  // the first monochrome fallback face that holds every base character, and failing that as
  // their names in the candidate font, so a candidate is never a blank cell. Only a colour
  // font that is present but unreadable fails the draw.
  HRESULT resolve(const std::u16string& text, bool emoji, double size, Font*& out, std::u16string& shown) {
    shown = text;
    if (!emoji) return fontFor(false, out);
    std::vector<char32_t> cps = codePoints(text);
    HRESULT hr = fontFor(true, out);
    // Holding the characters is not enough: the shaped glyphs must load and show something. If
    // either test fails, the search goes on even though the font itself loaded.
    if (hr >= 0 && holds(*out, cps, false) && comesOut(*out, utf8Of(text), size)) return hr;
    if (hr < 0 && hr != kAbsent) return hr;
    std::vector<char32_t> base;
    for (char32_t c : cps)
      if (!shapesOnly(c)) base.push_back(c);
    // Text made up only of shaping characters keeps them, so there is still something to look up
    // or to name.
    if (base.empty()) base = cps;
    // Sized once, before pointers into it are handed out; paths_ does not change later, so the
    // elements stay in place.
    if (fallbacks_.size() < paths_.fallbacks.size()) fallbacks_.resize(paths_.fallbacks.size());
    for (std::size_t i = 0; i < paths_.fallbacks.size(); ++i) {
      Font& f = fallbacks_[i];
      // A fallback that fails to load is skipped, and tried again on the next call because its
      // face stays null.
      if (!f.face && loadAny(f, paths_.fallbacks[i]) < 0) continue;
      if (holds(f, base, true)) {
        out = &f;
        // The modifiers are left out of what is drawn: U+2764 U+FE0F is shown as U+2764.
        shown = utf16Of(base);
        return S_OK;
      }
    }
    hr = fontFor(false, out);
    if (hr < 0) return hr;
    shown = nameOf(base);
    return S_OK;
  }

  // Whether the face draws the text as glyphs that load and are not all empty: a strike whose
  // bitmaps cannot be decoded, or a sequence shaped to a missing glyph, would leave a blank.
  bool comesOut(Font& font, const std::string& text, double size) {
    std::vector<cairo_glyph_t> glyphs;
    shape(font, text, size, glyphs);
    bool ink = false;
    for (const cairo_glyph_t& g : glyphs) {
      // Glyph index 0 is the font's missing glyph. One such glyph, or one that does not load,
      // rejects the whole text, while an empty glyph is accepted as long as another has ink.
      if (g.index == 0 ||
          FT_Load_Glyph(font.face, static_cast<FT_UInt>(g.index), font.color ? FT_LOAD_COLOR : FT_LOAD_DEFAULT) != 0)
        return false;
      const FT_GlyphSlot slot = font.face->glyph;
      ink = ink || (slot->format == FT_GLYPH_FORMAT_BITMAP ? slot->bitmap.width > 0 && slot->bitmap.rows > 0
                                                           : slot->outline.n_points > 0);
    }
    return ink;
  }

  static bool holds(Font& font, const std::vector<char32_t>& cps, bool strict) {
    for (char32_t c : cps) {
      // The lenient mode ignores modifiers the font does not map by themselves; what they do to
      // the sequence is left to comesOut().
      if (!strict && shapesOnly(c)) continue;
      if (FT_Get_Char_Index(font.face, c) == 0) return false;
    }
    return !cps.empty();
  }

  // A monochrome fallback: the file's first face, drawn in the text colour.
  HRESULT loadAny(Font& font, const std::string& path) {
    if (!library_ && FT_Init_FreeType(&library_) != 0) return E_FAIL;
    if (path.empty() || !readAll(path, font.bytes)) return DWRITE_E_NOFONT;
    // Bitmap-only faces are refused here. release() clears the face, so a refused font is not
    // taken for a loaded one.
    if (FT_New_Memory_Face(library_, font.bytes.data(), static_cast<FT_Long>(font.bytes.size()), 0, &font.face) != 0 ||
        !FT_IS_SCALABLE(font.face)) {
      font.release();
      return DWRITE_E_NOFONT;
    }
    font.cairoFace = cairo_ft_font_face_create_for_ft_face(font.face, FT_LOAD_DEFAULT);
    font.hbFont = hb_ft_font_create_referenced(font.face);
    return S_OK;
  }

  HRESULT fontFor(bool emoji, Font*& out) {
    Font& f = emoji ? emoji_ : candidate_;
    HRESULT hr = load(f, emoji ? paths_.emoji : paths_.candidate, emoji);
    if (hr < 0) {
      // Clears whatever load() left behind, so the next request starts from the file again.
      f.release();
      return hr;
    }
    out = &f;
    return S_OK;
  }

  void setSize(Font& font, double size) {
    if (FT_IS_SCALABLE(font.face)) {
      // The size is given in 1/64 point, and at 72 dpi a point is a pixel: 16 becomes 1024.
      FT_Set_Char_Size(font.face, 0, static_cast<FT_F26Dot6>(size * 64), 72, 72);
    } else if (font.face->num_fixed_sizes > 0) {
      FT_Select_Size(font.face, 0);
    }
    // HarfBuzz keeps its own copy of the face's scale; without this call it would shape with the
    // previous size.
    hb_ft_font_changed(font.hbFont);
  }

  // Bitmap emoji come in one size, the strike `setSize` selects; what is measured from it is
  // scaled to the size asked for.
  static double scaleOf(const Font& font, double size) {
    if (FT_IS_SCALABLE(font.face) || font.face->num_fixed_sizes <= 0 || font.face->available_sizes[0].y_ppem <= 0)
      return 1.0;
    // y_ppem is in 1/64 pixel. With a strike of 109 pixels and size 16 the factor is about 0.147,
    // so an advance of 136 becomes about 19.96.
    return size / (font.face->available_sizes[0].y_ppem / 64.0);
  }

  // Fills `glyphs` with positions relative to a pen starting at 0 on the baseline and returns the
  // total advance. The face is left at the given size, which text() and comesOut() rely on.
  double shape(Font& font, const std::string& text, double size, std::vector<cairo_glyph_t>& glyphs) {
    setSize(font, size);
    const double scale = scaleOf(font, size);
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, -1);
    // Sets direction, script and language from the text, which hb_shape() needs.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font.hbFont, buffer, nullptr, 0);
    unsigned n = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &n);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
    double x = 0;
    glyphs.clear();
    for (unsigned i = 0; i < n; ++i) {
      // After shaping, `codepoint` holds a glyph index and not a character. The y offset changes
      // sign because HarfBuzz counts upwards and cairo downwards.
      glyphs.push_back({info[i].codepoint, x + pos[i].x_offset / 64.0 * scale, -pos[i].y_offset / 64.0 * scale});
      x += pos[i].x_advance / 64.0 * scale;
    }
    hb_buffer_destroy(buffer);
    return x;
  }

  double advance(Font& font, const std::string& text, double size) {
    std::vector<cairo_glyph_t> glyphs;
    return shape(font, text, size, glyphs);
  }

  // An emoji font that is not there at all; the draw falls back instead of failing.
  static constexpr HRESULT kAbsent = static_cast<HRESULT>(0x80070002u);

  CandidateFonts paths_;
  FT_Library library_ = nullptr;
  Font candidate_, emoji_;
  // Runs parallel to paths_.fallbacks: the same index is the same font, and the order is the order
  // of preference.
  std::vector<Font> fallbacks_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  LONG width_ = 0, height_ = 0;
};

}  // namespace

CandidateFonts SystemCandidateFonts() {
  CandidateFonts f{"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                   "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
                   {"/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf",
                    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                    "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"}};
  if (const char* c = std::getenv("TOVAMI_CANDIDATE_FONT")) f.candidate = c;
  if (const char* e = std::getenv("TOVAMI_EMOJI_FONT")) f.emoji = e;
  if (const char* m = std::getenv("TOVAMI_SYMBOL_FONTS")) {
    // The variable replaces the built-in list rather than adding to it.
    f.fallbacks.clear();
    std::string list = m;
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      // Empty parts are skipped: "a.ttf::b.ttf" gives two paths, and an empty value gives none.
      if (end > start) f.fallbacks.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  return f;
}

// Opens no font, so a bad path shows up as an error or a fallback when text is first measured or
// drawn.
std::unique_ptr<CandidatePainter> MakeCandidatePainter(const CandidateFonts& fonts) {
  return std::make_unique<CairoPainter>(fonts);
}

}  // namespace tovami::platform::tsf

// What the candidate window draws with: an offscreen 32-bit premultiplied bitmap, filled and
// outlined rounded rectangles, and one line of text in the candidate font (or the emoji font,
// a monochrome symbol font, or the emoji's name) that ends in an ellipsis when it does not fit. The fonts are read into memory from their
// files; the candidate font answers to the family "Source Han Sans SC".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/tsf/tsf_api.h"

namespace tovami::platform::tsf {

inline constexpr HRESULT DWRITE_E_NOFONT = static_cast<HRESULT>(0x88985002u);
inline constexpr HRESULT E_RESOURCE_DATA_NOT_FOUND = static_cast<HRESULT>(0x80070714u);

// Colours are 0x00BBGGRR; alignment 0 left, 1 right, 2 centre.
class CandidatePainter {
 public:
  virtual ~CandidatePainter() = default;
  virtual HRESULT begin(LONG width, LONG height) = 0;
  virtual HRESULT roundRect(const RECT& r, double radius, std::uint32_t fill, bool filled, double stroke) = 0;
  virtual HRESULT text(const std::u16string& text, double size, const RECT& r, std::uint32_t colour, int align,
                       bool emoji) = 0;
  virtual HRESULT measure(const std::u16string& text, double size, bool emoji, LONG& width) = 0;
  virtual HRESULT finish() = 0;
  // The last frame, top-down rows of premultiplied 0xAARRGGBB.
  virtual const std::uint32_t* pixels() const = 0;
  virtual LONG width() const = 0;
  virtual LONG height() const = 0;
  // The text as a rectangle of that width shows it: whole, or cut and ended with "…".
  virtual std::u16string fit(const std::u16string& text, double size, LONG width, bool emoji) = 0;
};

struct CandidateFonts {
  std::string candidate;  // a font file holding the family "Noto Sans CJK SC"
  std::string emoji;      // a colour emoji font file
  // Monochrome faces for emoji the colour font cannot draw (or when it is not installed).
  std::vector<std::string> fallbacks;
};

// The system's fonts; TOVAMI_CANDIDATE_FONT and TOVAMI_EMOJI_FONT name other files, and
// TOVAMI_SYMBOL_FONTS a colon-separated list of monochrome fallbacks.
CandidateFonts SystemCandidateFonts();
std::unique_ptr<CandidatePainter> MakeCandidatePainter(const CandidateFonts& fonts);

}  // namespace tovami::platform::tsf

// The small square next to the caret that shows the new input mode for one second after a
// switch. On this system client-area animations are off, so it shows the new symbol at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/tsf/tsf_painter.h"
#include "platform/tsf/user/tsf_user.h"
#include "textservice/service/keyboard_settings.h"

namespace tovami::textservice {

using namespace platform::tsf;

class ModeBadge {
 public:
  ModeBadge();
  ~ModeBadge();
  ModeBadge(const ModeBadge&) = delete;
  ModeBadge& operator=(const ModeBadge&) = delete;

  // Shows `text` (flipping from `old`) beside the caret's extent, owned by the view's window.
  bool show(HWND owner, const RECT& extent, const std::u16string& old, const std::u16string& text,
            const CandidatePalette& palette);
  void hide();
  bool visible() const;
  static LRESULT dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND window = nullptr;
  RECT placed{};
  std::u16string oldText, newText;
  std::unique_ptr<CandidatePainter> painter;

 private:
  void paint();
  LONG s(LONG x) const { return static_cast<LONG>((static_cast<long long>(x) * dpi_ + 48) / 96); }
  int dpi_ = 96;
  std::uint64_t start_ = 0;
  bool animating_ = false;
  CandidatePalette palette_{};
};

}  // namespace tovami::textservice

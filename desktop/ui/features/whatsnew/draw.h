// One frame of each scene as the stage and the mock elements it holds, bottom to top, with the
// pointer last: what the scenes' drawing hands the toolkit.
#pragma once

#include <optional>

#include "desktop/ui/features/whatsnew/mock.h"

namespace tovami::ui::whatsnew {

struct askFrame {
  screencast::StageBox stage;
  documentView doc;
  std::optional<barView> bar;
  std::optional<menuView> menu;
  std::optional<windowView> assistant;
  screencast::PointerParts pointer;
};

struct termFrame {
  screencast::StageBox stage;
  documentView doc;
  std::optional<barView> bar;
  std::optional<windowView> vocabulary;
  bool term = false;  // the new term's row in the vocabulary window
  screencast::PointerParts pointer;
};

struct draftFrame {
  screencast::StageBox stage;
  draftView draft;
  screencast::PointerParts pointer;
};

// With still set the stage is not zoomed.
askFrame drawAsk(const Tokens& tokens, Time t, bool still);
termFrame drawTerm(const Tokens& tokens, Time t, bool still);
draftFrame drawDraft(const Tokens& tokens, const copy::Catalog& catalog, Time t, bool still);

}  // namespace tovami::ui::whatsnew

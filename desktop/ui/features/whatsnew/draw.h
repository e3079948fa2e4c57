// One frame of each scene as the stage and the mock elements it holds, bottom to top, with the
// pointer last: what the scenes' drawing hands the toolkit.
#pragma once

#include <optional>

#include "desktop/ui/features/whatsnew/mock.h"

namespace tovami::ui::whatsnew {

struct AskFrame {
  screencast::StageBox stage;
  DocumentView doc;
  std::optional<BarView> bar;
  std::optional<MenuView> menu;
  std::optional<WindowView> assistant;
  screencast::PointerParts pointer;
};

struct TermFrame {
  screencast::StageBox stage;
  DocumentView doc;
  std::optional<BarView> bar;
  std::optional<WindowView> vocabulary;
  bool term = false;  // the new term's row in the vocabulary window
  screencast::PointerParts pointer;
};

struct DraftFrame {
  screencast::StageBox stage;
  DraftView draft;
  screencast::PointerParts pointer;
};

// With still set the stage is not zoomed.
AskFrame DrawAsk(const Tokens& tokens, Time t, bool still);
TermFrame DrawTerm(const Tokens& tokens, Time t, bool still);
DraftFrame DrawDraft(const Tokens& tokens, const copy::Catalog& catalog, Time t, bool still);

}  // namespace tovami::ui::whatsnew

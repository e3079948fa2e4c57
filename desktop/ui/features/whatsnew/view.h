// The what's-new dialog and its scenes drawn with the widget toolkit: the mock desktop's
// elements from the builders' values, the three scenes on their zoomed stage, and the modal
// dialog with its stage, texts, dots and buttons.
#pragma once

#include <string_view>

#include "desktop/ui/features/whatsnew/dialog.h"
#include "desktop/ui/features/whatsnew/draw.h"
#include "desktop/ui/shared/screencast/elements.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::whatsnew {

namespace tk = platform::ui;

// The mock elements, in stage coordinates.
void Document(tk::Frame& frame, const copy::Catalog& catalog, const Desk& d, float progress, const theme::Tokens& tokens);
void Bar(tk::Frame& frame, const copy::Catalog& catalog, std::string_view hot, const theme::Tokens& tokens);
void Menu(tk::Frame& frame, const copy::Catalog& catalog, int hover, const theme::Tokens& tokens);
void TitleBar(tk::Frame& frame, std::string_view icon, std::string_view title, const theme::Tokens& tokens);
void Assistant(tk::Frame& frame, const copy::Catalog& catalog, const theme::Tokens& tokens);
void Vocabulary(tk::Frame& frame, const copy::Catalog& catalog, bool term, const theme::Tokens& tokens);
void Draft(tk::Frame& frame, const copy::Catalog& catalog, const DraftState& s, const theme::Tokens& tokens);

// One scene's frame at loop time t on its 560 × 300 stage; still frames are not zoomed.
void DrawScene(tk::Frame& frame, SceneKind kind, const theme::Tokens& tokens, const copy::Catalog& catalog, Time t,
               bool still);

// The page dots: a row labelled "Step i of n", the current dot wide.
tk::Element Dots(tk::Frame& frame, const copy::Catalog& catalog, int index, int count, const theme::Tokens& tokens);

}  // namespace tovami::ui::whatsnew

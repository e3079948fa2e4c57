// The dictation showcase drawn with the widget toolkit.
#pragma once

#include <span>
#include <string_view>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/screencast/elements.h"
#include "desktop/ui/shared/theme/theme.h"
#include "desktop/ui/widgets/showcase/showcase.h"
#include "platform/ui/ui.h"

namespace tovami::ui::showcase {

namespace tk = platform::ui;

// Builds the illustration into the current parent. The legend is the hold key's key cap text;
// no levels: the breathing ones; radii as for `CornersOf`.
void Render(tk::Frame& frame, const copy::Catalog& catalog, int mode, std::string_view legend,
            std::span<const float> levels, const theme::Tokens& tokens, std::span<const float> radii,
            const screencast::WallClock& clock = {});

// The same with the sentence given.
void Render(tk::Frame& frame, const copy::Catalog& catalog, int mode, std::string_view legend,
            std::span<const float> levels, const theme::Tokens& tokens, std::span<const float> radii,
            std::string_view sentence, const screencast::WallClock& clock = {});

void DrawEditor(tk::Frame& frame, std::string_view sentence, bool inserted, const theme::Tokens& tokens);
void DrawPill(tk::Frame& frame, const copy::Catalog& catalog, const showcase::Frame& f, std::string_view legend,
          const theme::Tokens& tokens, std::string_view sentence);

}  // namespace tovami::ui::showcase

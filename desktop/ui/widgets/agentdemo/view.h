// The feedback-flow demo drawn with the widget toolkit.
#pragma once

#include <string_view>

#include "desktop/ui/shared/screencast/elements.h"
#include "desktop/ui/shared/theme/theme.h"
#include "desktop/ui/widgets/agentdemo/agentdemo.h"
#include "platform/ui/ui.h"

namespace tovami::ui::agentdemo {

namespace tk = platform::ui;

// This frame's demo into the space the caller gives it, the stage at its top-left corner.
void Render(tk::Frame& frame, const copy::Catalog& catalog, std::string_view prompt, const theme::Tokens& tokens,
            const screencast::WallClock& clock = {});
void Render(tk::Frame& frame, const copy::Catalog& catalog, std::string_view prompt, const theme::Tokens& tokens,
            const agentdemo::Frame& f);

void PromptCard(tk::Frame& frame, const copy::Catalog& catalog, std::string_view prompt, const theme::Tokens& tokens,
                const agentdemo::Frame& f);
void Agent(tk::Frame& frame, const copy::Catalog& catalog, std::string_view prompt, const theme::Tokens& tokens,
           const agentdemo::Frame& f);
void Opened(tk::Frame& frame, const copy::Catalog& catalog, const theme::Tokens& tokens, const Transition& transition);

}  // namespace tovami::ui::agentdemo

// The microphone blocks: which capture device, how much gain, and the gain as text. Device names
// come from the system and are shown as plain text, never as markup.
#pragma once

#include <string>
#include <vector>

#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::microphone {

struct Option {
  std::string ID;  // "" the system default
  std::string Text;
};
// The system default first, then every device by name.
std::vector<Option> Options(const runtime::State& state);
// The text shown as chosen: the first device with the preferred id, else the system default's.
std::string Chosen(const runtime::State& state);

// Where the label of stop `i` of `n` starts in a strip of left edge `x` and width `w`, for a
// label `label_w` wide, with `c` five spacing units of the theme.
float LabelX(int i, int n, float x, float w, float c, float label_w);

void Picker(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions);
void Gain(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
          const theme::Tokens& tokens);
void GainValue(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
               const theme::Tokens& tokens);

}  // namespace tovami::ui::microphone

/*
 * Draws the controls for picking a capture device and setting its gain, reading a runtime::State
 * and reporting edits through runtime::Actions. The state is const here, so Picker and Gain hand
 * the control a local copy of the current value and send an UpdatePreferences edit when that copy
 * comes back changed. Picker takes its rows from Options and its current text from Chosen, so both
 * must name the system default with the same copy text. Gain lays out the labels under its slider
 * with LabelX, while GainValue prints the stored gain separately.
 */
#include "desktop/ui/features/microphone/microphone.h"

#include <cmath>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/kit/select.h"
#include "desktop/ui/shared/runtime/runtime.h"

namespace tovami::ui::microphone {

namespace tk = platform::ui;
namespace keys = copy::keys;

// Device order is kept, because Picker resolves a name shared by several devices to the earliest
// row.
std::vector<Option> Options(const runtime::State& state) {
  std::vector<Option> options{{"", copy::For(state.Preferences.UILanguage).Text(keys::MicSystem)}};
  for (const runtime::Device& d : state.Devices) options.push_back({d.ID, d.Name});
  return options;
}

std::string Chosen(const runtime::State& state) {
  for (const runtime::Device& d : state.Devices) {
    if (d.ID == state.Preferences.Microphone) return d.Name;
  }
  return copy::For(state.Preferences.UILanguage).Text(keys::MicSystem);
}

// The outer centres sit c / 2 inside each edge. For n = 4, w = 200 and c = 20 the step is 180 / 3
// = 60, giving centres at x + 10, 70, 130 and 190. A single label takes step 0, which avoids
// dividing by zero.
float LabelX(int i, int n, float x, float w, float c, float label_w) {
  const float step = n > 1 ? (w - c) / static_cast<float>(n - 1) : 0;
  return x + c / 2 + static_cast<float>(i) * step - label_w / 2;
}

void Picker(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const std::vector<Option> options = Options(state);
  std::vector<std::string> texts;
  for (const Option& o : options) texts.push_back(o.Text);
  std::string chosen = Chosen(state);
  const std::string before = chosen;
  frame.Key("device");
  kit::Select<std::string>(frame, chosen, texts, [](const std::string& s) { return s; })
      .Width(240)
      .AccessibleName(catalog.Text(keys::MicDevice));
  if (chosen == before) return;
  for (const Option& o : options) {
    if (o.Text != chosen) continue;
    // The edit captures its own copy of the ID, so it does not depend on the local options list.
    const std::string id = o.ID;
    actions.UpdatePreferences([id](application::Preferences& p) { p.Microphone = id; });
    return;
  }
}

void Gain(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const std::vector<application::GainStop>& stops = runtime::GainStops();
  const int g = state.Preferences.MicrophoneGain;
  // Stays 0 when the stored gain matches no stop; it goes into the slider's description and
  // nothing else.
  int d = 0;
  for (const application::GainStop& s : stops) {
    if (s.DB == g) d = s.DistanceCM;
  }
  const int lo = stops.front().DB, hi = stops.back().DB, step = 3;
  const int count = (hi - lo) / step;
  // The toolkit's slider counts whole steps; a stored gain between stops sits on the nearest.
  const double at = std::round(static_cast<double>(g - lo) / step);
  // Clamping pins a gain outside the stops to an end. With stops from -6 to 12, count is 6 and a
  // gain of 2 gives 8 / 3 = 2.67, so index 3.
  int index = static_cast<int>(std::max(0.0, std::min(static_cast<double>(count), at)));
  const int before = index;
  const float unit = kit::Spacing(frame.Theme());
  std::vector<std::string> labels;
  for (const application::GainStop& s : stops) labels.push_back(catalog.Centimeters(s.DistanceCM));
  int emphasised = -1;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    if (stops[i].DB == g) emphasised = static_cast<int>(i);
  }
  frame.Column().Gap(2).Children([&] {
    frame.Key("gain");
    tk::Element slider = frame.StepSlider(index, 0, count, catalog.Text(keys::MicGain));
    // Assistive technology gets the stored gain itself, for example 2, even though the thumb rests
    // on the 3 dB step.
    slider.Value(g, lo, hi, step).AccessibleDescription(catalog.GainStop(g, d));
    const tk::Color muted = tokens.Muted, text = tokens.Text;
    const float c = 5 * unit;
    frame.Key("marks");
    frame.Box().Height(17.5f).Paint([labels, emphasised, muted, text, c](tk::Painter& p, tk::Size size) {
      const int n = static_cast<int>(labels.size());
      for (int i = 0; i < n; ++i) {
        const bool strong = i == emphasised;
        const tk::TextStyle style{"", 11.5f, strong ? 600 : 400, {}};
        const float w = p.MeasureText(labels[i], style).w;
        p.DrawText(labels[i], {LabelX(i, n, 0, size.w, c, w), 0}, style, strong ? text : muted);
      }
    });
  });
  // Comparing indices rather than decibels keeps a gain between stops as stored until the user
  // moves the slider. Index 4 from a low of -6 saves -6 + 4 * 3 = 6.
  if (index != before) {
    const int db = static_cast<int>(std::trunc(static_cast<double>(lo + index * step)));
    actions.UpdatePreferences([db](application::Preferences& p) { p.MicrophoneGain = db; });
  }
}

void GainValue(tk::Frame& frame, const runtime::State& state, runtime::Actions&, const theme::Tokens& tokens) {
  const std::string text = copy::For(state.Preferences.UILanguage).Decibels(state.Preferences.MicrophoneGain);
  frame.Text(text).FontSize(13).TextColor(tokens.Muted).SingleLine().ContentTransition(text);
}

}  // namespace tovami::ui::microphone

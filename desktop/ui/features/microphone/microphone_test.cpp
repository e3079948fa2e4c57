/*
 * Checks the microphone blocks by drawing them in a test Window, driving them with clicks and
 * keys, and reading the calls that RecordingActions collected. WithDevices supplies the device
 * list for the picker tests, while the gain test sets just the stored gain. The label arithmetic
 * is tested directly, without a window.
 */
#include "desktop/ui/features/microphone/microphone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::microphone {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::kUpdatePreferences;
using features::testing::RecordingActions;
using features::testing::Window;

// Two devices share the name "Headset" on purpose, so that tests can tell a choice made by name
// from one made by ID.
runtime::State WithDevices() {
  runtime::State s;
  // Names come from the system: markup characters must come out as they are.
  s.Devices = {{"usb-1", "<b>Desk</b> & Mic", false}, {"hda-2", "Headset", true}, {"hda-3", "Headset", false}};
  return s;
}

TEST(Microphone, ChosenDevice) {
  const std::string system = copy::For("en").Text(keys::MicSystem);
  struct Case {
    std::string preferred, shown;
  };
  // An empty preference and an ID that matches no device both fall back to the system default's
  // text. "hda-3" shows "Headset" through its own ID, although "hda-2" carries the same name.
  for (const Case& c : std::vector<Case>{{"", system}, {"gone", system}, {"usb-1", "<b>Desk</b> & Mic"},
                                         {"hda-3", "Headset"}}) {
    SCOPED_TRACE(c.preferred);
    runtime::State s = WithDevices();
    s.Preferences.Microphone = c.preferred;
    EXPECT_EQ(Chosen(s), c.shown);
    RecordingActions actions(s);
    // The lambda draws from s by reference, so s and actions must outlive the window.
    Window w(400, 300, [&](tk::Frame& f, const theme::Tokens&) { Picker(f, s, actions); });
    w.ui.Step();
    const tk::ElementInfo& device = w.ui.Get("device");
    EXPECT_EQ(device.name, "Input device");
    EXPECT_FLOAT_EQ(device.bounds.w, 240);
    EXPECT_NE(w.ui.Named(c.shown), nullptr);
    EXPECT_TRUE(actions.calls.empty());  // a device that is gone is left as stored
  }
  const std::vector<Option> options = Options(WithDevices());
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0].ID, "");
  EXPECT_EQ(options[0].Text, system);
  EXPECT_EQ(options[1].Text, "<b>Desk</b> & Mic");
}

// The select works on texts, so the ID has to be found again from the chosen name. That search
// stops at the first match, which is why picking the last row still saves "hda-2".
TEST(Microphone, PickingADeviceSavesTheFirstWithThatName) {
  runtime::State s = WithDevices();
  s.Preferences.Microphone = "usb-1";
  RecordingActions actions(s);
  Window w(400, 300, [&](tk::Frame& f, const theme::Tokens&) { Picker(f, s, actions); });
  w.ui.Step();
  w.ui.Click("device");
  // Down to the last "Headset", which shares its name with the first one.
  w.ui.SendKey(tk::Key::End);
  w.ui.SendKey(tk::Key::Enter);
  ASSERT_EQ(actions.calls, std::vector<std::string>{kUpdatePreferences});
  EXPECT_EQ(actions.edited.back().Microphone, "hda-2");

  w.ui.Click("device");
  // The first row is the system default, whose ID is empty, so choosing it clears the stored
  // device.
  w.ui.SendKey(tk::Key::Home);
  w.ui.SendKey(tk::Key::Enter);
  ASSERT_EQ(actions.calls.size(), 2u);
  EXPECT_EQ(actions.edited.back().Microphone, "");
}

TEST(Microphone, GainSliderAndValue) {
  const copy::Catalog en = copy::For("en");
  struct Case {
    int gain;
    int distance;
    std::string value;
  };
  // The gain of 2 lies between stops: no distance matches it, so the description is built with 0,
  // yet the slider's value and the printed text must still report 2.
  for (const Case& c : std::vector<Case>{{-6, 15, "-6 dB"}, {0, 30, "0 dB"}, {9, 85, "+9 dB"}, {2, 0, "+2 dB"}}) {
    SCOPED_TRACE(c.gain);
    runtime::State s;
    s.Preferences.MicrophoneGain = c.gain;
    RecordingActions actions(s);
    Window w(400, 120, [&](tk::Frame& f, const theme::Tokens& t) {
      Gain(f, s, actions, t);
      GainValue(f, s, actions, t);
    });
    w.ui.Step();
    const tk::ElementInfo& slider = w.ui.Get("gain");
    EXPECT_EQ(slider.role, tk::Role::Slider);
    EXPECT_EQ(slider.name, en.Text(keys::MicGain));
    EXPECT_EQ(slider.value, c.gain);
    EXPECT_EQ(slider.min, -6);
    EXPECT_EQ(slider.max, 12);
    EXPECT_EQ(slider.step, 3);
    EXPECT_EQ(slider.description, en.GainStop(c.gain, c.distance));
    EXPECT_FLOAT_EQ(w.ui.Get("marks").bounds.h, 17.5f);
    EXPECT_NE(w.ui.Named(en.Decibels(c.gain)), nullptr);
    EXPECT_EQ(en.Decibels(c.gain), c.value);

    w.ui.Focus("gain");
    w.ui.SendKey(tk::Key::Right);
    ASSERT_EQ(actions.calls, std::vector<std::string>{kUpdatePreferences});
    // A move has to land on a whole step even when it starts between stops. The gain of 2 rests on
    // index 3, which is 3 dB, so the next index up is 6 dB. None of the cases starts at the
    // maximum of 12, where Right would have nowhere to go.
    EXPECT_EQ(actions.edited.back().MicrophoneGain % 3, 0);
    EXPECT_GT(actions.edited.back().MicrophoneGain, c.gain);
  }
}

TEST(Microphone, LabelStripPlacesStopsEvenlyInsideHalfAMargin) {
  // Seven stops over 320 points with c = 20: centres from 10 to 310, 50 apart.
  for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(LabelX(i, 7, 0, 320, 20, 30), 10 + 50 * i - 15) << i;
  // A left edge of 8 shifts every centre, and a label of width 0 starts exactly at its centre: 8 +
  // 10 + 3 * 50 = 168.
  EXPECT_FLOAT_EQ(LabelX(3, 7, 8, 320, 20, 0), 8 + 10 + 150);
  // With one label the step is 0, so the centre is c / 2 = 10 and a label 10 wide starts at 5.
  EXPECT_FLOAT_EQ(LabelX(0, 1, 0, 320, 20, 10), 5);
}

}  // namespace
}  // namespace tovami::ui::microphone

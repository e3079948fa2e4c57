// The settings window's page: a sidebar of sections, a header with the section's title and a
// scrolling body that places the settings blocks. View state only; `State` is never written.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/features/cloud/cloud.h"
#include "desktop/ui/features/diagnostics/diagnostics.h"
#include "desktop/ui/features/holdkey/picker.h"
#include "desktop/ui/features/keyboard/setup.h"
#include "desktop/ui/features/vocabulary/editor.h"
#include "desktop/ui/features/whatsnew/dialog.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "desktop/ui/widgets/usage/overview.h"
#include "platform/ui/ui.h"

namespace tovami::ui::settings {

namespace tk = platform::ui;
using runtime::Actions;
using runtime::State;
using theme::Tokens;

using Rule = std::function<bool(const State&, Actions&)>;

struct Entry {
  std::string_view key;
  std::string_view icon;   // empty: none
  std::string_view title;  // catalogue key
  Rule shown;              // empty: always
  Rule attention;          // empty: never
  bool footer = false;
};

// The ten sections in sidebar order.
const std::vector<Entry>& Sections();
// The entry of `key`, or none.
const Entry* EntryOf(std::string_view key);
// Whether `key` names a section that the state shows.
bool Visible(std::string_view key, const State& state, Actions& actions);
// Whether the section's entry asks for attention.
bool Attention(std::string_view key, const State& state, Actions& actions);
// The text of the section's title key; an unknown section gives the empty text.
std::string Title(std::string_view key, const copy::Catalog& catalog);

// Sub-page of the model section: empty, "recognition" or "cloud".
using modelPage = std::string;
// Sub-page of the About section: empty or "contributors".
using aboutPage = std::string;

struct Page {
  diagnostics::DeveloperEntry developer;
  holdkey::PickerState clipboardPicker;
  holdkey::PickerState holdPicker;
  holdkey::PickerState secondPicker;
  holdkey::PickerState translatePicker;
  std::string Section = "overview";
  bool monitoring = false;
  vocabulary::Draft draft;
  modelPage model;
  cloud::Nav cloud;
  aboutPage about;
  keyboard::State keyboard;
  int focus = 0;
  usage::State usage;
  std::string shown;
  whatsnew::Dialog whatsNew;
  // Each section's own scroll offset, and the section or sub-page the scroll area last showed;
  // a sub-page starts at its top.
  std::map<std::string, float> offsets;
  std::string scrolled;

  // One frame of the window.
  void Render(tk::Frame& frame, const State& state, Actions& actions);
  // The window's close hook.
  void Close(const State& state, Actions& actions);
  // Starts or stops the level monitor to match the section.
  void SyncMonitor(const State& state, Actions& actions);
  void CurrentSection(tk::Frame& frame, const State& state, Actions& actions, Tokens tokens);
  void Nav(tk::Frame& frame, const State& state, Actions& actions, Tokens tokens);
  void ModelSection(tk::Frame& frame, const State& state, Actions& actions, Tokens tokens);
  std::string SubTitle(const State& state, Actions& actions) const;
  std::string ModelTitle(const State& state, Actions& actions) const;
  bool SubPage() const;
  void Back();
  void ModelBack();

  // The wall clock of the about showcase; empty: the system clock (tests pass one).
  screencast::WallClock showcaseClock;

 private:
  // Steps 2 to 8 of a frame: requests, validation, monitor, account check, clean-up.
  void TakeOver(const State& state, Actions& actions);
  void About(tk::Frame& frame, const State& state, Actions& actions, Tokens tokens);
};

// The privacy card: four promises.
void Privacy(tk::Frame& frame, const copy::Catalog& catalog, Tokens tokens);
// The links card; true when the contributors row was clicked in this frame.
bool AboutLinks(tk::Frame& frame, const State& state, Actions& actions, Tokens tokens);

// Addresses of the About links; placeholders until the deployment profile sets them.
struct LinkSettings {
  std::string organisation, organisationName, repository, repositoryPath, newIssue, licence, x, xHandle,
      discord, feishu;
};
const LinkSettings& Links();

}  // namespace tovami::ui::settings

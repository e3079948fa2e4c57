/*
 * Draws the clipboard settings card and the confirmation for recording files. Both are rebuilt
 * from the state on each frame and change nothing themselves: a difference between a control's
 * local value and the stored one, or a click, becomes a call on the actions. Settings draws the
 * history switch, folds the details under it, among them AccessSettings, and puts the error notice
 * below the card. Access draws the confirmation and returns the height it needs.
 */
#include "desktop/ui/features/clipboard/card.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "desktop/ui/features/clipboard/history.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/select.h"

namespace tovami::ui::clipboard {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {

// With position 0, rfind tries the start alone and does not search the rest of the string.
bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// The stored count has to be among the options for the select to show it. 300 gives 100, 200, 300,
// 500, 1000; a count already listed returns the list untouched.
std::vector<int> RetentionOptions(int current, const std::vector<int>& list) {
  if (std::find(list.begin(), list.end(), current) != list.end()) return list;
  std::vector<int> out = list;
  out.push_back(current);
  std::sort(out.begin(), out.end());
  return out;
}

void AccessSettings(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  kit::Divider(frame, tokens);
  const std::string label = c.Text(keys::ClipboardFilesEnabled);
  kit::TipRow(frame, label, c.Text(keys::ClipboardFilesHint), tokens, [&] {
    const bool saved = state.Preferences.Clipboard.FilesEnabled;
    // The switch writes a click into this copy, and comparing it with `saved` tells whether there
    // is something to send. Checked(saved) keeps the drawn state on the stored value.
    bool on = saved;
    frame.Key("files-enabled");
    frame.Switch(on, "").AccessibleName(label).Checked(saved);
    // On only asks: the shell opens the confirmation and the switch stays off until confirmed.
    if (on != saved) actions.SetClipboardFilesEnabled(on);
  });
}

void Settings(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions,
              const std::function<void()>& shortcut, kit::Tokens tokens) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const auto& prefs = state.Preferences.Clipboard;
  kit::Card(frame, tokens).Children([&] {
    const std::string label = c.Text(keys::ClipboardEnabled);
    kit::TipRow(frame, label, c.Text(keys::ClipboardPrivacy), tokens, [&] {
      bool on = prefs.Enabled;
      frame.Key("enabled");
      frame.Switch(on, "").AccessibleName(label).Checked(prefs.Enabled);
      if (on != prefs.Enabled) {
        // `on` is captured by value, so the edit keeps no reference to a local of this frame.
        actions.UpdatePreferences([on](application::Preferences& p) { p.Clipboard.Enabled = on; });
      }
    });
    frame.Key("clipboard-details");
    kit::Disclosure(frame, prefs.Enabled, [&] {
      kit::Divider(frame, tokens);
      // An empty std::function throws when called, so callers may leave the shortcut row out.
      if (shortcut) shortcut();
      kit::Divider(frame, tokens);
      const std::string count_label = c.Text(keys::ClipboardCount);
      kit::TipRow(frame, count_label, c.Text(keys::ClipboardLimitsHint), tokens, [&] {
        const bool busy = state.Clipboard.Busy;
        int count = prefs.Limits.Count;
        frame.Key("count");
        kit::Element select = kit::Select<int>(frame, count, RetentionOptions(prefs.Limits.Count, kRetentionChoices),
                                               [&](const int& n) { return c.ClipboardEntries(n); });
        select.AccessibleName(count_label).Disabled(busy);
        if (busy) select.Opacity(kit::kDisabledOpacity);
        // A choice made while the clipboard is busy is dropped, not kept for later.
        if (count != prefs.Limits.Count && !busy) {
          // Starts from the stored limits, so changing the count leaves the other limits as they
          // were.
          domain::ClipLimits limits = prefs.Limits;
          limits.Count = count;
          actions.SetClipboardLimits(limits);
        }
      });
      AccessSettings(frame, state, actions, tokens);
    });
  });
  Status(frame, state, actions, tokens);
}

int Access(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens) {
  if (!state.Clipboard.FileConfirmation) return 0;
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  frame.Root().Background(tk::kTransparent);
  bool dismiss = false, escape = false;
  kit::Element col = frame.Column().AlignSelf(tk::Align::Stretch).Shrink(0).Padding(20).Gap(12).Radius(14);
  col.Background(tokens.Card).Focusable().AccessibleRole(tk::Role::Dialog).AccessibleName(c.Text(keys::ClipboardFilesTitle));
  // Keys go to the focused element, so they are taken from the column and from each button; Escape
  // then works wherever the focus is. The flag only ever turns on, so a later element cannot clear
  // it.
  auto keys_of = [&](const kit::Element& e) {
    for (tk::Key k : frame.TakeKeys(e)) escape = escape || k == tk::Key::Escape;
  };
  keys_of(col);
  col.Children([&] {
    frame.Row().Gap(12).AlignItems(tk::Align::Center).Children([&] {
      frame.Text(c.Text(keys::ClipboardFilesTitle)).FontSize(15).FontWeight(600).Grow(1).Shrink(1);
      frame.Key("dismiss-access");
      kit::Element close = kit::IconButton(frame, "x", c.Text(keys::ClipboardCancel), tokens);
      keys_of(close);
      // Clicked() stands first so that it is asked even when `dismiss` is already set.
      dismiss = close.Clicked() || dismiss;
    });
    frame.Text(c.Text(keys::ClipboardFilesExplanation)).FontSize(13).TextColor(tokens.Muted);
    // Stays empty on other platforms, such as "linux-amd64", and then no permissions line is
    // drawn.
    std::string_view permissions;
    if (StartsWith(state.Platform, "windows-")) permissions = keys::ClipboardFilesPermissionsWindows;
    if (StartsWith(state.Platform, "darwin-")) permissions = keys::ClipboardFilesPermissionsMac;
    if (!permissions.empty()) frame.Text(c.Text(permissions)).FontSize(13).TextColor(tokens.Muted);
    // Other clipboard errors are left out here; Status shows them.
    if (state.Clipboard.Error == keys::ClipboardPreferencesSaveFailed) {
      kit::Notice(frame, c.Text(keys::ClipboardPreferencesSaveFailed), tokens.Danger, tokens, {});
    }
    frame.Row().Gap(8).JustifyContent(tk::Justify::End).Children([&] {
      frame.Key("cancel-access");
      kit::Element cancel = kit::Button(frame, kit::KindFlat, c.Text(keys::ClipboardCancel), true, tokens);
      keys_of(cancel);
      dismiss = cancel.Clicked() || dismiss;
      frame.Key("confirm-access");
      kit::Element confirm = kit::Button(frame, kit::KindPrimary, c.Text(keys::ClipboardFilesConfirm), true, tokens);
      keys_of(confirm);
      if (confirm.Clicked()) actions.ConfirmClipboardFiles();
    });
  });
  // Keys reach the confirmation while nothing inside it holds the focus.
  auto& surface = frame.Surface();
  // A focus of 0 means none, and an id that Find does not know belongs to an element that is gone.
  if (surface.Focused() == 0 || surface.Find(surface.Focused()) == nullptr) surface.Focus(col.Id());
  // Returning here sends the dismissal once, even if a button was clicked in the same frame.
  if (escape) {
    actions.DismissClipboardAccess();
    return 0;
  }
  if (dismiss) actions.DismissClipboardAccess();
  const float h = col.Bounds().h;
  // Before the first layout the height is 0, so another frame is requested to get the real one.
  if (h <= 0) frame.RequestFrame();
  // Rounded up, so that a fraction of a pixel is not cut off the content.
  return static_cast<int>(std::ceil(h));
}

}  // namespace tovami::ui::clipboard

/*
 * Draws the settings and onboarding controls for polishing: each block reads the current state,
 * lets a control change a local copy of the saved value, and sends a difference as an action
 * without touching the state itself. Availability of the local model, together with the saved
 * on/off value and engine, decides what is offered. Download, progress and failure content comes
 * from one function that picks a body by local status; the onboarding choice and the settings row
 * share it but place their buttons differently. One thing outlives a frame: a store of local
 * statuses that lets a closing section keep its last content.
 */
#include "desktop/ui/features/polish/polish.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/select.h"

namespace tovami::ui::polish {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using copy::Catalog;

Catalog Texts(const State& state) { return copy::For(state.Preferences.UILanguage); }

// Tells the engine apart from the on/off value: it can be true while polishing is off, because
// turning off keeps the engine. Any value other than "cloud" is treated as local.
bool Cloud(const State& s) { return s.Preferences.PolishEngine == "cloud"; }
bool Unsupported(const State& s) { return !LocalAvailable(s); }
// Why the local model cannot be had: no verified source, or no runtime for this device.
std::string_view UnsupportedKey(const State& s) {
  // "unsupported" wins over a missing source: without a runtime, a verified file would not help.
  // The answer has meaning only where `Unsupported` is true, since it returns a key in any case.
  return s.Polish.Unpinned && s.Polish.State != "unsupported" ? keys::ModelNoSource : keys::PolishUnsupported;
}
bool Busy(const State& s) { return s.Polish.State == "provisioning" || s.Polish.State == "loading"; }
bool Failed(const State& s) { return s.Polish.State == "failed"; }
bool Ready(const State& s) { return s.Polish.State == "ready"; }

// Changes the on/off value alone, so the chosen engine is still there when polishing is turned on
// again.
void SetPolish(Actions& actions, bool on) {
  actions.UpdatePreferences([on](application::Preferences& p) { p.Polish = on; });
}

// A switch bound to a saved value; a change is sent, the saved value stays on screen until the
// shell applies it.
tk::Element SavedSwitch(Frame& frame, std::string key, bool saved, const std::string& label,
                        const std::function<void(bool)>& changed) {
  // `Switch` flips this copy in place when the user toggles it, which is how the change is noticed
  // below. `Checked(saved)` then puts the saved value back on screen.
  bool on = saved;
  frame.Key(std::move(key));
  tk::Element sw = frame.Switch(on, "");
  sw.AccessibleName(label).Checked(saved);
  if (on != saved) changed(on);
  return sw;
}

tk::Element Muted(Frame& frame, std::string_view text, Tokens tokens) {
  return frame.Text(text).FontSize(11.5f).TextColor(tokens.Muted);
}

// The remembered local status of each "local-status" element, by surface and element id; an
// entry goes with its element.
struct Remembered {
  // The surface is part of the key so that equal ids on two surfaces do not share a status. A map
  // also keeps references to its entries valid while others are added, which matters because
  // `LocalStatus` holds one while it draws.
  std::map<std::pair<const tk::Surface*, std::uint64_t>, runtime::Polish> entries;

  runtime::Polish& Get(Frame& frame, std::uint64_t id, const runtime::Polish& initial) {
    const tk::Surface* surface = &frame.Surface();
    // Entries of removed elements go before the lookup, so an element does not pick up what a
    // removed one with its id had stored.
    for (std::uint64_t gone : frame.Surface().Removed()) entries.erase({surface, gone});
    // `initial` is used only when there is no entry yet; a later call gets the stored status back
    // unchanged.
    return entries.try_emplace({surface, id}, initial).first->second;
  }
};

Remembered& RememberedPolish() {
  static Remembered r;  // UI thread only
  return r;
}

// Cancelling has no action of its own: it turns polishing off and leaves stopping the download to
// whoever applies the preference. The button is returned so that `Choice` can add a margin.
tk::Element CancelDownload(Frame& frame, Actions& actions, int kind, Tokens tokens, const Catalog& c) {
  frame.Key("cancel-download");
  tk::Element b = kit::Button(frame, kind, c.Text(keys::PolishCancelDownload), true, tokens);
  if (b.Clicked()) SetPolish(actions, false);
  return b;
}

void ProgressBlock(Frame& frame, const runtime::Polish& p, Actions& actions, bool inline_, Tokens tokens,
                   const Catalog& c) {
  const bool provisioning = p.State == "provisioning";
  const bool downloading = provisioning && p.Phase == "downloading";
  std::string label;
  if (p.State == "loading") {
    label = c.Text(keys::PolishLoading);
  } else {
    // While provisioning, any phase but "verifying" reads as downloading, an empty one included.
    label = c.Text(p.Phase == "verifying" ? keys::ModelVerifying : keys::ModelDownloading);
  }
  // A negative fraction gives a bar with no value, for work whose extent is unknown: loading,
  // verifying, or a download with no total yet.
  float fraction = -1;
  // The test on `Total` also guards the division. With 50 of 100 bytes the bar gets 0.5; if `Done`
  // runs past `Total`, it stays at 1. Dividing as double keeps large byte counts exact enough
  // before narrowing.
  if (p.Total > 0 && p.Phase == "downloading") {
    fraction = std::min(1.0f, static_cast<float>(static_cast<double>(p.Done) / static_cast<double>(p.Total)));
  }
  frame.Key("bar");
  frame.Progress(fraction).AccessibleName(label);
  frame.Row().AlignItems(tk::Align::Center).Children([&] {
    Muted(frame, label, tokens).ContentTransition(label);
    // The growing empty box pushes the byte count to the far end of the row.
    frame.Box().Grow(1);
    if (downloading) Muted(frame, c.Progress(p.Done, p.Total), tokens).Features({"tnum"});
  });
  // Only the inline form brings its own cancel button; in the onboarding choice the button sits in
  // the option's row, and a second one would appear here.
  if (provisioning && inline_) CancelDownload(frame, actions, kit::KindFlat, tokens, c);
}

// What to show for the local model's status `p`; nothing when it returns an empty function.
kit::Content StatusBody(Frame& frame, const State& state, const runtime::Polish& p, Actions& actions, bool inline_,
                        Tokens tokens) {
  // The order of these checks matters. Failure comes first, so a failed model with no verified
  // source still tells what went wrong. The returned functions hold `state` and `p` by reference
  // and so must run while both are alive; `Status` hands them on within the same call.
  if (p.State == "failed") {
    return [&frame, &state, &p, &actions, tokens] {
      const Catalog c = Texts(state);
      std::string_view key = keys::FailModelTitle;
      // The same code has two meanings: without a source to verify against, the file was refused;
      // with one, its checksum did not match. Codes not named here keep the general title.
      if (p.Failure.Text() == "ARTIFACT_UNVERIFIED") {
        key = p.Unpinned ? keys::ModelFailUnpinned : keys::ModelFailChecksum;
      }
      if (p.Failure.Text() == "PROVISIONING_FAILED") key = keys::ModelFailNetwork;
      frame.Key("failed");
      // A file this build cannot verify fails the same way on every try: the notice says what to
      // do instead, and offers no retry.
      const bool retryable = key != keys::ModelFailUnpinned;
      kit::Notice(frame, c.Text(key), tokens.Danger, tokens, !retryable ? kit::Content{} : kit::Content{[&] {
        frame.Key("retry");
        if (kit::Button(frame, kit::KindPlain, c.Text(keys::Retry), true, tokens).Clicked()) actions.RetryPolish();
      }});
    };
  }
  // A failure says what happened above; otherwise a model that cannot be had says why, and
  // nothing offers it.
  if (Unsupported(state)) {
    return [&frame, &state, tokens] { Muted(frame, Texts(state).Text(UnsupportedKey(state)), tokens); };
  }
  if (p.State == "provisioning" || p.State == "loading") {
    return [&frame, &state, &p, &actions, inline_, tokens] {
      ProgressBlock(frame, p, actions, inline_, tokens, Texts(state));
    };
  }
  // Past this point the model is neither installed nor on its way, so what is left is to offer the
  // download or state its size.
  if (p.State == "ready" || p.Installed) return {};
  // The download is offered only while polishing is on; with it off, the inline row shows just the
  // size.
  if (state.Preferences.Polish) {
    return [&frame, &state, &p, &actions, inline_, tokens] {
      const Catalog c = Texts(state);
      frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
        if (inline_) Muted(frame, c.DownloadSize(p.SizeBytes), tokens).Grow(1);
        frame.Key("download");
        if (kit::Button(frame, kit::KindPlain, c.Text(keys::PolishDownload), true, tokens).Clicked()) {
          actions.DownloadPolish();
        }
      });
    };
  }
  if (!inline_) return {};
  return [&frame, &state, &p, tokens] { Muted(frame, Texts(state).DownloadSize(p.SizeBytes), tokens); };
}

void Status(Frame& frame, const State& state, const runtime::Polish& polish, Actions& actions, bool inline_,
            Tokens tokens) {
  kit::Content body = StatusBody(frame, state, polish, actions, inline_, tokens);
  // Leaving before the column is made avoids a strip of bare padding when there is nothing to
  // show.
  if (!body) return;
  frame.Column().Padding({0, 16, 12, 16}).Gap(8).Children(body);
}

void LocalStatus(Frame& frame, const State& state, Actions& actions, bool open, Tokens tokens) {
  frame.Key("local-status");
  // The column is made whether the section is open or not, so its id, and with it the remembered
  // status, lasts from frame to frame.
  tk::Element column = frame.Column();
  runtime::Polish& shown = RememberedPolish().Get(frame, column.Id(), state.Polish);
  // Updated only while open. When a download at 50 of 100 is cancelled, the state may already say
  // "off", but the copy still says "provisioning", so the bar stays until the section has closed.
  if (open) shown = state.Polish;
  // The remembered status while the disclosure closes; the rest is read from the state itself.
  column.Children([&] {
    kit::Disclosure(frame, open, [&] {
      frame.Column().Padding({8, 0, 0, 0}).Children([&] { Status(frame, state, shown, actions, false, tokens); });
    });
  });
}

// `value` serves both as the saved engine name and as the end of the element keys. `title` is
// still a copy key, while `detail` is finished text.
struct Option {
  std::string value;
  std::string_view title;
  std::string detail;
  bool disabled;
};

}  // namespace

bool LocalAvailable(const State& state) {
  // An installed file makes up for a missing source, but not for a missing runtime: "off" with
  // `Unpinned` and `Installed` gives true, "unsupported" with `Installed` gives false.
  return state.Polish.State != "unsupported" && (!state.Polish.Unpinned || state.Polish.Installed);
}

bool Available(const State& state) {
  return state.Preferences.Polish && (Cloud(state) || !Unsupported(state));
}

// A saved local choice that cannot be had is reported as "off" although the preference stays on,
// so it takes effect again once the model becomes available.
std::string ChoiceOf(const State& state) {
  if (state.Preferences.Polish && Cloud(state)) return "cloud";
  if (state.Preferences.Polish && !Unsupported(state)) return "local";
  return "off";
}

void Choice(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const Catalog c = Texts(state);
  const std::string choice = ChoiceOf(state);
  const bool unsupported = Unsupported(state);
  // The local option's detail is the reason it cannot be had, its description once installed, or
  // otherwise the size still to be downloaded.
  std::string local_detail;
  if (unsupported) {
    local_detail = c.Text(UnsupportedKey(state));
  } else if (state.Polish.Installed) {
    local_detail = c.Text(keys::PolishDetail);
  } else {
    local_detail = c.DownloadSize(state.Polish.SizeBytes);
  }
  const std::vector<Option> options = {
      {"off", keys::PolishOff, c.Text(keys::PolishOffDetail), false},
      {"local", keys::PolishEngineLocal, local_detail, unsupported},
      {"cloud", keys::PolishEngineCloud, c.Text(keys::PolishCloudOption), false},
  };
  kit::Card(frame, tokens).Children([&] {
    frame.Column()
        .Gap(0)
        .AccessibleRole(tk::Role::RadioGroup)
        .AccessibleName(c.Text(keys::PolishLabel))
        .Children([&] {
          for (std::size_t i = 0; i < options.size(); ++i) {
            const Option& o = options[i];
            const bool chosen = choice == o.value;
            const bool chosen_local = chosen && o.value == "local";
            const std::string title = c.Text(o.title);
            if (i > 0) kit::Divider(frame, tokens);
            frame.Key("option-" + o.value);
            tk::Element row = frame.Row().AlignItems(tk::Align::Center);
            // The tint goes on the whole row because a download or cancel button may stand beside
            // the radio button. The hover colour below skips this option so as not to cover it.
            if (chosen_local) row.Background(tokens.AccentSoft);
            row.Children([&] {
              frame.Key("polish-" + o.value);
              tk::Element radio = frame.Button();
              radio.AccessibleRole(tk::Role::RadioButton)
                  .Checked(chosen)
                  .Grow(1)
                  .Gap(12)
                  .Padding({12, 16})
                  .AlignItems(tk::Align::Center)
                  .AccessibleName(title)
                  .Disabled(o.disabled);
              if (radio.Hovered() && !o.disabled && !chosen_local) {
                tk::Color soft = tokens.AccentSoft;
                // Halves the alpha of the accent for hovering: 40 becomes 40 / 255 * 0.5 * 255 =
                // 20. The colour is then laid over the card's own.
                soft.a = static_cast<std::uint8_t>(std::lround(std::clamp(soft.a / 255.0 * 0.5, 0.0, 1.0) * 255));
                radio.Background(kit::Over(soft, tokens.Card));
              }
              radio.Children([&] {
                frame.Column().Grow(1).Shrink(1).Gap(2).Children([&] {
                  tk::Element t = frame.Text(title).FontSize(13).FontWeight(500);
                  if (o.disabled) t.TextColor(tokens.Muted);
                  Muted(frame, o.detail, tokens);
                });
                // For the local option being chosen is not enough: the mark waits until the model
                // is ready. The other two have nothing to wait for.
                if (chosen && !(o.value == "local" && !Ready(state))) {
                  tk::Element mark = frame.Icon(icons::Get("check"), 16).TextColor(tokens.AccentInk);
                  if (o.value == "local") mark.AccessibleRole(tk::Role::Image).AccessibleName(c.Text(keys::PolishReady));
                }
              });
              if (radio.Clicked() && !o.disabled && !chosen) {
                // The update gets its own copy of the value, since `o` refers into a list that
                // ends with this call.
                const std::string value = o.value;
                actions.UpdatePreferences([value](application::Preferences& p) {
                  p.Polish = value != "off";
                  // "off" is not an engine, so choosing it leaves the saved engine alone.
                  if (value != "off") p.PolishEngine = value;
                });
              }
              // A failed model gets no download button here, because the failure notice below
              // carries the retry. A busy, ready or installed one has nothing to fetch.
              if (o.value == "local" && chosen && !unsupported && !state.Polish.Installed && !Busy(state) &&
                  !Failed(state) && !Ready(state)) {
                frame.Key("download");
                tk::Element b = kit::Button(frame, kit::KindPrimary, c.Text(keys::PolishDownload), true, tokens);
                b.Margin({0, 16, 0, 0});
                if (b.Clicked()) actions.DownloadPolish();
              }
              if (o.value == "local" && chosen && state.Polish.State == "provisioning") {
                CancelDownload(frame, actions, kit::KindPrimary, tokens, c).Margin({0, 16, 0, 0});
              }
            });
            if (o.value == "local") {
              // Called in every frame, closed or not, so that the section can animate shut.
              // Testing the choice as well closes it as soon as a cancel turns polishing off, even
              // if the status still says "provisioning".
              LocalStatus(frame, state, actions, choice == "local" && (Busy(state) || Failed(state)), tokens);
            }
          }
        });
  });
}

void Row(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const Catalog c = Texts(state);
  const bool cloud = Cloud(state);
  // With polishing saved as on but a local model that cannot be had, the switch shows off and is
  // disabled; with the cloud engine the local status plays no part.
  const bool value = state.Preferences.Polish && (cloud || !Unsupported(state));
  const std::string label = c.Text(keys::PolishLabel);
  kit::TipRow(frame, label, c.Text(cloud ? keys::PolishCloudDetail : keys::PolishDetail), tokens, [&] {
    SavedSwitch(frame, "polish", value, label, [&](bool on) { SetPolish(actions, on); })
        .Disabled(!cloud && Unsupported(state));
  });
  // Passes the live status, not a remembered copy, since nothing here closes gradually. The inline
  // form adds the size and the cancel button.
  if (!cloud) Status(frame, state, state.Polish, actions, true, tokens);
}

void Engine(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const Catalog c = Texts(state);
  kit::Divider(frame, tokens);
  const std::string label = c.Text(keys::PolishEngineLabel);
  kit::TipRow(frame, label, "", tokens, [&] {
    // Segment 0 is local and 1 is cloud, in the order of the labels below. `Segments` changes
    // `index` in place, and a difference from `saved` is the user's pick.
    const int saved = Cloud(state) ? 1 : 0;
    int index = saved;
    frame.Key("polish-engine");
    frame.Segments(index, {c.Text(keys::PolishEngineLocal), c.Text(keys::PolishEngineCloud)}).AccessibleName(label);
    if (index != saved) {
      const std::string engine = index == 1 ? "cloud" : "local";
      actions.UpdatePreferences([engine](application::Preferences& p) { p.PolishEngine = engine; });
    }
  });
}

void Punctuation(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const Catalog c = Texts(state);
  std::vector<std::pair<std::string, std::string_view>> options = {
      {"smart", keys::PunctuationSmart}, {"full", keys::PunctuationFull}, {"omit", keys::PunctuationOmit}};
  // Offered in the Chinese interface only. If "spaces" is saved and the language is another, no
  // label matches, `shown` stays empty and the list starts without a selection; the saved value is
  // kept until the user picks.
  if (state.Preferences.UILanguage == "zh-CN") options.emplace_back("spaces", keys::PunctuationSpaces);
  std::vector<std::string> labels;
  std::string shown;
  for (const auto& [value, key] : options) {
    labels.push_back(c.Text(key));
    if (value == state.Preferences.Punctuation.Text()) shown = labels.back();
  }
  const std::string label = c.Text(keys::PunctuationLabel);
  kit::TipRow(frame, label, "", tokens, [&] {
    std::string picked = shown;
    frame.Key("punctuation");
    // The list works on translated labels, so the pick has to be mapped back to a value by its
    // position.
    kit::Select<std::string>(frame, picked, labels, [](const std::string& s) { return s; }).AccessibleName(label);
    if (picked != shown && !picked.empty()) {
      // `labels` and `options` were filled in the same order and must stay so: the third label is
      // at 2, and `options[2]` holds "omit". A pick comes from `labels`, so the search finds it.
      const auto at = std::find(labels.begin(), labels.end(), picked) - labels.begin();
      const std::string value = options[static_cast<std::size_t>(at)].first;
      actions.UpdatePreferences([value](application::Preferences& p) { p.Punctuation = domain::Punctuation(value); });
    }
  });
}

void MatchApp(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  // The row disappears, rather than being disabled, while polishing is off or cannot run; the
  // saved value is left as it is.
  if (!Available(state)) return;
  const Catalog c = Texts(state);
  const std::string label = c.Text(keys::MatchAppLabel);
  kit::TipRow(frame, label, c.Text(keys::MatchAppDetail), tokens, [&] {
    SavedSwitch(frame, "match-app", state.Preferences.MatchApp, label, [&](bool on) {
      actions.UpdatePreferences([on](application::Preferences& p) { p.MatchApp = on; });
    });
  });
}

void Context(Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  if (!Available(state)) return;
  const Catalog c = Texts(state);
  struct Switch {
    const char* key;
    std::string_view title, tip;
    // A pointer to member says which preference a row reads and writes, so one loop serves all the
    // rows.
    bool application::Preferences::*field;
  };
  const Switch rows[] = {
      {"context-cursor", keys::ContextCursorLabel, keys::ContextCursorDetail, &application::Preferences::ContextCursor},
      {"context-screen", keys::ContextScreenLabel, keys::ContextScreenDetail, &application::Preferences::ContextScreen},
      {"context-history", keys::ContextHistoryLabel, keys::ContextHistoryDetail,
       &application::Preferences::ContextHistory},
  };
  kit::Card(frame, tokens).Children([&] {
    for (const Switch& r : rows) {
      // The cursor row is the first, and gets no divider above it. Reordering the rows means
      // changing this test too.
      if (r.field != &application::Preferences::ContextCursor) kit::Divider(frame, tokens);
      const std::string title = c.Text(r.title);
      kit::TipRow(frame, title, c.Text(r.tip), tokens, [&] {
        SavedSwitch(frame, r.key, state.Preferences.*(r.field), title, [&](bool on) {
          // Copied out so that the update does not refer to `rows`, which is local to this call.
          auto field = r.field;
          actions.UpdatePreferences([field, on](application::Preferences& p) { p.*field = on; });
        });
      });
      // Stands directly under the screen row, and only while that switch is on. Any permission
      // value but "granted" counts as missing. The button just sends the request; the notice goes
      // once the state says "granted".
      if (r.field == &application::Preferences::ContextScreen && state.Preferences.ContextScreen &&
          state.Permissions.Accessibility != "granted") {
        frame.Key("screen-permission");
        kit::Notice(frame, c.Text(keys::ContextScreenPermission), tokens.Warning, tokens, [&] {
          frame.Key("allow");
          if (kit::Button(frame, kit::KindPlain, c.Text(keys::Allow), true, tokens).Clicked()) {
            actions.RequestAccessibility();
          }
        }).Padding({0, 16, 12, 16});
      }
    }
  });
}

}  // namespace tovami::ui::polish

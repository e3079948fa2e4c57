/*
 * Draws the onboarding steps one at a time: an illustration on the left, the step's content beside
 * it and a footer that moves between steps. Render rebuilds all of it from the runtime state on
 * each frame, after Sync has brought what the page itself remembers (open pickers, the cloud
 * pages, the key last illustrated, the practice try) in line with the step on show. Footer clicks
 * change the flow after the content has been drawn, so they ask for another frame. Skipped steps
 * count neither in the stepper nor in finding the last step, whose button closes the pickers and
 * completes the onboarding.
 */
#include "desktop/ui/pages/onboarding/page.h"

#include <algorithm>
#include <chrono>

#include "core/contracts/contracts.h"
#include "desktop/ui/entities/account/account.h"
#include "desktop/ui/entities/holdkey/holdkey.h"
#include "desktop/ui/features/holdkey/roles.h"
#include "desktop/ui/features/holdkey/translation.h"
#include "desktop/ui/features/modelcard/modelcard.h"
#include "desktop/ui/features/permissions/permissions.h"
#include "desktop/ui/features/polish/polish.h"
#include "desktop/ui/features/selection/selection.h"
#include "desktop/ui/features/stepper/stepper.h"
#include "desktop/ui/features/uilanguage/uilanguage.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/theme/theme.h"
#include "desktop/ui/widgets/keyfigure/keys.h"
#include "desktop/ui/widgets/keyfigure/render.h"
#include "desktop/ui/widgets/showcase/view.h"

namespace tovami::ui::onboarding {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {

// One spring, built on first use and shared by the change of step and the entry of the cloud
// pages.
const tk::Motion& StepSpring() {
  static const tk::Motion m = tk::Motion::Springy(tk::Spring::FromDuration(0.52f, 0.04f));
  return m;
}

// Both permissions must read exactly "granted"; any other value, the empty one included, counts as
// missing.
bool Granted(const runtime::State& s) {
  return s.Permissions.Microphone == "granted" && s.Permissions.Accessibility == "granted";
}

// An empty key and "off" both mean that no translation key is set.
bool TranslateSet(const runtime::State& s) {
  return !s.Preferences.TranslateKey.empty() && s.Preferences.TranslateKey != "off";
}

// The key the illustration shows on steps 4 and 5.
const application::HoldKey& ShownKey(Step s, const runtime::State& state) {
  // Step 5 falls back to the dictation key while translation has no key: with TranslateKey "off"
  // the figure still shows HoldKey. The reference points into the state, so a caller that keeps
  // the key must copy it, as Sync does.
  return s == 5 && TranslateSet(state) ? state.Preferences.TranslateKey : state.Preferences.HoldKey;
}

// True when every step after s is skipped, and also for the highest step, where the loop has
// nothing to look at. The last step on show therefore depends on the state: if all steps after 5
// are skipped, step 5 gets the finish button and the closing note.
bool LastShown(Step s, const runtime::State& state) {
  for (Step later = s + 1; later < kSteps; ++later) {
    if (!Skipped(later, state)) return false;
  }
  return true;
}

// An unset time becomes 0, the value the page also uses for "no switch" and "no press".
std::int64_t Ns(support::WallTime t) {
  return t == support::WallTime{} ? 0
                                  : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Title and body are copy keys, looked up here in the catalog, and not finished texts.
void Heading(tk::Frame& frame, const copy::Catalog& c, std::string_view title, std::string_view body,
             const theme::Tokens& tokens) {
  frame.Column().Gap(8).Children([&] {
    frame.Text(c.Text(title)).FontSize(24).FontWeight(650);
    frame.Text(c.Text(body)).FontSize(13).TextColor(tokens.Muted).MaxWidth(380);
  });
}

// Drawn on step 3, and again on steps 4 and 5 for as long as either permission is missing.
void PermissionsCard(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions,
                     const copy::Catalog& c, const theme::Tokens& tokens) {
  auto row = [&](permissions::Kind kind, std::string_view title, std::string_view tip, const std::string& consent) {
    // Each row is an element of its own, named by its permission, holding its status or button.
    frame.Key(kind == permissions::kMicrophone ? "microphone" : "accessibility");
    kit::TipRow(frame, c.Text(title), c.Text(tip), tokens, [&] {
      // Any consent other than "granted" leads to the request button, so an unknown value still
      // gives the user a way on.
      if (consent == "granted") {
        // An object of its own, so the row holds what it says and not only its title.
        frame.Key("status");
        frame.Row().AccessibleRole(tk::Role::Label).Children(
            [&] { permissions::Status(frame, state, actions, kind, tokens); });
      } else {
        permissions::Request(frame, state, actions, kind, c.Text(keys::Allow), false, tokens);
      }
    }).AccessibleRole(tk::Role::Group).AccessibleName(c.Text(title));
  };
  // Named for what it asks: unnamed, a card is read by its first text, the first row's title.
  frame.Key("permissions");
  kit::Card(frame, tokens)
      .Width(420)
      .AlignItems(tk::Align::Stretch)
      .AccessibleRole(tk::Role::Group)
      .AccessibleName(c.Text(keys::OnbPermissionsTitle))
      .Children([&] {
    row(permissions::kMicrophone, keys::MicPermission, keys::MicPermissionText, state.Permissions.Microphone);
    kit::Divider(frame, tokens);
    row(permissions::kAccessibility, keys::AXPermission, keys::AXPermissionText, state.Permissions.Accessibility);
  });
}

// The text belongs to the caller, which passes a different string for step 4 and step 5, while the
// practice record is shared and starts afresh whenever the step changes.
void PracticeField(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, std::string& text,
                   Practice& practice, const copy::Catalog& c, const theme::Tokens& tokens) {
  // Returning here leaves practice.focused false, so the field still takes the focus when the
  // model becomes ready and it first appears.
  if (state.Model.State != "ready") {
    modelcard::Render(frame, state, actions, true, tokens);
    return;
  }
  // A dictation that ended after the step showed and only reached the clipboard: the field had
  // lost the focus (or never had it), so the user is told where the words went.
  const runtime::Dictation& d = state.Dictation;
  // Only a session newer than the one noted when the step showed counts. If before is "a", a
  // copied "a" is ignored and a copied "b" is remembered.
  if (!d.SessionID.empty() && d.SessionID != practice.before && d.Outcome == contracts::CommitOutcome::kCopied) {
    practice.copied = d.SessionID;
  }
  frame.Column().Gap(8).AlignItems(tk::Align::Stretch).Children([&] {
    frame.Key("practice-hint");
    frame.Text(c.Text(keys::OnbTryBody)).FontSize(12).TextColor(tokens.Muted);
    frame.Key("practice");
    tk::InputOptions options;
    options.multiline = true;
    options.placeholder = c.Text(keys::OnbTryPlaceholder);
    tk::Element field = frame.TextInput(text, options);
    const bool focused = field.Focused();
    // Drawn as a field: its own surface and an outline that shows where typing goes.
    field.Height(96).Padding({10, 12}).Radius(10).Background(tokens.Card)
        .Border(focused ? 2.f : 1.f, focused ? tokens.Accent : tokens.CardBorder)
        .AccessibleName(c.Text(keys::OnbTryPlaceholder));
    // The field takes the focus once each time the step shows, so the first try lands in it.
    if (!practice.focused && frame.Surface().Focus(field.Id())) practice.focused = true;
    // While the focus has not been taken, another frame is requested to try again. After the first
    // success the field no longer asks, so the user can move the focus away without losing it back
    // to the field.
    if (!practice.focused) frame.RequestFrame();
    // The notice lasts only while the copied session is the current one; the next dictation, with
    // another ID, removes it. The test for empty keeps two empty IDs from matching.
    if (!practice.copied.empty() && practice.copied == d.SessionID) {
      frame.Key("practice-copied");
      kit::Notice(frame, c.Text(keys::OnbTryCopied), tokens.Warning, tokens, {});
    }
  });
}

void ClosingNote(tk::Frame& frame, const copy::Catalog& c, const theme::Tokens& tokens) {
  frame.Text(c.Text(keys::OnbDoneBody)).FontSize(11.5f).TextColor(tokens.Muted).MaxWidth(380);
}

}  // namespace

// Reduces phase, subject and credential to one stage. The order of the tests decides where several
// apply: a running sign-in wins even if a subject is already known, and the signed-in test must
// come before those that look at the same phases without a subject.
Stage StageOf(const runtime::Account& a) {
  if (a.Phase == "signing_in") return Stage::SigningIn;
  if (!a.Subject.empty() && (a.Phase == "signed_in" || a.Phase == "refreshing" || a.Phase == "signing_out")) {
    return Stage::SignedIn;
  }
  // Reached while refreshing only without a subject: "refreshing" with a subject is SignedIn
  // above, without one it is Busy.
  if (a.Phase == "refreshing" || a.Credential == "checking") return Stage::Busy;
  // A stored credential on an account that passed none of the tests above counts as Leaving, even
  // if no sign-out is running.
  if (a.Phase == "signing_out" || a.Credential == "stored") return Stage::Leaving;
  return Stage::None;
}

// False both for a disabled account and for a service that is not configured; the footer tells the
// two apart by looking at Disabled first.
bool Offered(const runtime::Account& a) { return !a.Disabled && account::ServiceConfigured(a); }

// The bar counts as at least 28 high, with 16 added, and a reserved bar adds its own height once
// more. TopBar(0, false) is 16 + 28 = 44; TopBar(40, true) is 16 + 40 + 40 = 96.
float TopBar(float h, bool reserved) { return 16 + std::max(h, 28.f) + (reserved ? h : 0); }

// Closes both key pickers before the page goes away. Sync closes them only when another step is
// drawn, which does not happen after the onboarding is completed.
void Page::Release(const runtime::State& state, runtime::Actions& actions) {
  holdPicker.Close(state, actions);
  translatePicker.Close(state, actions);
}

// Runs at the start of each frame, before anything is drawn, so whatever it does must bear
// repeating. It looks at the step on show and not at how the user got there, so going forward,
// going back and any other jump are treated alike.
void Page::Sync(tk::Frame& /*frame*/, Step s, const runtime::State& state, runtime::Actions& actions) {
  // Called on each frame that shows step 0 with an account on offer, not just on arrival.
  if (s == 0 && Offered(state.Account)) signin::Check(state, actions);
  if (s != 4) holdPicker.Close(state, actions);
  if (s != 5) translatePicker.Close(state, actions);
  if (s == 4 || s == 5) {
    const application::HoldKey& key = ShownKey(s, state);
    if (key != chosen) {
      // The first key seen after arriving is only remembered, so switched stays 0 and no change is
      // reported to the figure. A later change records the time. Going from step 4 straight to
      // step 5 also counts as a change when the two keys differ, because chosen is not cleared
      // between them.
      if (!chosen.empty()) switched = Ns(std::chrono::system_clock::now());
      chosen = key;
    }
  } else {
    // Forgetting the key makes the next visit to step 4 or 5 start without a switch.
    chosen.clear();
    switched = 0;
  }
  if (s != 2) cloudOpen = false;
  // A new step starts a new try. The current session is noted as the old one, so a dictation that
  // ended earlier brings up no notice here. The typed texts are kept outside practice and survive
  // the reset.
  if (s != practice.step) {
    practice = {};
    practice.step = s;
    practice.before = state.Dictation.SessionID;
  }
}

void Page::Render(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const theme::Tokens tokens = theme::Apply(frame);
  // Kept as a copy: a footer click may move flow.Index during this frame, while s remains the step
  // that was drawn.
  const Step s = flow.Index;
  Sync(frame, s, state, actions);
  // The toolkit reports no title-bar metrics here (no system caption buttons on X11).
  const float t = TopBar(frame.TitleBarHeight(), false);

  // Counts the steps on show and those of them before the current one. With step 1 skipped and
  // step 3 on show, before is 2, for steps 0 and 2.
  int shown = 0, before = 0;
  for (Step i = 0; i < kSteps; ++i) {
    if (Skipped(i, state)) continue;
    ++shown;
    if (i < flow.Index) ++before;
  }

  frame.Root().Children([&] {
    // As tall as the window whatever the step holds: the footer below the step stays in it.
    frame.Row().Fill().Basis(0).MinHeight(0).AlignItems(tk::Align::Stretch).Background(tokens.Canvas).Children([&] {
      frame.Key("illustration");
      frame.Column().Width(320).Shrink(0).Clip().Children([&] {
        // The same choice as in ShownKey, made here because the figure's label has to follow the
        // key.
        const bool translate = s == 5 && TranslateSet(state);
        const application::HoldKey& key = translate ? state.Preferences.TranslateKey : state.Preferences.HoldKey;
        const std::string_view label = translate ? keys::TranslateKeyFigureLabel : keys::HoldKeyFigureLabel;
        // The figure needs a key that it can draw; for "off", or a key it has no picture of, the
        // showcase takes its place.
        if ((s == 4 || s == 5) && keyfigure::Shows(key) && key != "off") {
          // A press counts only if it was made with the key on show: pressing the dictation key
          // while step 5 shows the translation key passes 0.
          const std::int64_t pressed = state.Hold.PressedKey == key ? Ns(state.Hold.Pressed) : 0;
          frame.Key("figure");
          keyfigure::Render(frame, c, label, key, switched, tokens, pressed);
        } else {
          // Step 3 gives 1 until both permissions are granted and 2 after that; steps 4 and 5 give
          // 1 when there is no figure; the other steps give 0.
          const int mode = s == 3 ? (Granted(state) ? 2 : 1) : (s == 4 || s == 5) ? 1 : 0;
          frame.Key("showcase");
          showcase::Render(frame, c, mode, holdkey::Legend(state.Preferences.HoldKey, "windows"), {}, tokens, {});
        }
        frame.Key("drag-illustration");
        // Placed absolutely, so it takes no room from the illustration. It is as high as the top
        // row beside it, and the window can be moved by either.
        frame.Box().Absolute(0, 0).Width(320).Height(t).MovesWindow();
      });

      frame.Column().Grow(1).Shrink(1).Children([&] {
        frame.Key("top");
        frame.Row().Height(t).Shrink(0).Padding({0, 44}).AlignItems(tk::Align::End).MovesWindow().Children([&] {
          // before starts at 0, so shown - 1 is the value it reaches on the last step: with six
          // steps on show it runs from 0 to 5.
          stepper::Render(frame, c, before, shown - 1, tokens);
          // The empty box takes up the spare width and pushes the language picker to the right
          // end.
          frame.Box().Grow(1);
          uilanguage::Picker(frame, state, actions);
        });

        frame.Key("content");
        frame.Column().Grow(1).Shrink(1).Clip(true, false).Children([&] {
          const bool cloudPages = s == 2 && cloudOpen;
          // The step number is the key, so another step is another element, and the transition
          // below plays when the step changes.
          frame.Key(s);
          // No taller than its room, so the footer below stays in the window: a step that does
          // not fit scrolls (the cloud pages scroll their own list).
          tk::Element col =
              frame.Column().Grow(1).Shrink(1).MinHeight(0).Padding({8, 44}).Gap(24).AlignItems(tk::Align::Start);
          // The cloud pages fill the height from the top down; other steps are centred in it.
          col.JustifyContent(cloudPages ? tk::Justify::Start : tk::Justify::Center);
          tk::Transition entry;
          // The new step starts on the side given by the direction: 1 starts at 28, -1 at -28, and
          // 0, when there was no move, starts 10 off on the other axis instead.
          entry.from = tk::Pose{28.f * float(flow.Direction), flow.Direction == 0 ? 10.f : 0.f, 1, 0};
          entry.to = tk::Pose{0, 0, 0.98f, 0};
          entry.motion = StepSpring();
          col.EnterExit(entry);
          // Shared by the two layouts below: the cloud pages call it directly, the other steps
          // call it inside a scroll area.
          const auto body = [&] {
            // The string holds the path named in the message; while it is not empty the notice
            // stands above the content of whichever step is on show.
            if (!state.PreferencesUnsaved.empty()) {
              frame.Key("preferences-unsaved");
              kit::Notice(frame, c.Format(runtime::PreferencesUnsavedKey(state), {{"path", state.PreferencesUnsaved}}),
                          tokens.Danger, tokens, {});
            }
            switch (s) {
              case 0:
                frame.Column().Gap(16).Children([&] {
                  kit::Mark(frame, 64).Margin(-6);
                  frame.Column().Gap(10).Children([&] {
                    frame.Text(c.Text(keys::OnbWelcomeTitle)).FontSize(28).FontWeight(700);
                    frame.Text(c.Text(keys::OnbWelcomeBody)).FontSize(15).TextColor(tokens.Muted).MaxWidth(420);
                  });
                });
                // Without an account on offer step 0 is just the welcome, and the footer's label
                // changes to match.
                if (Offered(state.Account)) {
                  frame.Key("account");
                  frame.Column().Width(420).Gap(12).Children([&] {
                    frame.Text(c.Text(keys::OnbAccountTitle)).FontSize(15).FontWeight(650);
                    const Stage stage = StageOf(state.Account);
                    // Only None offers the ways to sign in. The other stages show the account
                    // card, and hosted sync is added once the stage is SignedIn, not while it is
                    // Busy or Leaving.
                    if (stage == Stage::None) {
                      signin::Onboarding(frame, state, actions, signin, tokens);
                      signin::Notice(frame, state, actions, tokens);
                    } else {
                      signin::Card(frame, state, actions, tokens);
                      if (stage == Stage::SignedIn) signin::HostedSync(frame, state, actions, tokens);
                    }
                  });
                }
                break;
              case 1:
                Heading(frame, c, keys::OnbModelTitle, keys::OnbModelBody, tokens);
                frame.Column().Width(420).Gap(12).Children(
                    [&] { modelcard::Render(frame, state, actions, true, tokens); });
                break;
              case 2:
                // Step 2 has two levels under one step number: the choice of engine, and the cloud
                // pages that the footer opens and closes through cloudOpen.
                if (!cloudOpen) {
                  Heading(frame, c, keys::OnbPolishTitle, keys::OnbPolishBody, tokens);
                  frame.Column().Width(420).Children([&] { polish::Choice(frame, state, actions, tokens); });
                } else {
                  frame.Column().Grow(1).Shrink(1).MinHeight(0).Width(420).Gap(16).Children([&] {
                    const std::string title = cloud::Title(state, actions, cloud);
                    frame.Key("cloud-title");
                    frame.Text(title).FontSize(24).FontWeight(650).ContentTransition(title);
                    frame.Key("cloud-scroll");
                    // The zero basis and minimum height let the area shrink to the room that is
                    // left and scroll, where a long list would otherwise push against the footer.
                    frame.ScrollArea().Grow(1).Shrink(1).Basis(0).MinHeight(0).Children([&] {
                      // Keyed by provider, so choosing another one brings in a new page with its
                      // own entry.
                      frame.Key("cloud-" + cloud.Provider);
                      tk::Element page = frame.Column().Width(420).Gap(16);
                      tk::Transition enter;
                      enter.from = tk::Pose{0, 8, 1, 0};
                      enter.to = tk::Pose{0, 0, 1, 0};
                      enter.motion = StepSpring();
                      // The page being left gets no exit animation, so two providers' pages are
                      // not drawn over each other.
                      enter.exit = false;
                      page.EnterExit(enter).Children([&] { cloud::Pages(frame, state, actions, cloud, tokens); });
                    });
                  });
                }
                break;
              case 3:
                frame.Column().Width(420).Gap(24).Children([&] {
                  frame.Column().Gap(8).Children([&] {
                    frame.Text(c.Text(keys::OnbPermissionsTitle)).FontSize(24).FontWeight(650);
                    frame.Text(c.Text(keys::OnbPermissionsBody)).FontSize(13).TextColor(tokens.Muted).MaxWidth(420);
                  });
                  PermissionsCard(frame, state, actions, c, tokens);
                });
                break;
              case 4:
                Heading(frame, c, keys::OnbDictateTitle, keys::OnbDictateBody, tokens);
                frame.Column().Width(420).Gap(12).Children([&] {
                  kit::Card(frame, tokens).Children([&] {
                    holdkey::PickerFor(frame, state, actions, holdPicker, nullptr, holdkey::kDictation, true,
                                       "", "", tokens);
                  });
                  holdkey::ListenerStatus(frame, state, actions, tokens);
                  // Lets a missing permission be granted here, without going back to step 3.
                  if (!Granted(state)) PermissionsCard(frame, state, actions, c, tokens);
                  PracticeField(frame, state, actions, dictatePractice, practice, c, tokens);
                  // Step 4 carries the closing note only when all later steps are skipped.
                  if (LastShown(s, state)) ClosingNote(frame, c, tokens);
                });
                break;
              case 5:
                Heading(frame, c, keys::OnbTranslateTitle, keys::OnbTranslateBody, tokens);
                frame.Column().Width(420).Gap(12).Children([&] {
                  kit::Card(frame, tokens).Children([&] {
                    kit::RowFrame(frame.Row().AlignItems(tk::Align::Center)).Children([&] {
                      holdkey::TranslationToggle(frame, state, actions, translatePicker, tokens);
                    });
                    frame.Key("translation-details");
                    frame.Column().AlignItems(tk::Align::Stretch).Children([&] {
                      // Open only while a translation key is set, so turning translation off folds
                      // away both the key picker and the language row.
                      kit::Disclosure(frame, TranslateSet(state), [&] {
                        kit::Divider(frame, tokens);
                        holdkey::PickerFor(frame, state, actions, translatePicker, nullptr, holdkey::kTranslation,
                                           true, "", "", tokens);
                        kit::Divider(frame, tokens);
                        kit::Row(frame, c.Text(keys::TranslateLanguageLabel), "", tokens,
                                 [&] { holdkey::TranslateLanguagePicker(frame, state, actions, tokens); });
                      });
                    });
                  });
                  holdkey::ListenerStatus(frame, state, actions, tokens);
                  if (!Granted(state)) PermissionsCard(frame, state, actions, c, tokens);
                  PracticeField(frame, state, actions, translatePractice, practice, c, tokens);
                  if (LastShown(s, state)) ClosingNote(frame, c, tokens);
                });
                break;
              // Takes every step above 5. The closing note is drawn here without asking LastShown.
              default:
                Heading(frame, c, keys::OnbSelectionTitle, keys::OnbSelectionBody, tokens);
                frame.Column().Width(420).Gap(12).Children([&] {
                  frame.Key("selection-settings");
                  kit::Card(frame, tokens).Children([&] { selection::Settings(frame, state, actions, tokens); });
                  ClosingNote(frame, c, tokens);
                });
                break;
            }
          };
          col.Children([&] {
            // The cloud pages bring their own scroll area and need the column's full height, so
            // they are not put inside a second one.
            if (cloudPages) {
              body();
              return;
            }
            // Its clip stands off the content by the padding, which the margin gives back: the
            // cards' shadows are drawn whole.
            frame.Key("step");
            frame.ScrollArea()
                .Shrink(1)
                .MinHeight(0)
                .Padding(12)
                .Margin(-12)
                .Gap(24)
                .AlignItems(tk::Align::Start)
                .Children(body);
          });
        });

        frame.Key("footer");
        // Never shrinks: when the window is low, the content above gives way instead.
        frame.Row().Shrink(0).Padding({16, 44, 24, 44}).Gap(8).AlignItems(tk::Align::Center).Children([&] {
          if (flow.Index > 0) {
            frame.Key("back");
            if (kit::Button(frame, kit::KindFlat, c.Text(keys::Back), true, tokens).Clicked()) {
              // The content above was drawn before this click: the next frame shows where it led.
              frame.RequestFrame();
              if (s == 2 && cloudOpen) {
                // Back first walks through the cloud pages. When cloud.Back() returns false, the
                // pages close and the engine choice shows again, still on step 2.
                if (!cloud.Back()) cloudOpen = false;
              } else if (flow.Move(-1, state)) {
                cloudOpen = false;
              }
            }
          }
          frame.Box().Grow(1);
          const bool ready = Ready(s, state);
          if (LastShown(s, state)) {
            frame.Key("finish");
            // The click is checked against ready as well, so finishing does not depend on the
            // button ignoring clicks while it is disabled.
            if (kit::Button(frame, kit::KindPrimary, c.Text(keys::OnbFinish), ready, tokens).Clicked() && ready) {
              // The pickers are closed first, while the page is still there to do it.
              Release(state, actions);
              actions.CompleteOnboarding();
            }
            // The last step has no next button, so the rest of the footer is left out.
            return;
          }
          std::string_view label = keys::Continue;
          int kind = kit::KindPrimary;
          bool enabled = ready;
          bool muted = false;
          if (s == 0) {
            const Stage stage = StageOf(state.Account);
            // Has to come before the test of Offered, which is also false for a disabled account
            // and would hide this label.
            if (state.Account.Disabled) {
              label = keys::OnbStart;
            } else if (!Offered(state.Account)) {
              // No account service in this build: continuing without one is the only way on.
              label = keys::OnbContinueLocally;
            } else if (stage == Stage::None) {
              // An account is on offer but nobody is signed in: going on without one is possible,
              // in a flat and muted button. In the other stages the button remains the primary
              // Continue.
              label = keys::OnbContinueLocally;
              kind = kit::KindFlat;
              muted = true;
            }
          } else if (s == 2 && cloudOpen) {
            // A connection without a chosen model is not complete: the phase "connected" with an
            // empty CloudModel still shows Skip.
            const bool connected = state.Cloud.Phase == "connected" && !state.Preferences.CloudModel.empty();
            if (!connected) {
              label = keys::Skip;
              kind = kit::KindFlat;
            }
            // Replaces the step's own readiness: on the cloud pages the user may go on at any
            // time, except while a sign-in or a verification is running.
            enabled = state.Cloud.Phase != "signing_in" && state.Cloud.Phase != "verifying";
          }
          frame.Key("next");
          tk::Element next = kit::Button(frame, kind, c.Text(label), enabled, tokens);
          if (muted) next.TextColor(tokens.Muted);
          if (next.Clicked() && enabled) {
            frame.RequestFrame();
            // With polish on and the cloud engine chosen, the first press opens the cloud pages
            // and the step stays 2; the next press finds them open and moves on. With polish off
            // or another engine, the first press moves at once.
            if (s == 2 && !cloudOpen && state.Preferences.Polish && state.Preferences.PolishEngine == "cloud") {
              cloudOpen = true;
            } else if (flow.Move(1, state)) {
              cloudOpen = false;
            }
          }
        });
      });
    });
  });
}

}  // namespace tovami::ui::onboarding

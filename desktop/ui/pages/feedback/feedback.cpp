/*
 * Draws the feedback window: a demo column on the left, and on the right a title, a prompt card
 * with a copy button and a link to the issue page. Each frame builds the prompt text anew from the
 * interface language, guide address, version and platform, then hands that one string to the demo,
 * the card and the clipboard, so they agree. The only state kept between frames is the time of the
 * last successful copy, which decides what the button says.
 */
#include "desktop/ui/pages/feedback/feedback.h"

#include <algorithm>
#include <map>

#include "desktop/ui/features/links/links.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/widgets/agentdemo/view.h"

namespace tovami::ui::feedback {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {

std::string PlatformText() {
  static const std::map<std::string, std::string> names{
      {"darwin", "macOS"}, {"windows", "Windows"}, {"linux", "Linux"}};
  const auto it = names.find("linux");
  return (it == names.end() ? std::string("linux") : it->second) + " amd64";
}

const tk::Motion& Bouncy() {
  // Static because the function returns a reference, which must outlive the call.
  static const tk::Motion m = tk::Motion::Springy(tk::Spring::FromDuration(0.38f, 0.18f));
  return m;
}

}  // namespace

std::string GuideAddress() { return TOVAMI_FEEDBACK_GUIDE_URL; }
std::string IssueAddress() { return TOVAMI_NEW_ISSUE_URL; }

std::string Prompt(const runtime::State& state, runtime::Actions& /*actions*/) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  // An empty version is replaced by the catalog's development-build wording, so the prompt has no
  // gap there.
  const std::string version = state.Version.empty() ? c.Text(keys::FeedbackDevelopmentBuild) : state.Version;
  return c.FeedbackPrompt(GuideAddress(), version, PlatformText());
}

void Page::Render(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions) {
  const copy::Catalog c = copy::For(state.Preferences.UILanguage);
  const theme::Tokens tokens = theme::Apply(frame);
  // The qualifier is needed: inside Page, plain Prompt finds the member that draws the card and
  // hides the free function.
  const std::string text = feedback::Prompt(state, actions);
  // Both drag bands share this height so they line up: at least 16 + 28 = 44, or 56 with a title
  // bar of 40.
  const float d = 16 + std::max(frame.TitleBarHeight(), 28.f);
  frame.Root().Children([&] {
    frame.Row().Fill().AlignItems(tk::Align::Stretch).Background(tokens.Canvas).Children([&] {
      frame.Key("demo");
      frame.Column().Width(340).Shrink(0).Clip().Children([&] {
        agentdemo::Render(frame, c, text, tokens);
        // Drag band over the demo's top.
        frame.Key("drag-demo");
        frame.Box().Absolute(0, 0).Width(340).Height(d).MovesWindow();
      });
      frame.Key("content");
      frame.Column().Grow(1).Shrink(1).Children([&] {
        frame.Key("drag");
        frame.Box().Height(d).Shrink(0).MovesWindow();
        frame.Column().Grow(1).Padding({0, 40, 40, 40}).Gap(20).JustifyContent(tk::Justify::Center).Children([&] {
          frame.Column().Gap(8).Children([&] {
            frame.Text(c.Text(keys::FeedbackTitle)).FontSize(24).FontWeight(650);
            frame.Text(c.Text(keys::FeedbackBody)).FontSize(13).TextColor(tokens.Muted);
          });
          Prompt(frame, state, actions, c, text, tokens);
          frame.Row().Children([&] {
            frame.Key("issue");
            tk::Element link = frame.Link(c.Text(keys::FeedbackIssueYourself));
            link.FontSize(11.5f);
            if (link.Clicked()) links::Open(IssueAddress());
          });
        });
      });
    });
  });
}

void Page::Prompt(tk::Frame& frame, const runtime::State& /*state*/, runtime::Actions& actions,
                  const copy::Catalog& catalog, const std::string& text, const theme::Tokens& tokens) {
  const double now = frame.Time();
  const bool just = copied != 0 && now - copied < kCopiedFor;
  // Asks for a frame when the label is due to revert, since otherwise nothing here would trigger
  // the redraw. Copied at 10.0 and drawn at 10.5, it asks for one in 1.3 seconds.
  if (just) frame.RequestFrame(kCopiedFor - (now - copied));
  frame.Key("prompt");
  kit::Card(frame, tokens).Padding(14).Gap(12).Children([&] {
    frame.Key("prompt-text");
    frame.Text(text).FontFamily("monospace").FontSize(12).LineHeight(18);
    frame.Row().Children([&] {
      frame.Box().Grow(1);
      frame.Key("copy");
      tk::Element b = frame.Button();
      b.Height(32).Padding({0, 12}).Gap(6).Radius(10).AlignItems(tk::Align::Center);
      kit::Style(frame, b, kit::KindPrimary, true, tokens);
      const std::string label = catalog.Text(just ? keys::Copied : keys::Copy);
      b.AccessibleName(label);
      b.Children([&] {
        // Keying by the label makes a new element when the wording changes, so the entry
        // transition plays on each switch.
        frame.Key(label);
        tk::Element content = frame.Row().Gap(6).AlignItems(tk::Align::Center);
        tk::Transition entry;
        entry.from = tk::Pose{0, 0, 0.9f, 1};
        entry.to = tk::Pose{0, 0, 1, 1};
        entry.motion = Bouncy();
        entry.exit = false;
        content.EnterExit(entry).Children([&] {
          frame.Icon(icons::Get(just ? "check" : "copy"), 13);
          frame.Text(label).FontSize(13).FontWeight(500).SingleLine();
        });
      });
      // A failed copy leaves the time untouched, so the button never claims success. The label was
      // already chosen above, so the change shows from the next frame.
      if (b.Clicked() && actions.CopyText(text)) copied = now;
    });
  });
}

}  // namespace tovami::ui::feedback

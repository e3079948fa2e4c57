// The "model" and "about" section bodies with their sub-pages.
#include <array>

#include "desktop/ui/entities/holdkey/holdkey.h"
#include "desktop/ui/entities/whatsnew/whatsnew.h"
#include "desktop/ui/features/cloud/cloud.h"
#include "desktop/ui/features/contributors/contributors.h"
#include "desktop/ui/features/diagnostics/diagnostics.h"
#include "desktop/ui/features/links/links.h"
#include "desktop/ui/features/modelcard/modelcard.h"
#include "desktop/ui/features/modelchoice/modelchoice.h"
#include "desktop/ui/features/polish/polish.h"
#include "desktop/ui/features/provision/provision.h"
#include "desktop/ui/features/update/update.h"
#include "desktop/ui/pages/settings/settings.h"
#include "desktop/ui/shared/assets/assets.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "desktop/ui/widgets/showcase/view.h"

namespace tovami::ui::settings {

namespace keys = copy::keys;

// Built once, on the first call, and kept for the life of the program, so callers may hold the
// returned reference. The values are matched by position: a new one has to go where LinkSettings
// expects it, or the strings after it shift into the wrong members.
const LinkSettings& Links() {
  // Placeholders of the deployment profile: no real organisation, repository or community.
  static const LinkSettings links{
      "https://code.example.org/tovami-makers",
      "tovami-makers",
      "https://code.example.org/tovami-makers/tovami",
      "tovami-makers/tovami",
      "https://code.example.org/tovami-makers/tovami/issues/new",
      "https://code.example.org/tovami-makers/tovami/blob/main/LICENSE",
      "https://x.example.org/tovami_makers",
      "@tovami_makers",
      "https://chat.example.org/invite/AbCdE12345",
      "https://group.example.org/join?token=00000000-0000-0000-0000-000000000000",
  };
  return links;
}

// The member model picks what is drawn: empty gives the groups of rows, "recognition" and "cloud"
// give a sub-page in their place. A clicked row only writes model while the groups are still being
// drawn, so the rest of this frame stays as it was and the sub-page appears in the next one, which
// Page::Render requests when model has changed.
void Page::ModelSection(tk::Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const copy::Catalog c = runtime::Copy({&state, &actions});
  const application::Preferences& prefs = state.Preferences;
  if (model.empty()) {
    kit::Group(frame, c.Text(keys::ModelRecognitionGroup), [&] {
      kit::Card(frame, tokens).Children([&] {
        frame.Key("recognition");
        frame.Column().Children([&] {
          const std::string detail = c.Text(state.Model.Automatic ? keys::PanelAutomatic : keys::PanelChosen);
          if (kit::LinkRow(frame, c.Text(keys::ModelRecognitionPage), detail, {}, tokens)) model = "recognition";
        });
        const std::string& m = state.Model.State;
        // In other states, such as "awaiting_download", the card holds the recognition row alone.
        if (m == "provisioning" || m == "loading" || m == "failed") {
          frame.Key("model-progress");
          frame.Column().Padding({0, 16, 12, 16}).Children([&] { provision::Progress(frame, state, actions, tokens); });
        }
      });
    }, tokens);
    kit::Group(frame, c.Text(keys::ModelPolishGroup), [&] {
      kit::Card(frame, tokens).Children([&] {
        polish::Row(frame, state, actions, tokens);
        polish::Engine(frame, state, actions, tokens);
        // The way into the cloud sub-page exists only while the engine is "cloud". TakeOver keeps
        // the same rule from the other side and closes that sub-page when the engine changes.
        if (prefs.PolishEngine == "cloud") {
          frame.Key("cloud-summary");
          frame.Column().Children([&] {
            if (cloud::Summary(frame, state, actions, tokens)) model = "cloud";
          });
        }
      });
    }, tokens);
    // An "unsupported" polish state hides these groups only for an engine other than "cloud". With
    // Polish on and that state, "cloud" still shows both groups and another engine shows neither;
    // with Polish off they are hidden whatever the engine.
    if (prefs.Polish && !(prefs.PolishEngine != "cloud" && state.Polish.State == "unsupported")) {
      kit::Group(frame, c.Text(keys::ModelFormatGroup), [&] {
        kit::Card(frame, tokens).Children([&] {
          polish::Punctuation(frame, state, actions, tokens);
          kit::Divider(frame, tokens);
          polish::MatchApp(frame, state, actions, tokens);
        });
      }, tokens);
      kit::Group(frame, c.Text(keys::ContextGroup), [&] { polish::Context(frame, state, actions, tokens); }, tokens);
    }
  } else if (model == "recognition") {
    modelcard::Render(frame, state, actions, false, tokens);
    bool others = false;
    // The active bundle does not count, nor does one that was not evaluated. With an active A and
    // an unevaluated B, others stays false and the group is left out, heading included.
    for (const runtime::Bundle& b : state.Model.Bundles) others = others || (b.Evaluated && b.ID != state.Model.Active.ID);
    if (others) {
      kit::Group(frame, c.Text(keys::ModelOthers), [&] { modelchoice::Others(frame, state, actions, tokens); },
                 tokens);
    }
  } else if (model == "cloud") {
    // The name before :: is looked up among namespaces and types only, so cloud::Pages finds the
    // namespace although the member cloud, passed as an argument here, has the same name.
    frame.Column().Gap(28).Children([&] { cloud::Pages(frame, state, actions, cloud, tokens); });
  }
}

// With about set to "contributors" that page replaces all the cards; otherwise the cards are drawn
// from top to bottom. The members developer and showcaseClock are handed to the parts that use
// them, so their state lasts from one frame to the next.
void Page::About(tk::Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const copy::Catalog c = runtime::Copy({&state, &actions});
  if (about == "contributors") {
    contributors::Page(frame, tokens, [](const std::string& address) { links::Open(address); });
    return;
  }
  frame.Key("product");
  kit::Card(frame, tokens).Children([&] {
    frame.Key("showcase");
    frame.Column().Height(200).Children([&] {
      // Static storage keeps the array alive after this callback returns, so a view of it cannot
      // dangle.
      static constexpr std::array<float, 4> radii{13, 13, 0, 0};
      showcase::Render(frame, c, 0, holdkey::Legend(state.Preferences.HoldKey, "windows"), {}, tokens, radii,
                       showcaseClock);
    });
    frame.Row().Padding(16).Gap(10).AlignItems(tk::Align::Center).Children([&] {
      kit::Mark(frame, 44).Margin(-4);
      frame.Column().Gap(2).Children([&] {
        frame.Text(c.Text(keys::Title)).FontSize(15).FontWeight(600);
        developer.Version(frame, state, actions, tokens);
      });
      // Without notes for this version both the spacer and the button are left out. The growing
      // box takes up the free width and so pushes the button to the far end of the row.
      if (!whatsnew::Latest(state.Version).empty()) {
        frame.Box().Grow(1);
        frame.Key("whats-new");
        if (kit::Button(frame, kit::KindPlain, c.Text(keys::AboutWhatsNew), true, tokens).Clicked()) actions.ShowWhatsNew();
      }
    });
  });
  update::Card(frame, state, actions, tokens);
  diagnostics::Card(frame, state, actions, tokens);
  developer.Card(frame, state, actions, tokens);
  kit::Group(frame, c.Text(keys::NavPrivacy), [&] { Privacy(frame, c, tokens); }, tokens);
  // Set after the cards have been drawn, so the contributors page replaces them in the next frame.
  if (AboutLinks(frame, state, actions, tokens)) about = "contributors";
}

// The table holds copy keys, not texts. They are looked up in the catalog on each call, so the
// rows follow the language of the catalog passed in.
void Privacy(tk::Frame& frame, const copy::Catalog& catalog, Tokens tokens) {
  struct Promise {
    std::string_view icon, title, text;
  };
  static constexpr Promise rows[] = {
      {"cpu", keys::PrivacyLocal, keys::PrivacyLocalTxt},
      {"mic-off", keys::PrivacyAudio, keys::PrivacyAudioTxt},
      {"lock", keys::PrivacyLogs, keys::PrivacyLogsTxt},
      {"hard-drive-download", keys::PrivacyNetwork, keys::PrivacyNetTxt},
  };
  frame.Key("privacy");
  kit::Card(frame, tokens).Children([&] {
    bool first = true;
    for (const Promise& p : rows) {
      // A divider goes before each row but the first: four rows get three dividers and none at the
      // card's edges.
      if (!first) kit::Divider(frame, tokens);
      first = false;
      kit::RowFrame(frame.Row()).Gap(12).AlignItems(tk::Align::Center).Children([&] {
        frame.Icon(icons::Get(p.icon), 16).TextColor(tokens.Muted);
        frame.Row().Grow(1).Shrink(1).Gap(6).AlignItems(tk::Align::Center).Children([&] {
          frame.Text(catalog.Text(p.title)).FontSize(13).FontWeight(500).Shrink(1);
          kit::Hint(frame, catalog.Text(p.text), tokens);
        });
      });
    }
  });
}

namespace {

// The shown text and the opened address are separate, so a row can show a short name for a long
// address.
void Link(tk::Frame& frame, std::string_view text, const std::string& address) {
  if (frame.Link(text).Clicked()) links::Open(address);
}

}  // namespace

// Draws the card of links and opens the clicked address itself. Only the contributors row is left
// to the caller: the result is true when that row reports a click, and the caller then changes the
// page.
bool AboutLinks(tk::Frame& frame, const State& state, Actions& actions, Tokens tokens) {
  const copy::Catalog c = runtime::Copy({&state, &actions});
  const LinkSettings& l = Links();
  // Written inside the callback and read after Children returns, so this relies on the callback
  // running during that call.
  bool contributorsClicked = false;
  frame.Key("links");
  kit::Card(frame, tokens).Children([&] {
    kit::Row(frame, c.Text(keys::AboutTeam), "", tokens, [&] {
      frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
        frame.Image(assets::OrganisationAvatar())
            .Size(20, 20)
            .ImageFit(tk::Fit::Contain)
            .Radius(6)
            .Border(1, tokens.Hairline)
            .Clip();
        Link(frame, l.organisationName, l.organisation);
      });
    });
    kit::Divider(frame, tokens);
    kit::Row(frame, c.Text(keys::AboutSource), "", tokens, [&] { Link(frame, l.repositoryPath, l.repository); });
    kit::Divider(frame, tokens);
    kit::Row(frame, c.Text(keys::AboutX), "", tokens, [&] { Link(frame, l.xHandle, l.x); });
    kit::Divider(frame, tokens);
    kit::Row(frame, c.Text(keys::AboutCommunity), "", tokens, [&] {
      frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
        // The kit's application button takes a bitmap; Discord's mark is an icon.
        frame.Key(l.discord);
        tk::Element d = frame.Button();
        // The button holds only an icon, so its accessible name is the one text that says what it
        // opens.
        d.AccessibleName(c.Text(keys::AboutDiscord)).Size(28, 28).Center().Radius(8).Border(1, tokens.CardBorder);
        if (d.Hovered()) d.Background(frame.Theme().surface_hovered);
        d.Children([&] { frame.Icon(icons::Get("logos-discord"), 18); });
        if (d.Clicked()) links::Open(l.discord);
        // The address doubles as the key, which tells this button from the one before it.
        frame.Key(l.feishu);
        if (kit::AppButton(frame, assets::FeishuLogo(), c.Text(keys::AboutFeishu), tokens)) links::Open(l.feishu);
      });
    });
    kit::Divider(frame, tokens);
    kit::Row(frame, c.Text(keys::AboutFeedback), "", tokens, [&] {
      frame.Row().Gap(12).AlignItems(tk::Align::Center).Children([&] {
        // Feedback has two ways out: the link opens the new-issue address, while the button below
        // goes through actions and opens no address here.
        Link(frame, c.Text(keys::AboutFeedbackLink), l.newIssue);
        frame.Key("ask-agent");
        if (kit::Button(frame, kit::KindPlain, c.Text(keys::AboutAskAgent), true, tokens).Clicked()) actions.OpenFeedback();
      });
    });
    kit::Divider(frame, tokens);
    // The licence name is a fixed string, not a catalog text, so it reads the same in each
    // language.
    kit::Row(frame, c.Text(keys::AboutLicense), "", tokens, [&] { Link(frame, "AGPL-3.0", l.licence); });
    kit::Divider(frame, tokens);
    contributorsClicked = contributors::Row(frame, state, actions, tokens);
  });
  return contributorsClicked;
}

}  // namespace tovami::ui::settings

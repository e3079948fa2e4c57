/*
 * Draws the measured figures of a speech bundle and the list of other bundles the user can switch
 * to. Others filters the bundles in the state and reuses Metrics for each row, and Metrics builds
 * its row from Figure. A click is remembered while the card is drawn and sent as UseBundle
 * afterwards.
 */
#include "desktop/ui/features/modelchoice/modelchoice.h"

#include <string>
#include <string_view>
#include <utility>

#include "desktop/ui/entities/model/model.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/kit.h"

namespace tovami::ui::modelchoice {

namespace tk = platform::ui;
namespace keys = copy::keys;

namespace {
void Figure(tk::Frame& frame, const std::string& value, const std::string& label, const theme::Tokens& tokens) {
  frame.Column().Gap(2).Children([&] {
    frame.Text(value).FontSize(15).FontWeight(600).Features({"tnum"}).SingleLine();
    frame.Text(label).FontSize(11.5f).TextColor(tokens.Muted).SingleLine();
  });
}
}  // namespace

void Metrics(tk::Frame& frame, const copy::Catalog& catalog, const theme::Tokens& tokens, const runtime::Bundle& bundle) {
  // This array, not the map of rates, fixes the order from left to right. A rate under another
  // language key is not drawn.
  static const std::pair<std::string_view, std::string_view> kLanguages[] = {
      {"zh", keys::ModelMandarin}, {"en", keys::ModelEnglish}, {"mixed", keys::ModelMixed}};
  frame.Row().Gap(18).Children([&] {
    for (const auto& [language, label] : kLanguages) {
      const auto rate = bundle.ErrorRates.find(std::string(language));
      if (rate == bundle.ErrorRates.end()) continue;
      Figure(frame, catalog.Percent(rate->second), catalog.Text(label), tokens);
    }
    if (bundle.ReviewP95Ms > 0) Figure(frame, catalog.Millis(bundle.ReviewP95Ms), catalog.Text(keys::ModelLatency), tokens);
  });
}

void Others(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  // While a model is being provisioned or loaded the buttons stay visible but disabled, so no
  // second switch can be started from here.
  const bool busy = state.Model.State == "provisioning" || state.Model.State == "loading";
  std::string chosen;
  kit::Card(frame, tokens).Children([&] {
    // Tracks the first row actually drawn. Bundles can be skipped, so a position in the list would
    // not tell whether a divider is due.
    bool first = true;
    for (const runtime::Bundle& bundle : state.Model.Bundles) {
      if (!bundle.Evaluated || bundle.ID == state.Model.Active.ID) continue;
      if (!first) kit::Divider(frame, tokens);
      first = false;
      // The bundle ID keeps rows apart, since each one holds a button with the same key:
      // "x-one/use" and "x-three/use".
      frame.Key(bundle.ID);
      frame.Row().Gap(12).Padding({12, 16}).AlignItems(tk::Align::Center).Children([&] {
        frame.Column().Grow(1).Shrink(1).Gap(6).Children([&] {
          frame.Text(catalog.Text(model::NameKey(bundle.ID))).FontSize(13).FontWeight(500);
          Metrics(frame, catalog, tokens, bundle);
        });
        frame.Key("use");
        if (kit::Button(frame, kit::KindPlain, catalog.Text(keys::ModelUse), !busy, tokens).Clicked()) chosen = bundle.ID;
      });
    }
  });
  // Sent after the loop, so the bundles are no longer being iterated when the action runs. An
  // empty string means no button was clicked.
  if (!chosen.empty()) actions.UseBundle(chosen);
}

}  // namespace tovami::ui::modelchoice

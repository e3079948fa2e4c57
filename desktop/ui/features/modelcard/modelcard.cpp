#include "desktop/ui/features/modelcard/modelcard.h"

#include <string>

#include "desktop/ui/entities/model/model.h"
#include "desktop/ui/features/modelchoice/modelchoice.h"
#include "desktop/ui/features/provision/provision.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/kit/kit.h"

namespace tovami::ui::modelcard {

namespace tk = platform::ui;
namespace keys = copy::keys;

void Render(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, bool compact,
            const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const runtime::Model& model = state.Model;
  // A download that can be had is offered in the header; one that cannot, or needs room first,
  // says so in the block below, in full.
  const bool awaiting = model.State == "awaiting_download" && !model.Active.Unpinned && !provision::NoRoom(model);
  bool recommend = false;
  kit::Card(frame, tokens).Padding(16).Gap(12).Children([&] {
    frame.Row().Gap(10).AlignItems(tk::Align::Center).Children([&] {
      frame.Icon(icons::Get("cpu"), 16).TextColor(tokens.Muted);
      frame.Column().Grow(1).Shrink(1).Gap(1).Children([&] {
        const std::string title =
            model.Active.ID.empty() ? catalog.Text(keys::ModelNoEvaluation) : catalog.Text(model::NameKey(model.Active.ID));
        frame.Text(title).FontSize(13).FontWeight(600).SingleLine();
        const std::string subtitle = awaiting         ? provision::Offer(model, catalog)
                                     : model.Automatic ? catalog.Text(keys::PanelAutomatic)
                                                       : catalog.Text(keys::PanelChosen);
        // A panel of its own (keyed, so that it has an accessible object), so that the offer is
        // read out on its own and not folded into the card's name, which is its title.
        frame.Key("subtitle");
        frame.Column().Children([&] { frame.Text(subtitle).FontSize(11.5f).TextColor(tokens.Muted); });
      });
      if (awaiting) provision::DownloadButton(frame, state, actions, tokens);
      if (!model.Automatic && !compact) {
        frame.Key("use-recommended");
        recommend = kit::Button(frame, kit::KindPlain, catalog.Text(keys::ModelUseRecommend), true, tokens).Clicked();
      }
    });
    // Before the offer in the header is taken: a pin of the user's that was not used, and why.
    if (awaiting) provision::PinProblems(frame, model, catalog, tokens);
    if (!compact && model.Active.Evaluated) {
      frame.Text(catalog.Text(model.LatencyMeasured ? keys::ModelReason : keys::ModelReasonRemote))
          .FontSize(11.5f)
          .TextColor(tokens.Muted);
      modelchoice::Metrics(frame, catalog, tokens, model.Active);
    }
    if (!awaiting) provision::Progress(frame, state, actions, tokens);
  });
  if (recommend) actions.UseRecommendedBundle();
}

}  // namespace tovami::ui::modelcard

/*
 * Draws the model card in a test Window for a range of model states and checks which texts and
 * controls appear. Expected texts are mostly built from the same English catalog the card uses, so
 * a change of wording there does not break those checks. Buttons are then clicked, and the calls
 * held by RecordingActions show which action each one sends.
 */
#include "desktop/ui/features/modelcard/modelcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/entities/model/model.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::modelcard {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::RecordingActions;
using features::testing::Window;

// Each case draws the card afresh and checks presence and absence alike, since the card's parts
// replace one another: the offer takes the place of the automatic or chosen line, and the download
// button that of the progress block.
TEST(ModelCard, CompactAndFull) {
  const copy::Catalog en = copy::For("en");
  struct Case {
    std::string name, state, id;
    bool automatic, evaluated, measured, compact;
    std::vector<std::string> shown, hidden;
    bool download, recommend, progress;
  };
  // Must be built from the same byte count as Active.SizeBytes below, because the awaiting case
  // looks for this text in the card's subtitle.
  const std::string size = en.DownloadSize(900'000'000);
  const std::string reason = en.Text(keys::ModelReason), remote = en.Text(keys::ModelReasonRemote);
  const std::string mandarin = en.Text(keys::ModelMandarin);
  // The two chosen cases differ in compact, which removes both the figures and the way back to the
  // recommended bundle. In the awaiting case the model is automatic, yet the automatic line must
  // be hidden because the offer stands in its place. The unselected case has no ID and expects
  // neither a button nor progress.
  const std::vector<Case> cases{
      {"automatic", "ready", "qwen3-asr-0.6b", true, true, true, false,
       {en.Text(keys::PanelAutomatic), reason, mandarin}, {remote}, false, false, true},
      {"chosen", "ready", "qwen3-asr-0.6b", false, true, false, false,
       {en.Text(keys::PanelChosen), remote, mandarin}, {reason}, false, true, true},
      {"chosen compact", "ready", "qwen3-asr-0.6b", false, true, true, true,
       {en.Text(keys::PanelChosen)}, {reason, mandarin}, false, false, true},
      {"not evaluated", "loading", "qwen3-asr-0.6b", true, false, true, false,
       {en.Text(keys::PanelAutomatic)}, {reason, remote, mandarin}, false, false, true},
      {"awaiting", "awaiting_download", "qwen3-asr-0.6b", true, true, true, false,
       {size}, {en.Text(keys::PanelAutomatic)}, true, false, false},
      {"no evaluation", "unselected", "", true, false, false, true,
       {en.Text(keys::ModelNoEvaluation)}, {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::State s;
    s.Model.State = c.state;
    s.Model.Active.ID = c.id;
    s.Model.Active.SizeBytes = 900'000'000;
    s.Model.Active.Evaluated = c.evaluated;
    // A single rate is enough: the Mandarin label appears exactly when the figures are drawn, so
    // its presence or absence stands for the whole metrics row.
    s.Model.Active.ErrorRates = {{"zh", 0.05}};
    s.Model.Automatic = c.automatic;
    s.Model.LatencyMeasured = c.measured;
    RecordingActions actions(s);
    Window w(520, 300, [&](tk::Frame& f, const theme::Tokens& t) { Render(f, s, actions, c.compact, t); });
    w.ui.Step();
    // Without an ID the title is the "no evaluation" text, which that case already lists under
    // shown.
    if (!c.id.empty()) {
      EXPECT_NE(w.ui.Named(en.Text(model::NameKey(c.id))), nullptr);
    }
    for (const std::string& text : c.shown) EXPECT_NE(w.ui.Named(text), nullptr) << text;
    for (const std::string& text : c.hidden) EXPECT_EQ(w.ui.Named(text), nullptr) << text;
    EXPECT_EQ(w.ui.Find("download-model") != nullptr, c.download);
    EXPECT_EQ(w.ui.Find("use-recommended") != nullptr, c.recommend);
    // Progress can be drawn as a bar or as a ready line depending on the state, so either key
    // counts.
    EXPECT_EQ(w.ui.Find("bar") != nullptr || w.ui.Find("ready") != nullptr, c.progress);
    if (c.download) {
      w.ui.Click("download-model");
      // Comparing the whole list also proves that drawing the card sent no action by itself.
      EXPECT_EQ(actions.calls, std::vector<std::string>{"RetryModel"});
    }
    if (c.recommend) {
      EXPECT_EQ(w.ui.Get("use-recommended").name, en.Text(keys::ModelUseRecommend));
      w.ui.Click("use-recommended");
      EXPECT_EQ(actions.calls, std::vector<std::string>{"UseRecommendedBundle"});
    }
  }
}

// The card that offers the download in its header says, above it, which pin of the user's was
// not used and why; with no problem it says nothing of pins.
TEST(ModelCard, ARefusedPinIsSaidBesideTheOffer) {
  const std::string problem = "/p/model-pins.jsonl:1: its url \"http://127.0.0.1:9/x.gguf\" does not start with https:// or file://";
  // Both runs expect the download button, so a refused pin must not withdraw the offer.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    runtime::State s;
    s.Model.State = "awaiting_download";
    s.Model.Active.ID = "qwen3-asr-0.6b";
    s.Model.Active.SizeBytes = 900'000'000;
    if (refused) s.Model.PinProblems = {problem};
    RecordingActions actions(s);
    Window w(520, 300, [&](tk::Frame& f, const theme::Tokens& t) { Render(f, s, actions, false, t); });
    w.ui.Step();
    EXPECT_NE(w.ui.Find("download-model"), nullptr);
    // Comparing the lookup with refused covers both directions: the sentence must be there when a
    // problem is set and missing otherwise. The wording is spelled out here, so changing the
    // English copy means changing this line too.
    EXPECT_EQ(w.ui.Named("An entry of your model pin file was not used: " + problem) != nullptr, refused);
  }
}

}  // namespace
}  // namespace tovami::ui::modelcard

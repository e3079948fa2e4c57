/*
 * Tests the figures of a bundle and the list of bundles to switch to, each drawn in a test Window.
 * Bundle builds the inputs, element lookups by name or key show what was drawn, and
 * RecordingActions shows what a click sent.
 */
#include "desktop/ui/features/modelchoice/modelchoice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::modelchoice {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::FeaturesOf;
using features::testing::RecordingActions;
using features::testing::Window;

// Sets just the fields these tests depend on; a p95 of 0 stands for a latency that was not
// measured.
runtime::Bundle Bundle(std::string id, bool evaluated, std::map<std::string, double> rates, double p95) {
  runtime::Bundle b;
  b.ID = std::move(id);
  b.Evaluated = evaluated;
  b.ErrorRates = std::move(rates);
  b.ReviewP95Ms = p95;
  return b;
}

TEST(ModelChoice, MetricsShowOnlyWhatWasMeasured) {
  const copy::Catalog en = copy::For("en");
  struct Case {
    runtime::Bundle bundle;
    std::vector<std::string> shown, hidden;
  };
  // The first bundle has every figure. The second has one rate and a latency of 0, so the other
  // two languages and the latency must leave no label behind, not even an empty one.
  const std::vector<Case> cases{
      {Bundle("a", true, {{"zh", 0.052}, {"en", 0.081}, {"mixed", 0.1}}, 412.4),
       {en.Percent(0.052), en.Text(keys::ModelMandarin), en.Percent(0.081), en.Text(keys::ModelEnglish),
        en.Percent(0.1), en.Text(keys::ModelMixed), en.Millis(412.4), en.Text(keys::ModelLatency)},
       {}},
      {Bundle("b", true, {{"en", 0.07}}, 0),
       {en.Percent(0.07), en.Text(keys::ModelEnglish)},
       {en.Text(keys::ModelMandarin), en.Text(keys::ModelMixed), en.Text(keys::ModelLatency)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle.ID);
    Window w(500, 100, [&](tk::Frame& f, const theme::Tokens& t) { Metrics(f, en, t, c.bundle); });
    w.ui.Step();
    for (const std::string& text : c.shown) EXPECT_NE(w.ui.Named(text), nullptr) << text;
    for (const std::string& text : c.hidden) EXPECT_EQ(w.ui.Named(text), nullptr) << text;
  }
  Window w(500, 100, [&](tk::Frame& f, const theme::Tokens& t) { Metrics(f, en, t, cases[0].bundle); });
  w.ui.Step();
  // Tabular digits are requested on the value's own text element, so the check goes through the ID
  // of the element named by that value.
  EXPECT_EQ(FeaturesOf(w.ui, w.ui.Named(en.Percent(0.052))->id), std::vector<std::string>{"tnum"});
  const tk::ElementInfo* a = w.ui.Named(en.Percent(0.052));
  const tk::ElementInfo* b = w.ui.Named(en.Percent(0.081));
  EXPECT_LT(a->bounds.x, b->bounds.x);  // Mandarin first
}

TEST(ModelChoice, OthersListEvaluatedInactiveBundles) {
  runtime::State s;
  s.Model.State = "ready";
  s.Model.Active = Bundle("qwen3-asr-0.6b", true, {}, 0);
  // One bundle for each outcome: the active one and the unevaluated "x-two" are left out, "x-one"
  // is listed with figures, and "x-three" is listed although it has no rates and no latency.
  s.Model.Bundles = {s.Model.Active, Bundle("x-one", true, {{"zh", 0.04}}, 300), Bundle("x-two", false, {}, 0),
                     Bundle("x-three", true, {}, 0)};
  RecordingActions actions(s);
  Window w(500, 300, [&](tk::Frame& f, const theme::Tokens& t) { Others(f, s, actions, t); });
  w.ui.Step();
  EXPECT_EQ(w.ui.Find("qwen3-asr-0.6b"), nullptr);
  EXPECT_EQ(w.ui.Find("x-two"), nullptr);
  ASSERT_NE(w.ui.Find("x-one"), nullptr);
  ASSERT_NE(w.ui.Find("x-three"), nullptr);
  // Rows keep the order of the state's list, even with a skipped bundle between them.
  EXPECT_LT(w.ui.Get("x-one").bounds.y, w.ui.Get("x-three").bounds.y);
  EXPECT_TRUE(w.ui.Get("x-one/use").enabled);
  w.ui.Click("x-three/use");
  EXPECT_EQ(actions.calls, std::vector<std::string>{"UseBundle:x-three"});

  // The window draws from s by reference, so changing the state and stepping redraws the same list
  // with its buttons disabled.
  for (const std::string state : {"provisioning", "loading"}) {
    s.Model.State = state;
    w.ui.Step();
    EXPECT_FALSE(w.ui.Get("x-one/use").enabled) << state;
    EXPECT_FLOAT_EQ(w.ui.Get("x-one/use").look.opacity, 0.64f);
  }
}

}  // namespace
}  // namespace tovami::ui::modelchoice

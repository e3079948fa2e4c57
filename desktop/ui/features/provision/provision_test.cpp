/*
 * Checks the provision card on two levels: the pure functions by their return values, and the
 * drawn block by finding elements by key or name in an offscreen window. Most tests are tables of
 * models, each put into a state that Progress then draws. Clicks go to a recording double of the
 * actions, whose list of calls is compared by name. Many expected sentences are written out in
 * full, so a change to the English catalogue can fail these tests even when the logic still holds.
 */
#include "desktop/ui/features/provision/provision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::provision {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using features::testing::ClickNamed;
using features::testing::FeaturesOf;
using features::testing::RecordingActions;
using features::testing::Window;

// Builds a model with just its state, phase and byte counts. The other fields keep their defaults,
// so assigning a fresh one also wipes the failure, the trouble and the sizes of the case before.
runtime::Model Of(std::string state, std::string phase, std::int64_t done, std::int64_t total) {
  runtime::Model m;
  m.State = std::move(state);
  m.Phase = std::move(phase);
  m.Done = done;
  m.Total = total;
  return m;
}

// Runs both functions over the same models, since the bar and the phase line must agree on what is
// going on.
TEST(Provision, FractionAndPhase) {
  struct Case {
    runtime::Model model;
    float fraction;
    std::string_view phase;
  };
  // The rows cover the edges: more done than the total caps at 1, a total of 0 gives −1 and not a
  // division, and full counts while verifying or extracting stay indeterminate. The "warming" row
  // fixes how an unknown state behaves: a fraction from its phase, but no phase line.
  const std::vector<Case> cases{
      {Of("provisioning", "downloading", 25, 100), 0.25f, keys::ModelDownloading},
      {Of("provisioning", "downloading", 300, 100), 1, keys::ModelDownloading},
      {Of("provisioning", "downloading", 10, 0), -1, keys::ModelDownloading},
      {Of("provisioning", "verifying", 100, 100), -1, keys::ModelVerifying},
      {Of("provisioning", "extracting", 100, 100), -1, keys::ModelUnpacking},
      {Of("provisioning", "preparing", 30, 120), 0.25f, keys::ModelPreparing},
      {Of("provisioning", "preparing", 0, 0), -1, keys::ModelPreparing},
      {Of("provisioning", "stalled", 25, 100), 0.25f, keys::ModelStalled},
      {Of("provisioning", "", 0, 0), -1, keys::ModelDownloading},
      {Of("loading", "downloading", 50, 100), -1, keys::ModelLoading},
      {Of("ready", "ready", 100, 100), -1, keys::ModelVerified},
      {Of("warming", "downloading", 50, 100), 0.5f, ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, which would otherwise point at the shared loop body
    // alone.
    SCOPED_TRACE(c.model.State + "/" + c.model.Phase);
    EXPECT_FLOAT_EQ(Fraction(c.model), c.fraction);
    EXPECT_EQ(PhaseKey(c.model), c.phase);
  }
  // These call the overload that takes a code, where no model can say that it is unpinned. A code
  // without a text of its own and a default one both end at the general title.
  EXPECT_EQ(FailureKey(domain::ErrorCode("ARTIFACT_UNVERIFIED")), keys::ModelFailChecksum);
  EXPECT_EQ(FailureKey(domain::ErrorCode("PROVISIONING_FAILED")), keys::ModelFailNetwork);
  EXPECT_EQ(FailureKey(domain::ErrorCode("MODEL_MISSING")), keys::FailModelTitle);
  EXPECT_EQ(FailureKey(domain::ErrorCode()), keys::FailModelTitle);
}

// The member order matters: members are built from top to bottom, and actions and window both
// refer to state. The draw callback holds this, so a copied or moved Fixture would go on drawing
// from the old one.
struct Fixture {
  runtime::State state;
  RecordingActions actions{state};
  Window window{420, 160, [this](tk::Frame& f, const theme::Tokens& t) { Progress(f, state, actions, t); }};
  tk::Offscreen& Ui() { return window.ui; }
};

// Takes one fixture through several states in turn, so it also shows that a block gives way to the
// next when the state changes.
TEST(Provision, BlockPerState) {
  const copy::Catalog en = copy::For("en");
  const theme::Tokens t = theme::Resolve(false);
  Fixture fx;
  fx.state.Model = Of("ready", "", 0, 0);
  // The ready block enters with a transition, so the window is settled here; the later states are
  // given a single step.
  fx.Ui().Settle();
  ASSERT_NE(fx.Ui().Find("ready"), nullptr);
  EXPECT_NE(fx.Ui().Named(en.Text(keys::ModelVerified)), nullptr);
  EXPECT_EQ(fx.Ui().Find("bar"), nullptr);

  // No trouble is set in these rows, so FailureText falls through to the key for the code.
  // IO_FAILED has no text of its own and gets the general title.
  for (const auto& [code, key] : std::vector<std::pair<std::string, std::string_view>>{
           {"ARTIFACT_UNVERIFIED", keys::ModelFailChecksum}, {"PROVISIONING_FAILED", keys::ModelFailNetwork},
           {"IO_FAILED", keys::FailModelTitle}}) {
    SCOPED_TRACE(code);
    fx.state.Model = Of("failed", "", 0, 0);
    // Set after the model is replaced, as the assignment above clears it.
    fx.state.Model.Failure = domain::ErrorCode(code);
    fx.Ui().Step();
    ASSERT_NE(fx.Ui().Find("failed"), nullptr);
    EXPECT_NE(fx.Ui().Named(en.Text(key)), nullptr);
    EXPECT_NE(fx.Ui().Named(en.Text(keys::Retry)), nullptr);
  }

  fx.state.Model = Of("unselected", "", 0, 0);
  fx.Ui().Step();
  EXPECT_NE(fx.Ui().Named(en.Text(keys::ModelNoEvaluation)), nullptr);
  EXPECT_EQ(fx.Ui().Find("bar"), nullptr);

  fx.state.Model = Of("awaiting_download", "", 0, 0);
  // Only the size is given. Offer answers with DownloadSize alone when FreeBytes is negative, so
  // this case relies on the model's default for that field.
  fx.state.Model.Active.SizeBytes = 1'500'000'000;
  fx.Ui().Step();
  EXPECT_NE(fx.Ui().Named(en.DownloadSize(1'500'000'000)), nullptr);
  // Emptied so that the comparison below sees this click and nothing earlier.
  fx.actions.calls.clear();
  fx.Ui().Click("download-model");
  EXPECT_EQ(fx.actions.calls, std::vector<std::string>{"RetryModel"});
  EXPECT_EQ(fx.Ui().Get("download-model").look.text_color, t.AccentText);  // primary
}

// A bundle whose files this build cannot verify fails before any byte is fetched: its card says
// so, and the corrupted-file text stays for a pinned file that did not match.
TEST(Provision, AnUnpinnedModelIsNeverCalledCorrupted) {
  // Both languages are loaded because the end of the test also checks that the Chinese text is a
  // translation.
  const copy::Catalog en = copy::For("en"), zh = copy::For("zh-CN");
  struct Case {
    bool unpinned;
    std::string code;
    std::string_view key;
  };
  // The first two rows differ in the pin alone and get different texts. The last two show that
  // being unpinned doesn't hide a network failure or a general one.
  const Case cases[] = {
      {true, "ARTIFACT_UNVERIFIED", keys::ModelFailUnpinned},
      {false, "ARTIFACT_UNVERIFIED", keys::ModelFailChecksum},
      {true, "PROVISIONING_FAILED", keys::ModelFailNetwork},
      {true, "IO_FAILED", keys::FailModelTitle},
  };
  Fixture fx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + (c.unpinned ? " unpinned" : " pinned"));
    fx.state.Model = Of("failed", "", 0, 0);
    fx.state.Model.Active.Unpinned = c.unpinned;
    fx.state.Model.Failure = domain::ErrorCode(c.code);
    // The key is checked first and the drawn text after it, which tells a wrong choice of key from
    // a wrong drawing.
    EXPECT_EQ(FailureKey(fx.state.Model), c.key);
    fx.Ui().Step();
    EXPECT_NE(fx.Ui().Named(en.Text(c.key)), nullptr);
  }
  // Fixes the wording itself: no hint of corruption, and a pointer to where the user can read on.
  // The quotation marks are the curly ones of the catalogue.
  EXPECT_EQ(en.Text(keys::ModelFailUnpinned).find("corrupt"), std::string::npos);
  EXPECT_NE(en.Text(keys::ModelFailUnpinned).find("“Models” section of the README"), std::string::npos);
  // Equal texts would mean that the English one stands in for the Chinese.
  EXPECT_NE(zh.Text(keys::ModelFailUnpinned), en.Text(keys::ModelFailUnpinned));
  EXPECT_NE(zh.Text(keys::ModelFailUnpinned).find("README"), std::string::npos);
}

// A failure with no code and no trouble still offers Retry, as Retryable asks only for a source
// and an empty Trouble.Text. The button has no key of its own, so it is clicked by its label.
TEST(Provision, RetryOfAFailure) {
  const copy::Catalog en = copy::For("en");
  Fixture fx;
  fx.state.Model = Of("failed", "", 0, 0);
  fx.Ui().Settle();
  ClickNamed(fx.Ui(), en.Text(keys::Retry));
  EXPECT_EQ(fx.actions.calls, std::vector<std::string>{"RetryModel"});
}

// What a failed download kept can be removed from the card; with nothing kept there is no Remove.
TEST(Provision, RemoveFreesWhatAFailedDownloadKept) {
  const copy::Catalog en = copy::For("en");
  // Both values are spelled as int64_t because a braced list needs one element type. Zero is the
  // boundary: Remove needs more than 0 bytes kept.
  for (const std::int64_t kept : {std::int64_t{0}, std::int64_t{2'300'000'000}}) {
    SCOPED_TRACE(kept);
    // Built by hand instead of with Fixture, whose window is 160 high.
    runtime::State state;
    RecordingActions actions{state};
    state.Model = Of("failed", "", 0, 0);
    state.Model.Failure = domain::ErrorCode("PROVISIONING_FAILED");
    state.Model.Trouble.KeptBytes = kept;
    // Tall enough for the notice's two sentences and its buttons.
    Window window{420, 320, [&](tk::Frame& f, const theme::Tokens& t) { Progress(f, state, actions, t); }};
    window.ui.Settle();
    EXPECT_NE(window.ui.Named(en.Text(keys::Retry)), nullptr);
    // Comparing the two truths checks both directions: Remove must be missing at 0 and present at
    // 2.3 GB.
    EXPECT_EQ(window.ui.Named(en.Text(keys::Remove)) != nullptr, kept > 0);
    if (kept > 0) {
      ClickNamed(window.ui, en.Text(keys::Remove));
      // The whole list is compared, so a Remove that also started a retry would fail.
      EXPECT_EQ(actions.calls, std::vector<std::string>{"DiscardModelDownload"});
    }
  }
}

TEST(Provision, BarAndBytes) {
  const copy::Catalog en = copy::For("en");
  struct Case {
    runtime::Model model;
    // Two separate flags, as a known amount doesn't imply a known total: 10 bytes of 0 are shown
    // as a figure while the bar stays indeterminate.
    bool determinate, bytes;
  };
  const std::vector<Case> cases{
      {Of("provisioning", "downloading", 25, 100), true, true},
      {Of("provisioning", "downloading", 300, 100), true, true},
      {Of("provisioning", "downloading", 10, 0), false, true},
      // A server that sends nothing: said beside the bytes so far and Cancel.
      {Of("provisioning", "stalled", 25, 100), true, true},
      {Of("provisioning", "verifying", 100, 100), false, false},
      {Of("provisioning", "extracting", 100, 100), false, false},
      {Of("loading", "downloading", 50, 100), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.State + "/" + c.model.Phase + "/" + std::to_string(c.model.Total));
    // A new fixture for each row, so no bar or button is left over from the row before.
    Fixture fx;
    fx.state.Model = c.model;
    fx.Ui().Step();
    const tk::ElementInfo& bar = fx.Ui().Get("bar");
    // Built from the same catalogue calls as Progress, so this checks how the name is put together
    // and not the wording.
    EXPECT_EQ(bar.role, tk::Role::ProgressBar);
    // Named by its phase and, while it downloads, how much of how much ("187 MB of 400 MB").
    EXPECT_EQ(bar.name, en.Text(PhaseKey(c.model)) + (c.bytes ? " " + en.Progress(c.model.Done, c.model.Total) : ""));
    // An indeterminate bar is expected to carry no value at all; the −1 from Fraction must not
    // come through as one.
    EXPECT_EQ(bar.value.has_value(), c.determinate);
    if (c.determinate) {
      EXPECT_FLOAT_EQ(static_cast<float>(*bar.value), Fraction(c.model));
    }
    const tk::ElementInfo* bytes = fx.Ui().Named(en.Progress(c.model.Done, c.model.Total));
    // For verifying, extracting and loading the counts are in the model but must not be drawn.
    EXPECT_EQ(bytes != nullptr, c.bytes);
    // Whatever the phase says, the work can be stopped while it is under way.
    EXPECT_EQ(fx.Ui().Find("cancel-model") != nullptr, c.model.State == "provisioning");
    if (bytes) {
      // Looked up by the figure's own id, so the digits' feature is checked on that text and not
      // on the phase beside it.
      EXPECT_EQ(FeaturesOf(fx.Ui(), bytes->id), std::vector<std::string>{"tnum"});
    }
  }
}

// Before any click the block says whether the model can be had: no Download where there is no
// source, the room it needs where it lacks it, else the download and the room; after a broken
// download, what is left of it. Sizes are decimal, as the hub gives them, and never wrap apart.
TEST(Provision, TheOfferSaysBeforeAnyClickWhetherTheModelCanBeHad) {
  const copy::Catalog en = copy::For("en");
  struct Case {
    const char* name;
    bool unpinned;
    // A free value of −1 stands for unknown room.
    std::int64_t need, free, fetched;
    std::string text;
    bool download;
  };
  const std::vector<Case> cases{
      {"no source", true, 0, -1, 0, en.Text(keys::ModelNoSource), false},
      {"room unknown", false, 6'879'164'549, -1, 0, en.DownloadSize(4'703'055'333), true},
      {"room enough", false, 6'879'164'549, 20'000'000'000, 0,
       "Downloads 4.70\u00a0GB once · needs 6.88\u00a0GB free, 20.00\u00a0GB are free", true},
      {"room short", false, 6'879'164'549, 2'254'857'830, 0,
       "Needs 6.88\u00a0GB free in /home/u/.local/share/Tovami/models; 2.25\u00a0GB are free. Free some space, then "
       "check again.",
       false},
      {"part of it fetched", false, 3'879'164'549, 20'000'000'000, 3'000'000'000,
       "1.70\u00a0GB left to download of 4.70\u00a0GB · needs 3.88\u00a0GB free, 20.00\u00a0GB are free", true},
      {"part of it fetched, room unknown", false, 3'879'164'549, -1, 3'000'000'000,
       "1.70\u00a0GB left to download of 4.70\u00a0GB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.state.Model = Of("awaiting_download", "", 0, 0);
    fx.state.Model.Active.SizeBytes = 4'703'055'333;
    fx.state.Model.Active.Unpinned = c.unpinned;
    fx.state.Model.NeedBytes = c.need;
    fx.state.Model.FreeBytes = c.free;
    fx.state.Model.FetchedBytes = c.fetched;
    // Shown only where room is short, but set for each row so that a sentence naming it by mistake
    // would be caught.
    fx.state.Model.Folder = "/home/u/.local/share/Tovami/models";
    fx.Ui().Step();
    // Checks the sentence by itself and then in the window, as Progress draws it by two routes: in
    // a notice when the model can't be had, in a plain row otherwise.
    EXPECT_EQ(Offer(fx.state.Model, en), c.text);
    EXPECT_NE(fx.Ui().Named(c.text), nullptr);
    EXPECT_EQ(fx.Ui().Find("download-model") != nullptr, c.download);
  }
}

// A failure says what the store found, and offers "Try again" only where trying again can work.
TEST(Provision, AFailureSaysWhatToDoAndOffersOnlyWhatCanWork) {
  const copy::Catalog en = copy::For("en");
  struct Case {
    const char* name;
    std::string code;
    // Filled by position in the rows below: need, free, folder, file, HTTP status, import reason,
    // kept bytes, redirect reason, cause, source, pinned bytes. A field added in the middle of the
    // struct would shift the values after it.
    runtime::ModelTrouble trouble;
    bool unpinned;
    std::string text;
    bool retry;
  };
  // The rows follow the branches of FailureText, and several would fit more than one. The full
  // disk has a need of 250 MB but must get the sentence naming the file; the oversized file shares
  // its code with the digest rows; the redirect names a file, but its code keeps it out of the
  // digest text. The 8'192 kept bytes read as 0.1 MB, not as 0. The import row must end without a
  // retry.
  const std::vector<Case> cases{
      {"too little room", "PROVISIONING_FAILED",
       {6'879'164'549, 2'254'857'830, "/m", "", 0, "", 0, "", "download_room", "", 0}, false,
       "Needs 6.88\u00a0GB free in /m; 2.25\u00a0GB are free. Free some space, then check again.", true},
      {"a digest", "ARTIFACT_UNVERIFIED",
       {0, 0, "", "model-00002-of-00002.safetensors", 0, "", 0, "", "download_digest", "huggingface.co", 0}, false,
       "model-00002-of-00002.safetensors from huggingface.co does not match its pinned SHA-256, so nothing was "
       "installed. Try again to fetch it anew.",
       true},
      {"a digest from a mirror, with what matched kept", "ARTIFACT_UNVERIFIED",
       {0, 0, "", "config.json", 0, "", 8'192, "", "download_digest", "127.0.0.1:8080", 0}, false,
       "config.json from 127.0.0.1:8080 does not match its pinned SHA-256, so nothing was installed. Try again to "
       "fetch it anew. 0.1\u00a0MB of the download is kept: Try again goes on from there, or Remove frees it.",
       true},
      {"a pinned file of this machine with other bytes", "ARTIFACT_UNVERIFIED",
       {0, 0, "", "Tiny-Q8_0.gguf", 0, "", 0, "", "download_digest", "", 0}, false,
       "Tiny-Q8_0.gguf does not match its pinned SHA-256, so nothing was installed. Try again to fetch it anew.", true},
      {"longer than its pin", "ARTIFACT_UNVERIFIED",
       {0, 0, "", "Tiny-Q8_0.gguf", 0, "", 0, "", "download_oversized", "127.0.0.1:8080", 400'000'000}, false,
       "Tiny-Q8_0.gguf from 127.0.0.1:8080 is larger than its pinned 400\u00a0MB, so nothing of it was kept. Try again; if "
       "it comes larger again, its pin is out of date.",
       true},
      {"a full disk", "PROVISIONING_FAILED",
       {250'000'000, 0, "/m", "Tiny-Q8_0.gguf", 0, "", 150'000'000, "", "download_full", "127.0.0.1:8080", 0}, false,
       "The disk filled up while Tiny-Q8_0.gguf was downloading: it needs 250\u00a0MB more free in /m; 0\u00a0MB are "
       "free. Free some space, then try again. 150\u00a0MB of the download is kept: Try again goes on from there, or "
       "Remove frees it.",
       true},
      {"a folder that cannot be written", "PROVISIONING_FAILED",
       {0, 0, "/m", "Tiny-Q8_0.gguf", 0, "", 0, "", "download_write", "", 0}, false,
       "The download of Tiny-Q8_0.gguf could not be written in /m. Check that the folder can be written, then try again.",
       true},
      {"a lost connection, with the part kept", "PROVISIONING_FAILED",
       {0, 0, "", "model-00001-of-00002.safetensors", 0, "", 2'300'000'000, "", "", "", 0}, false,
       en.Text(keys::ModelFailNetwork) + " 2.30\u00a0GB of the download is kept: Try again goes on from there, or Remove frees it.",
       true},
      {"a redirect", "PROVISIONING_FAILED",
       {0, 0, "", "config.json", 0, "", 0, "the server at http://hub/x redirected to a ftp: address, which is not followed", "download_redirect", "", 0},
       false,
       "The download was not followed where the model hub sent it: the server at http://hub/x redirected to a ftp: "
       "address, which is not followed. Try again later; HF_ENDPOINT names a mirror.",
       true},
      {"the hub", "PROVISIONING_FAILED", {0, 0, "", "", 403, "", 0, "", "", "", 0}, false,
       "The model hub refused the download (HTTP 403). Try again later; HF_ENDPOINT names a mirror and HF_TOKEN a token.",
       true},
      {"the import", "PROVISIONING_FAILED", {0, 0, "", "", 0, "config.json names no known family", 0, "", "", "", 0}, false,
       "The downloaded model could not be prepared: config.json names no known family", false},
      {"no source", "ARTIFACT_UNVERIFIED", {}, true, en.Text(keys::ModelFailUnpinned), false},
      {"the network", "PROVISIONING_FAILED", {}, false, en.Text(keys::ModelFailNetwork), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.state.Model = Of("failed", "", 0, 0);
    fx.state.Model.Failure = domain::ErrorCode(c.code);
    fx.state.Model.Trouble = c.trouble;
    // Set apart from the trouble, as it belongs to the bundle: the "no source" row has an empty
    // trouble and gets its text from this flag and the code.
    fx.state.Model.Active.Unpinned = c.unpinned;
    fx.Ui().Step();
    EXPECT_EQ(FailureText(fx.state.Model, en), c.text);
    EXPECT_NE(fx.Ui().Named(c.text), nullptr);
    // The label depends on the cause, so the row for too little room looks for "check again"
    // wording where the others look for Retry. For the import and no-source rows the same search
    // must find nothing.
    const std::string_view again = c.trouble.Cause == "download_room" ? keys::ModelCheckRoom : keys::Retry;
    EXPECT_EQ(fx.Ui().Named(en.Text(again)) != nullptr, c.retry);
  }
}

// Without room the card offers no Download: it looks again once space is freed, and removes
// what an earlier try kept.
TEST(Provision, WithoutRoomTheCardLooksAgainAndRemovesWhatWasKept) {
  const copy::Catalog en = copy::For("en");
  // Run with nothing kept and with 150 MB kept, which is what decides whether Remove is drawn.
  for (const std::int64_t kept : {std::int64_t{0}, std::int64_t{150'000'000}}) {
    SCOPED_TRACE(kept);
    runtime::State state;
    RecordingActions actions{state};
    state.Model = Of("awaiting_download", "", 0, 0);
    state.Model.Active.SizeBytes = 400'000'000;
    // What was kept no longer counts as needed: 400 MB less 150 MB leaves 250 MB, still above the
    // 105 MB free. Both rounds therefore stay in the no-room card.
    state.Model.NeedBytes = 400'000'000 - kept;
    state.Model.FreeBytes = 105'000'000;
    state.Model.FetchedBytes = kept;
    state.Model.Folder = "/m";
    Window window{420, 320, [&](tk::Frame& f, const theme::Tokens& t) { Progress(f, state, actions, t); }};
    window.ui.Settle();
    // The button must be absent altogether, not just disabled.
    EXPECT_EQ(window.ui.Find("download-model"), nullptr);
    EXPECT_EQ(window.ui.Named(en.Text(keys::Remove)) != nullptr, kept > 0);
    // Looking again goes through RetryModel, the same action as Download and Retry.
    ClickNamed(window.ui, en.Text(keys::ModelCheckRoom));
    EXPECT_EQ(actions.calls, std::vector<std::string>{"RetryModel"});
    if (kept > 0) {
      ClickNamed(window.ui, en.Text(keys::Remove));
      // The list isn't cleared between the clicks, so it holds both calls in order. The extra
      // parentheses are needed because the macro would otherwise split its argument at the comma
      // inside the braces.
      EXPECT_EQ(actions.calls, (std::vector<std::string>{"RetryModel", "DiscardModelDownload"}));
    }
  }
}

// A pin the program refused is said in the window, with why, beside the catalogue's own offer
// or a failure; not on the terminal alone.
TEST(Provision, ARefusedPinIsSaidInTheWindow) {
  const copy::Catalog en = copy::For("en"), zh = copy::For("zh-CN");
  // Holds a path, a line number, quotes and a URL, so it also shows that the reason reaches the
  // window unaltered.
  const std::string problem =
      "/home/u/.config/tovami/model-pins.jsonl:3: its url \"http://127.0.0.1:8080/x.gguf\" does not start with https:// "
      "or file://";
  // The two states in which Progress draws the refused pins; the same model serves both.
  for (const char* state_name : {"awaiting_download", "failed"}) {
    SCOPED_TRACE(state_name);
    runtime::State state;
    RecordingActions actions{state};
    state.Model = Of(state_name, "", 0, 0);
    state.Model.Active.SizeBytes = 4'703'055'333;
    // Read by the failure card alone; the offer ignores it, as the failure card ignores the size
    // above.
    state.Model.Failure = domain::ErrorCode("PROVISIONING_FAILED");
    state.Model.PinProblems = {problem};
    Window window{420, 320, [&](tk::Frame& f, const theme::Tokens& t) { Progress(f, state, actions, t); }};
    window.ui.Settle();
    // The English sentence is spelled out, so both the lead-in and the reason after it are fixed.
    EXPECT_NE(window.ui.Named("An entry of your model pin file was not used: " + problem), nullptr);
  }
  // For Chinese it is enough that the reason survives the formatting, wherever the sentence places
  // it.
  EXPECT_NE(zh.Format(keys::FormatModelPinRefused, {{"reason", problem}}).find(problem), std::string::npos);
}

// The import is a phase of its own with its own progress, and the work can be cancelled.
TEST(Provision, PreparingShowsItsProgressAndTheWorkCanBeCancelled) {
  const copy::Catalog en = copy::For("en");
  Fixture fx;
  // 60 of 240 is 0.25, a value that a float holds exactly.
  fx.state.Model = Of("provisioning", "preparing", 60, 240);
  fx.Ui().Step();
  const tk::ElementInfo& bar = fx.Ui().Get("bar");
  // The phase and the percentage are joined by one space. The phase is written out here, so a new
  // wording in the catalogue must be matched.
  EXPECT_EQ(bar.name, "Preparing the model… " + en.Percent(0.25));
  // Asserted, as the next line reads the value and must not do so when the bar is indeterminate.
  ASSERT_TRUE(bar.value);
  EXPECT_FLOAT_EQ(static_cast<float>(*bar.value), 0.25f);
  EXPECT_NE(fx.Ui().Named(en.Percent(0.25)), nullptr);
  // Preparing is told as a percentage; its counts must not appear as bytes downloaded.
  EXPECT_EQ(fx.Ui().Named(en.Progress(60, 240)), nullptr);
  // Cancel has a key, so it is clicked by that and not by its label.
  fx.Ui().Click("cancel-model");
  EXPECT_EQ(fx.actions.calls, std::vector<std::string>{"CancelModel"});

  // Loading is no longer something to cancel.
  fx.state.Model = Of("loading", "", 0, 0);
  fx.Ui().Step();
  EXPECT_EQ(fx.Ui().Find("cancel-model"), nullptr);
}

}  // namespace
}  // namespace tovami::ui::provision

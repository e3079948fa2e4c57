/*
 * Draws the speech model's card from the model's state and turns its figures into sentences.
 * Progress picks one block by State: a verified badge, a failure notice, a plain line, an offer,
 * or a bar with its phase. The sentences come from Offer and FailureText, which test their causes
 * in a fixed order, so moving a branch changes what the user reads. Retryable and NoRoom decide
 * both wording and buttons, which keeps the two in step. Nothing is stored between draws: a click
 * becomes a call on Actions, and the next draw reads the state again.
 */
#include "desktop/ui/features/provision/provision.h"

#include <algorithm>
#include <string>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/shared/kit/kit.h"

namespace tovami::ui::provision {

namespace tk = platform::ui;
namespace keys = copy::keys;

// The phase, not the state, lets a figure through: an unknown state with phase "downloading" and
// 50 of 100 still gives 0.5.
float Fraction(const runtime::Model& model) {
  // "loading" is ruled out by itself because the phase may still read "downloading" then. The
  // Total test also keeps the division below from dividing by zero.
  if ((model.Phase != "downloading" && model.Phase != "stalled" && model.Phase != "preparing") || model.State == "loading" ||
      model.Total <= 0)
    return -1;
  // Divided as double and narrowed afterwards, since a float can't hold byte counts of this size
  // exactly. 25 of 100 gives 0.25; 300 of 100 is capped at 1.
  return std::min(1.0f, static_cast<float>(static_cast<double>(model.Done) / static_cast<double>(model.Total)));
}

// The state is matched first and the phase is read under "provisioning" alone, so a stale phase
// can't override "ready" or "loading".
runtime::Key PhaseKey(const runtime::Model& model) {
  if (model.State == "ready") return runtime::Key(keys::ModelVerified);
  if (model.State == "loading") return runtime::Key(keys::ModelLoading);
  if (model.State == "provisioning") {
    if (model.Phase == "verifying") return runtime::Key(keys::ModelVerifying);
    if (model.Phase == "extracting") return runtime::Key(keys::ModelUnpacking);
    if (model.Phase == "preparing") return runtime::Key(keys::ModelPreparing);
    if (model.Phase == "stalled") return runtime::Key(keys::ModelStalled);
    // Also reached by an empty or unknown phase, so work that has just begun already has a line.
    return runtime::Key(keys::ModelDownloading);
  }
  return {};
}

// Being unpinned changes the text of this one code; an unpinned model whose download failed still
// gets the network text.
runtime::Key FailureKey(const runtime::Model& model) {
  // Refused before any byte was fetched: saying "corrupted" would name a fault that never was.
  if (model.Active.Unpinned && model.Failure.Text() == "ARTIFACT_UNVERIFIED") return runtime::Key(keys::ModelFailUnpinned);
  return FailureKey(model.Failure);
}

// Any other code, the empty one included, falls through to the general title.
runtime::Key FailureKey(const domain::ErrorCode& failure) {
  if (failure.Text() == "ARTIFACT_UNVERIFIED") return runtime::Key(keys::ModelFailChecksum);
  if (failure.Text() == "PROVISIONING_FAILED") return runtime::Key(keys::ModelFailNetwork);
  return runtime::Key(keys::FailModelTitle);
}

// A negative FreeBytes means the free room is unknown, which doesn't count as too little. Need
// equal to free is enough.
bool NoRoom(const runtime::Model& model) { return model.FreeBytes >= 0 && model.NeedBytes > model.FreeBytes; }

// Tested from what blocks the download to what merely describes it: no source, no room, then the
// size, with the room added when it is known.
std::string Offer(const runtime::Model& model, const copy::Catalog& catalog) {
  if (model.Active.Unpinned) return catalog.Text(keys::ModelNoSource);
  if (NoRoom(model)) {
    return catalog.Format(keys::FormatModelNoRoom, {{"need", catalog.Bytes(model.NeedBytes)},
                                                    {"free", catalog.Bytes(model.FreeBytes)},
                                                    {"folder", model.Folder}});
  }
  const std::int64_t size = model.Active.SizeBytes;
  // After a broken download the card says what is left, beside a need that leaves it out too.
  const bool partial = model.FetchedBytes > 0 && model.FetchedBytes < size;
  // Computed in every case but used only when partial holds, so a fetched count at or above the
  // size is not shown as zero or less left. 4'703'055'333 less 3'000'000'000 reads as 1.70 GB.
  const std::string left = catalog.Bytes(size - model.FetchedBytes);
  // With the free room unknown the need is left out as well, as there is nothing to set it
  // against.
  if (model.FreeBytes < 0) {
    if (partial) return catalog.Format(keys::FormatDownloadLeft, {{"left", left}, {"size", catalog.Bytes(size)}});
    return catalog.DownloadSize(size);
  }
  if (partial) {
    return catalog.Format(keys::FormatModelRoomLeft, {{"left", left},
                                                      {"size", catalog.Bytes(size)},
                                                      {"need", catalog.Bytes(model.NeedBytes)},
                                                      {"free", catalog.Bytes(model.FreeBytes)}});
  }
  return catalog.Format(keys::FormatModelRoom, {{"size", catalog.Bytes(size)},
                                                {"need", catalog.Bytes(model.NeedBytes)},
                                                {"free", catalog.Bytes(model.FreeBytes)}});
}

// The most specific cause wins. The no-room and import branches return at once; the others fill
// text so that the sentence on kept bytes can follow.
std::string FailureText(const runtime::Model& model, const copy::Catalog& catalog) {
  const runtime::ModelTrouble& t = model.Trouble;
  std::string text;
  // Comes before the NeedBytes test because a full disk carries a need too, and that branch would
  // return without naming the file or what was kept. A negative free figure is shown as 0.
  if (t.Cause == "download_full") {
    // The disk filled up while the file came: not a connection that stopped.
    text = catalog.Format(keys::FormatModelDiskFull, {{"file", t.File},
                                                      {"need", catalog.Bytes(t.NeedBytes)},
                                                      {"free", catalog.Bytes(std::max<std::int64_t>(t.FreeBytes, 0))},
                                                      {"folder", t.Folder}});
  } else if (t.NeedBytes > 0) {
    return catalog.Format(keys::FormatModelNoRoom,
                          {{"need", catalog.Bytes(t.NeedBytes)}, {"free", catalog.Bytes(t.FreeBytes)}, {"folder", t.Folder}});
  } else if (!t.Text.empty()) {
    return catalog.Format(keys::FormatModelFailImport, {{"reason", t.Text}});
  } else if (t.Cause == "download_write") {
    text = catalog.Format(keys::FormatModelWriteFailed, {{"file", t.File}, {"folder", t.Folder}});
  } else if (t.Cause == "download_oversized" && !t.File.empty()) {
    // Never hashed: it came longer than its pin allows.
    const std::string size = catalog.Bytes(t.PinnedBytes);
    // An oversized file can carry ARTIFACT_UNVERIFIED as well, so it is told apart before the
    // digest branch below.
    text = t.Source.empty() ? catalog.Format(keys::FormatModelFailLarger, {{"file", t.File}, {"size", size}})
                            : catalog.Format(keys::FormatModelFailLargerFrom, {{"file", t.File}, {"source", t.Source}, {"size", size}});
  } else if (!t.File.empty() && model.Failure.Text() == "ARTIFACT_UNVERIFIED") {
    // The host that sent it, which may be a mirror HF_ENDPOINT names rather than the publisher.
    text = t.Source.empty() ? catalog.Format(keys::FormatModelFailDigest, {{"file", t.File}})
                            : catalog.Format(keys::FormatModelFailDigestFrom, {{"file", t.File}, {"source", t.Source}});
  } else if (!t.Redirect.empty()) {
    text = catalog.Format(keys::FormatModelFailRedirect, {{"reason", t.Redirect}});
  } else if (t.HTTPStatus != 0) {
    // A status of 0 stands for no HTTP answer to report.
    text = catalog.Format(keys::FormatModelFailHub, {{"status", std::to_string(t.HTTPStatus)}});
  } else {
    // No detail was given, so the failure code alone picks the sentence.
    text = catalog.Text(FailureKey(model));
  }
  // What the files that matched and the parts left cost is not fetched again.
  // Appended piece by piece: GCC 12's Release build reads `" " + string` as an overlap.
  if (t.KeptBytes > 0 && Retryable(model)) {
    // Progress draws Remove under the same condition, so the sentence that names the button and
    // the button itself appear together.
    text += ' ';
    text += catalog.Format(keys::FormatModelKept, {{"kept", catalog.Bytes(t.KeptBytes)}});
  }
  return text;
}

// The failure code is not looked at: what counts is a missing source or a reason in Trouble.Text,
// the text FailureText reports as a failed import.
bool Retryable(const runtime::Model& model) {
  // Neither a file with no source nor a checkpoint the import refused gets better by trying again.
  if (model.Active.Unpinned) return false;
  return model.Trouble.Text.empty();
}

void PinProblems(tk::Frame& frame, const runtime::Model& model, const copy::Catalog& catalog, const theme::Tokens& tokens) {
  for (std::size_t i = 0; i < model.PinProblems.size(); ++i) {
    // The index keeps the notices' keys distinct even when two problems read the same.
    frame.Key("pin-problem-" + std::to_string(i));
    kit::Notice(frame, catalog.Format(keys::FormatModelPinRefused, {{"reason", model.PinProblems[i]}}), tokens.Danger, tokens,
                [] {});
  }
}

void DownloadButton(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions,
                    const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  frame.Key("download-model");
  if (kit::Button(frame, kit::KindPrimary, catalog.Text(keys::OnbDownload), true, tokens).Clicked()) {
    actions.RetryModel();
  }
}

// Each state handled early returns from the lambda. "provisioning", "loading" and any unknown
// state go on to the bar.
void Progress(tk::Frame& frame, const runtime::State& state, runtime::Actions& actions, const theme::Tokens& tokens) {
  const copy::Catalog catalog = copy::For(state.Preferences.UILanguage);
  const runtime::Model& model = state.Model;
  frame.Column().Gap(8).Children([&] {
    if (model.State == "ready") {
      frame.Key("ready");
      tk::Element status = kit::Status(frame, "shield-check", catalog.Text(keys::ModelVerified), tokens.Success, tokens);
      tk::Transition rise;
      rise.from = tk::Pose{0, 4, 1, 0};
      rise.motion = tk::Motion::Tween(0.12f, tk::EaseOutCubic());
      // The transition covers the entrance alone.
      rise.exit = false;
      status.EnterExit(rise);
      return;
    }
    if (model.State == "failed") {
      PinProblems(frame, model, catalog, tokens);
      // Clicks are noted while the notice is drawn and acted on after it. The model is a reference
      // into the state, so an action that changed it midway would alter what the rest of the card
      // reads.
      bool retry = false, discard = false;
      frame.Key("failed");
      const bool retryable = Retryable(model);
      // Refused for room, trying again is looking again once space is freed.
      const runtime::Key again(model.Trouble.Cause == "download_room" ? keys::ModelCheckRoom : keys::Retry);
      kit::Notice(frame, FailureText(model, catalog), tokens.Danger, tokens, [&] {
        // When trying again can't help, the notice is left without buttons.
        if (retryable) retry = kit::Button(frame, kit::KindPlain, catalog.Text(again), true, tokens).Clicked();
        if (retryable && model.Trouble.KeptBytes > 0) {
          frame.Key("discard-download");
          discard = kit::Button(frame, kit::KindPlain, catalog.Text(keys::Remove), true, tokens).Clicked();
        }
      });
      if (retry) actions.RetryModel();
      if (discard) actions.DiscardModelDownload();
      return;
    }
    if (model.State == "unselected") {
      frame.Text(catalog.Text(keys::ModelNoEvaluation)).FontSize(11.5f).TextColor(tokens.Muted);
      return;
    }
    if (model.State == "awaiting_download") {
      PinProblems(frame, model, catalog, tokens);
      frame.Key("offer");
      if (model.Active.Unpinned || NoRoom(model)) {
        // Said before any click: a Download that cannot work is not offered. Without room, the
        // card offers to look again once space is freed (the store checks the room before any
        // byte) and to remove what an earlier try kept.
        bool check = false, discard = false;
        // A missing source is muted, as the user can't act on it here; too little room is shown as
        // a problem.
        kit::Notice(frame, Offer(model, catalog), model.Active.Unpinned ? tokens.Muted : tokens.Danger, tokens, [&] {
          // Leaves before any button is drawn, so the no-source card is text alone.
          if (model.Active.Unpinned) return;
          frame.Key("check-room");
          check = kit::Button(frame, kit::KindPlain, catalog.Text(keys::ModelCheckRoom), true, tokens).Clicked();
          // The offer goes by FetchedBytes, where the failure card goes by Trouble.KeptBytes.
          if (model.FetchedBytes > 0) {
            frame.Key("discard-download");
            discard = kit::Button(frame, kit::KindPlain, catalog.Text(keys::Remove), true, tokens).Clicked();
          }
        });
        if (check) actions.RetryModel();
        if (discard) actions.DiscardModelDownload();
        return;
      }
      frame.Row().Gap(12).AlignItems(tk::Align::Center).Children([&] {
        frame.Text(Offer(model, catalog)).FontSize(11.5f).TextColor(tokens.Muted).Grow(1).Shrink(1);
        DownloadButton(frame, state, actions, tokens);
      });
      return;
    }
    // An unknown state has no key, and its phase stays an empty string instead of a catalogue
    // lookup.
    const runtime::Key phase_key = PhaseKey(model);
    const std::string phase = phase_key.empty() ? std::string() : catalog.Text(phase_key);
    // How far, as the row beside the bar says it: in the bar's name too, which is what assistive
    // technologies read of it (the figure beside it is plain text).
    std::string done;
    // The total isn't tested here: 10 bytes of an unknown total are still shown, beside an
    // indeterminate bar.
    if (model.State == "provisioning" && (model.Phase == "downloading" || model.Phase == "stalled"))
      done = catalog.Progress(model.Done, model.Total);
    // Without a total Fraction returns −1, which must not be printed as a percentage.
    if (model.State == "provisioning" && model.Phase == "preparing" && model.Total > 0)
      done = catalog.Percent(Fraction(model));
    frame.Key("bar");
    frame.Progress(Fraction(model)).AccessibleName(done.empty() ? phase : phase + " " + done);
    bool cancel = false;
    frame.Row().Gap(8).AlignItems(tk::Align::Center).Children([&] {
      frame.Text(phase).FontSize(11.5f).TextColor(tokens.Muted).ContentTransition(phase);
      // An empty box that grows, pushing the figure and Cancel to the far end of the row.
      frame.Box().Grow(1);
      // Tabular digits share one width, so the figure doesn't jitter as it counts.
      if (!done.empty()) frame.Text(done).FontSize(11.5f).TextColor(tokens.Muted).Features({"tnum"});
      // Loading shows the bar too, but has no Cancel.
      if (model.State == "provisioning") {
        frame.Key("cancel-model");
        cancel = kit::Button(frame, kit::KindPlain, catalog.Text(keys::ModelCancel), true, tokens).Clicked();
      }
    });
    if (cancel) actions.CancelModel();
  });
}

}  // namespace tovami::ui::provision

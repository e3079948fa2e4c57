// Download, verification, unpacking and loading of the speech model: the progress block and
// the download button.
#pragma once

#include <string>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::provision {

// Done / Total capped at 1 while downloading (not loading) with a known total; else −1, which
// the toolkit's bar shows as indeterminate.
float Fraction(const runtime::Model& model);
// The catalogue key of the phase line; empty for a state that has none.
runtime::Key PhaseKey(const runtime::Model& model);
// The catalogue key of a failure code.
runtime::Key FailureKey(const domain::ErrorCode& failure);
// The same for the model's failure, with its own text when no file of the bundle has a verified
// source in this build.
runtime::Key FailureKey(const runtime::Model& model);

// Whether the room the model still needs is known to be more than the free room.
bool NoRoom(const runtime::Model& model);
// What the card says before any click: no source, too little room, or the size and the room.
std::string Offer(const runtime::Model& model, const copy::Catalog& catalog);
// The failure in the user's words, with the figures the store gave.
std::string FailureText(const runtime::Model& model, const copy::Catalog& catalog);
// Whether trying again can succeed.
bool Retryable(const runtime::Model& model);

void Progress(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
              const theme::Tokens& tokens);
// The entries of the user's pin file that were not used, each with why: without them, the card
// would offer the catalogue's own download as if the pin did not exist. Drawn by Progress before
// an offer or a failure.
void PinProblems(platform::ui::Frame& frame, const runtime::Model& model, const copy::Catalog& catalog,
                 const theme::Tokens& tokens);
// Sends `RetryModel`, which provisions the active bundle.
void DownloadButton(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
                    const theme::Tokens& tokens);

}  // namespace tovami::ui::provision

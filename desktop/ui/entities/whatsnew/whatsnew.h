// The embedded catalogue of releases and their what's-new slides, version precedence, and the
// slides the shell and the settings page show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::whatsnew {

struct Release {
  std::string Version;
  std::vector<std::string> Slides;  // slide ids in display order
  std::string Skip;                 // why a release has no slides
};

// Three canonical numbers joined by ".", optionally "-" and non-empty pre-release identifiers.
bool IsVersion(std::string_view v);
// -1, 0 or 1 by version precedence; anything that is not a version sorts below every version.
int Compare(std::string_view a, std::string_view b);

// Decodes and checks a catalogue: newest release first, slides or a skip reason, unique ids.
support::Result<std::vector<Release>> Parse(std::string_view json);
// The embedded catalogue; a broken one stops the program.
const std::vector<Release>& Releases();
// Parses the embedded catalogue now, so that a broken one stops the program at start.
void Prepare();
std::string_view EmbeddedCatalog();

// The slides of the newest release with slides that is not above the running version.
std::vector<runtime::WhatsNewSlide> Latest(std::string_view running);
std::vector<runtime::WhatsNewSlide> Latest(const std::vector<Release>& releases, std::string_view running);
// The slides of every release above `seen` (when it is a version) and not above `running`, in
// catalogue order, at most 6.
std::vector<runtime::WhatsNewSlide> Between(const std::vector<Release>& releases, std::string_view seen,
                                            std::string_view running);

}  // namespace tovami::ui::whatsnew

// The program's bitmaps and its list of contributors, decoded once at start from embedded files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/error.h"
#include "platform/ui/ui.h"

namespace tovami::ui::assets {

namespace ui = platform::ui;

struct Contributor {
  std::string Login;
  std::string Profile;
  ui::Bitmap Avatar;
};

// Embedded files by name ("mark.png", "contributors/contributors.json", ...).
using Files = std::vector<std::pair<std::string_view, std::string_view>>;

// Decodes the four bitmaps, then the contributors; any failure is the error ("assets: ...").
// Call once at start, before any window; afterwards everything is read-only.
support::Err Load();

const ui::Bitmap& Mark();
const ui::Bitmap& Backdrop();
const ui::Bitmap& OrganisationAvatar();
const ui::Bitmap& FeishuLogo();
// The application mark's encoded PNG as embedded.
std::string_view MarkPNG();
// In the file's order.
const std::vector<Contributor>& Contributors();

// The contributor steps of `Load` over given files (for tests).
support::Result<std::vector<Contributor>> LoadContributors(const Files& files);
// The embedded files.
const Files& Embedded();

}  // namespace tovami::ui::assets

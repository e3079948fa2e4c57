// The text service as the user's own Fcitx 5 input method. The program's resources hold the
// addon as installed under the prefix "fcitx5" (lib/tovami/fcitx5 with the addon, TovamiTSF.so,
// the window system stand-in and the keyboard folder; share/fcitx5/addon/tovami.conf). An
// install copies that folder to <data>/fcitx5/tovami/<build>, where <data> is $XDG_DATA_HOME
// (else ~/.local/share) and <build> the digest of its TovamiTSF.so, checks the copy by the
// installed-client rules (owned by the user or root, writable by nobody else, no links, the
// digests of the payload), and writes <data>/fcitx5/addon/tovami.conf naming it, which Fcitx
// reads from the user's data folder. Enabling lists the input method "tovami" in the user's
// Fcitx profile: through the running daemon's controller when one runs (it writes the profile
// itself on exit), else in the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::fcitx {

inline constexpr const char* kInputMethod = "tovami";

struct AddonOptions {
  std::function<support::Result<std::string>()> Resources;  // the program's resources folder
  std::string DataHome;                                       // empty: $XDG_DATA_HOME, else ~/.local/share
};

struct Status {
  bool Installed = false;  // the description names an installed build that is there
  bool Enabled = false;    // a group of the profile lists the input method
  bool Selected = false;   // the running daemon's current input method
  std::string Build;       // the installed build
};

class Addon {
 public:
  explicit Addon(AddonOptions options);

  // The payload's prefix in the resources ("Fcitx 5 input method is not bundled" without it).
  support::Result<std::string> PayloadFolder();
  // The payload's build after its keyboard runtime checked out.
  support::Result<std::string> PayloadBuild();
  // <data>/fcitx5/tovami, the installed-client root of this user's builds.
  support::Result<std::string> Root();
  // The owner an install of this user may have besides root.
  static std::uint32_t Owner();

  Status Query();
  // Installs (or updates to) the payload's build; a running daemon loads it (an update restarts it).
  support::Err Install(const support::Context& ctx);
  // The installed copy of `build` under the installed-client rules and the payload's digests.
  support::Err Verify(const std::string& build);
  // Lists the input method in the profile; a running daemon that lacks the addon is made to load it.
  support::Err Enable(const support::Context& ctx);
  // Makes it the running daemon's current input method; nothing without a daemon.
  support::Err Select();
  // Takes it out of every group and deletes every installed file; a running daemon that loaded
  // it restarts without it.
  support::Err Remove(const support::Context& ctx);

 private:
  support::Result<std::string> DataFolder();
  std::string Description();  // <data>/fcitx5/addon/tovami.conf

  AddonOptions options_;
};

}  // namespace tovami::fcitx

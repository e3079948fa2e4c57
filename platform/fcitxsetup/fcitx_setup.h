// An input method in the user's Fcitx 5 profile, and the user's running Fcitx 5 daemon through
// its controller on the session bus (org.fcitx.Fcitx5, /controller).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform::fcitxsetup {

// $XDG_CONFIG_HOME/fcitx5/profile (else ~/.config/fcitx5/profile); an error when neither is set.
support::Result<std::string> ProfilePath();

// Whether any group of the profile file lists `im`; a missing file lists nothing.
support::Result<bool> ProfileLists(const std::string& path, const std::string& im);
// Adds `im` to the first group of the profile file (made, with the US keyboard before it, when
// there is none); nothing when a group lists it already. Written in place of the old file.
support::Err ProfileAdd(const std::string& path, const std::string& im);
// Removes `im` from every group of the profile file; a group whose default it was takes its
// first remaining one.
support::Err ProfileRemove(const std::string& path, const std::string& im);

// One input-method group as the daemon holds it: its layout and its input methods with theirs.
struct Group {
  std::string Layout;
  std::vector<std::pair<std::string, std::string>> Items;
};

// The daemon of this session; every call is bounded by a few seconds.
class Daemon {
 public:
  // Whether a daemon owns its name on the session bus (false also when there is no bus).
  static bool Running();
  // Scans the addon folders again: an addon installed since is loaded.
  static support::Err Refresh();
  // Saves its state, ends and starts itself again with the same arguments.
  static support::Err Restart();
  static support::Result<std::vector<std::string>> InputMethods();  // the unique names it offers
  static support::Result<std::vector<std::string>> Groups();
  static support::Result<std::string> CurrentGroup();
  static support::Result<Group> GroupInfo(const std::string& name);
  // Replaces the group's input methods; the daemon drops any it does not offer.
  static support::Err SetGroupInfo(const std::string& name, const Group& group);
  static support::Result<std::string> CurrentInputMethod();
  static support::Err SetCurrentInputMethod(const std::string& im);
};

}  // namespace tovami::platform::fcitxsetup

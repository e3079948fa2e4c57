/*
 * Edits the Fcitx 5 profile on disk and drives the running daemon over D-Bus. The profile
 * functions load the whole ini file into a RawConfig, find and change item lists in memory, and
 * write the file back when something changed. The Daemon methods go through Call, which opens a
 * private bus connection, makes one blocking call, closes the connection and hands back a reply
 * that the caller must unref. The two halves share no state: a profile edit here does not tell the
 * daemon, and a daemon call here does not touch the file.
 */
#include "platform/fcitxsetup/fcitx_setup.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcitx-config/iniparser.h>
#include <fcitx-config/rawconfig.h>

namespace tovami::platform::fcitxsetup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "org.fcitx.Fcitx5";
constexpr const char* kPath = "/controller";
constexpr const char* kInterface = "org.fcitx.Fcitx.Controller1";
constexpr int kCallLimitMs = 5000;

// Takes ownership of err and frees it once its text is copied, so callers must not use it
// afterwards. A null err still gives a message, such as "Fcitx Refresh: no reply".
support::Err Failed(const std::string& step, GError* err) {
  std::string message = "Fcitx " + step + ": " + (err && err->message ? err->message : "no reply");
  if (err) g_error_free(err);
  return support::NewError(message);
}

// A connection of its own to the session bus named by the environment now, so a bus that
// changed since (a new session) is the one asked.
GDBusConnection* SessionBus(GError** err) {
  // Looked up afresh on each call; g_bus_get_sync would hand back one connection shared by the
  // whole process and tied to the first address.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err);
  if (!address) return nullptr;
  // The message-bus flag makes GDBus send the Hello greeting, which a bus demands before it routes
  // any other message.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err);
  g_free(address);
  return bus;
}

// One controller call; the reply (of `reply` type, or none) or the error. Takes `args`.
support::Result<GVariant*> Call(const char* method, GVariant* args, const char* reply) {
  GError* err = nullptr;
  GDBusConnection* bus = SessionBus(&err);
  if (!bus) {
    // The arguments normally arrive as a floating reference that the call would have consumed.
    // With no call made, they are sunk and released here, or they would leak.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return support::Fail(Failed("session bus", err));
  }
  // This consumes floating arguments whether or not it succeeds. When a reply type is given, GLib
  // turns a reply of another signature into an error, so callers can unpack the result without
  // checking its shape.
  GVariant* r = g_dbus_connection_call_sync(bus, kName, kPath, kInterface, method, args,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kCallLimitMs, nullptr, &err);
  // The reply holds its own data, so the connection can be closed before the caller unpacks it. A
  // failure to close is ignored because the answer is already known.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return support::Fail(Failed(method, err));
  return r;
}

support::Err CallVoid(const char* method, GVariant* args = nullptr) {
  auto r = Call(method, args, nullptr);
  if (!r) return r.error();
  g_variant_unref(*r);
  return nullptr;
}

support::Result<std::string> CallString(const char* method) {
  auto r = Call(method, nullptr, "(s)");
  if (!r) return support::Fail(r.error());
  const gchar* s = nullptr;
  // The & makes s point into the reply instead of a fresh copy, so the text must be copied to out
  // before the unref.
  g_variant_get(*r, "(&s)", &s);
  std::string out = s ? s : "";
  g_variant_unref(*r);
  return out;
}

// A missing file is a success that leaves config empty: ProfileLists then finds nothing and
// ProfileAdd starts a new profile.
support::Err Read(const std::string& path, fcitx::RawConfig& config) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // Opening a folder for reading can succeed on Linux, and it would then pass for an empty
  // profile, so the kind of file is checked first.
  if (fs::exists(status) && !fs::is_regular_file(status)) return support::NewError(path + " is not a file");
  FILE* in = std::fopen(path.c_str(), "r");
  if (!in) {
    if (errno == ENOENT) return nullptr;
    return support::NewError("open " + path + ": " + std::strerror(errno));
  }
  fcitx::readFromIni(config, in);
  std::fclose(in);
  return nullptr;
}

// Written beside the old file and renamed over it, so a reader never sees half of one.
support::Err Write(const std::string& path, const fcitx::RawConfig& config) {
  std::error_code ec;
  // Folders that exist already are no error, so this also serves a user who has no fcitx5 folder
  // yet.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return support::NewError("create " + fs::path(path).parent_path().string() + ": " + ec.message());
  // The temporary file stays in the same folder because rename cannot cross file systems. The
  // process id keeps two processes from writing to the same one: process 42 writes
  // "profile.tovami-42".
  const std::string temp = path + ".tovami-" + std::to_string(getpid());
  FILE* out = std::fopen(temp.c_str(), "w");
  if (!out) return support::NewError("create " + temp + ": " + std::strerror(errno));
  bool ok = fcitx::writeAsIni(config, out);
  // The earlier result stands last in the chain so that flushing, and closing below, happen even
  // after a failed write. Syncing before the rename keeps a crash from leaving the profile's name
  // on data that never reached the disk.
  ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    // The reason is saved first, since removing the temporary file may overwrite errno.
    const std::string why = std::strerror(errno);
    std::remove(temp.c_str());
    return support::NewError("write " + path + ": " + why);
  }
  return nullptr;
}

// An absent value and an empty one both come back as "", so callers cannot tell them apart.
std::string ValueOf(const fcitx::RawConfig& config, const std::string& path) {
  const std::string* v = config.valueByPath(path);
  return v ? *v : "";
}

// The group sections in the profile's order: "Groups/<n>".
std::vector<std::string> GroupSections(const fcitx::RawConfig& config) {
  std::vector<std::string> out;
  auto groups = config.get("Groups");
  if (!groups) return out;
  for (const std::string& key : groups->subItems()) out.push_back("Groups/" + key);
  // The order the user chose comes first.
  std::vector<std::string> ordered;
  // GroupOrder holds group names, not section numbers, so each is matched against the Name of
  // every section. With Groups/0 named Other, Groups/1 named Main and the order Main, Other, the
  // result is Groups/1, Groups/0. A name without a section adds nothing.
  if (auto order = config.get("GroupOrder")) {
    for (const std::string& key : order->subItems()) {
      const std::string name = order->get(key)->value();
      for (const std::string& section : out)
        if (ValueOf(config, section + "/Name") == name) ordered.push_back(section);
    }
  }
  // Groups the order does not mention follow at the end, so searching and removing still reach
  // them.
  for (const std::string& section : out)
    if (std::find(ordered.begin(), ordered.end(), section) == ordered.end()) ordered.push_back(section);
  return ordered;
}

std::vector<std::pair<std::string, std::string>> ItemsOf(const fcitx::RawConfig& config, const std::string& section) {
  std::vector<std::pair<std::string, std::string>> items;
  auto list = config.get(section + "/Items");
  if (!list) return items;
  // Keys are relative to the list node, so item 0 is read from "0/Name" and "0/Layout" and the
  // pairs keep the file's order.
  for (const std::string& key : list->subItems())
    items.emplace_back(ValueOf(*list, key + "/Name"), ValueOf(*list, key + "/Layout"));
  return items;
}

void SetItems(fcitx::RawConfig& config, const std::string& section,
              const std::vector<std::pair<std::string, std::string>>& items) {
  // The old list goes first: writing two items over three would otherwise leave Items/2 behind.
  config.remove(section + "/Items");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string item = section + "/Items/" + std::to_string(i);
    config.setValueByPath(item + "/Name", items[i].first);
    config.setValueByPath(item + "/Layout", items[i].second);
  }
}

}  // namespace

support::Result<std::string> ProfilePath() {
  // A variable that is set but empty counts as unset and falls through to the next choice.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) return std::string(config) + "/fcitx5/profile";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/fcitx5/profile";
  return support::Fail(support::NewError("the configuration folder is unknown: set XDG_CONFIG_HOME or HOME"));
}

support::Result<bool> ProfileLists(const std::string& path, const std::string& im) {
  fcitx::RawConfig config;
  if (auto err = Read(path, config)) return support::Fail(err);
  for (const std::string& section : GroupSections(config))
    for (const auto& item : ItemsOf(config, section))
      if (item.first == im) return true;
  return false;
}

support::Err ProfileAdd(const std::string& path, const std::string& im) {
  fcitx::RawConfig config;
  if (auto err = Read(path, config)) return err;
  auto sections = GroupSections(config);
  // All groups are searched, not just the one that would receive it. A match anywhere leaves the
  // file and its DefaultIM values untouched.
  for (const std::string& section : sections)
    for (const auto& item : ItemsOf(config, section))
      if (item.first == im) return nullptr;
  if (sections.empty()) {
    config.setValueByPath("Groups/0/Name", "Default");
    config.setValueByPath("Groups/0/Default Layout", "us");
    // This must repeat the group's Name, because GroupSections pairs order entries and sections by
    // name.
    config.setValueByPath("GroupOrder/0", "Default");
    SetItems(config, "Groups/0", {{"keyboard-us", ""}});
    // The section list was taken before this group existed, and front() below needs at least one
    // entry.
    sections.push_back("Groups/0");
  }
  // For a new group this reads back the keyboard set just above, so the list grows from
  // keyboard-us to keyboard-us, tovami when im is "tovami".
  auto items = ItemsOf(config, sections.front());
  items.emplace_back(im, "");
  SetItems(config, sections.front(), items);
  // The input method the group switches to from its keyboard.
  config.setValueByPath(sections.front() + "/DefaultIM", im);
  return Write(path, config);
}

support::Err ProfileRemove(const std::string& path, const std::string& im) {
  fcitx::RawConfig config;
  if (auto err = Read(path, config)) return err;
  bool changed = false;
  for (const std::string& section : GroupSections(config)) {
    auto items = ItemsOf(config, section);
    const auto before = items.size();
    // Every copy in the group goes, not just the first; an unchanged size then means the group
    // needs no rewrite.
    std::erase_if(items, [&](const auto& item) { return item.first == im; });
    if (items.size() == before) continue;
    changed = true;
    SetItems(config, section, items);
    // A default that named the removed method moves to the last one left: keyboard-us, pinyin
    // gives pinyin. An emptied group gets an empty default.
    if (ValueOf(config, section + "/DefaultIM") == im)
      config.setValueByPath(section + "/DefaultIM", items.empty() ? "" : items.back().first);
  }
  // Without a change nothing is written, so a missing profile is not created by a removal.
  return changed ? Write(path, config) : nullptr;
}

bool Daemon::Running() {
  GError* err = nullptr;
  GDBusConnection* bus = SessionBus(&err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  // The question goes to the bus itself rather than to Fcitx, since a call addressed to the daemon
  // could make the bus start it.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &err);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) {
    if (err) g_error_free(err);
    return false;
  }
  // GLib stores a gboolean, which is as wide as an int, so a plain bool here would be overrun.
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

support::Err Daemon::Refresh() { return CallVoid("Refresh"); }
support::Err Daemon::Restart() { return CallVoid("Restart"); }

support::Result<std::vector<std::string>> Daemon::InputMethods() {
  auto r = Call("AvailableInputMethods", nullptr, "(a(ssssssb))");
  if (!r) return support::Fail(r.error());
  std::vector<std::string> out;
  GVariantIter* iter = nullptr;
  g_variant_get(*r, "(a(ssssssb))", &iter);
  const gchar* unique = nullptr;
  // The null arguments skip the six columns after the unique name. The name points into the reply,
  // so it is copied to out while the reply is still held.
  while (g_variant_iter_loop(iter, "(&ssssssb)", &unique, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    out.emplace_back(unique);
  g_variant_iter_free(iter);
  g_variant_unref(*r);
  return out;
}

support::Result<std::vector<std::string>> Daemon::Groups() {
  auto r = Call("InputMethodGroups", nullptr, "(as)");
  if (!r) return support::Fail(r.error());
  std::vector<std::string> out;
  GVariantIter* iter = nullptr;
  g_variant_get(*r, "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) out.emplace_back(name);
  g_variant_iter_free(iter);
  g_variant_unref(*r);
  return out;
}

support::Result<std::string> Daemon::CurrentGroup() { return CallString("CurrentInputMethodGroup"); }

support::Result<Group> Daemon::GroupInfo(const std::string& name) {
  auto r = Call("InputMethodGroupInfo", g_variant_new("(s)", name.c_str()), "(sa(ss))");
  if (!r) return support::Fail(r.error());
  Group group;
  const gchar* layout = nullptr;
  GVariantIter* iter = nullptr;
  g_variant_get(*r, "(&sa(ss))", &layout, &iter);
  group.Layout = layout ? layout : "";
  const gchar *im = nullptr, *im_layout = nullptr;
  while (g_variant_iter_loop(iter, "(&s&s)", &im, &im_layout)) group.Items.emplace_back(im, im_layout);
  g_variant_iter_free(iter);
  g_variant_unref(*r);
  return group;
}

support::Err Daemon::SetGroupInfo(const std::string& name, const Group& group) {
  GVariantBuilder items;
  // Naming the array type up front lets a group without items become a valid empty array, whose
  // element type could not be inferred.
  g_variant_builder_init(&items, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [im, layout] : group.Items) g_variant_builder_add(&items, "(ss)", im.c_str(), layout.c_str());
  // Passing the builder for the array part finishes and clears it, so it needs no end or clear
  // call of its own.
  return CallVoid("SetInputMethodGroupInfo", g_variant_new("(ssa(ss))", name.c_str(), group.Layout.c_str(), &items));
}

support::Result<std::string> Daemon::CurrentInputMethod() { return CallString("CurrentInputMethod"); }

support::Err Daemon::SetCurrentInputMethod(const std::string& im) {
  return CallVoid("SetCurrentIM", g_variant_new("(s)", im.c_str()));
}

}  // namespace tovami::platform::fcitxsetup

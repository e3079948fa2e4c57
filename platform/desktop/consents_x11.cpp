/*
 * Asks the session bus about accessibility and the X server about its input extension. Each
 * function opens its own connection or reference and gives it back before returning, so no state
 * is kept between calls.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gio/gio.h>

#include "platform/desktop/consents.h"
#include "platform/desktop/x11_errors.h"

namespace tovami::platform::desktop {

namespace {

// Limits the wait for each property call's reply, in milliseconds.
constexpr int kCallLimitMs = 1000;

// Takes ownership of `err` and frees it, so the message is copied first; a null `err` gives "no
// reply".
support::Err GError2Err(const char* step, GError* err) {
  std::string message = std::string(step) + ": " + (err && err->message ? err->message : "no reply");
  if (err) g_error_free(err);
  return support::NewError(message);
}

}  // namespace

support::Result<bool> AccessibilityEnabled() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return tl::unexpected(GError2Err("session bus", err));
  GVariant* r = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &err);
  // This drops only our reference to the shared bus connection; the reply is an object of its own
  // and stays valid.
  g_object_unref(bus);
  if (!r) return tl::unexpected(GError2Err("accessibility status", err));
  GVariant* value = nullptr;
  // Unpacking "v" yields a new reference to the inner value, so both it and the outer reply must
  // be released.
  g_variant_get(r, "(v)", &value);
  // The type is tested first because g_variant_get_boolean may only be called on a boolean;
  // another type counts as not enabled.
  bool enabled = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(r);
  return enabled;
}

support::Err EnableAccessibility() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return GError2Err("session bus", err);
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &err);
  g_object_unref(bus);
  if (!r) return GError2Err("enable accessibility", err);
  g_variant_unref(r);
  return nullptr;
}

// A display that cannot be opened is a failure, while one without the extension is a plain false.
support::Result<bool> InputExtension22(const std::string& display) {
  Display* d = OpenX11Display(display);
  if (!d) return tl::unexpected(support::NewError("cannot open the display"));
  int opcode = 0, event = 0, error = 0;
  bool ok = false;
  if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    // The numbers go in as the version this client wants and come back as the server's answer: 2.0
    // gives false, 2.2 gives true.
    int major = 2, minor = 2;
    ok = XIQueryVersion(d, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
  }
  CloseX11Display(d);
  return ok;
}

}  // namespace tovami::platform::desktop

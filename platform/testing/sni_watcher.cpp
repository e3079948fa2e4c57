/*
 * Owns the tray watcher's name on the session bus and answers for its object, so that a test can
 * see which tray items register and then query them. Run does this on its own thread, with a
 * private connection and main loop, while the constructor waits until the outcome of claiming the
 * name is known. Registrations arrive in Method on that thread and are stored under the state's
 * mutex, from which Items copies them. IconPixmap, ToolTipTitle and Call go the other way: they
 * block the caller's thread on a D-Bus call to the item. The destructor stops the loop and joins,
 * and Run does its own cleanup.
 */
#include "platform/testing/sni_watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace tovami::platform::testing {

// GDBus checks incoming calls against this description before they reach Method or Property, so
// those see only the declared names and argument types.
constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";

// Shared by the loop's thread and the test's. `mu` guards started, ready and items; `bus` is set
// before `started` is published, so code that runs after the constructor may read it without the
// lock.
struct SniWatcher::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  // `started` means the outcome is known, good or bad; `ready` means the name was acquired.
  bool started = false, ready = false;
  std::vector<std::string> items;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;

  void Run() {
    // Object calls and name callbacks are dispatched on the context that is the thread's default
    // when they are registered, so this one has to be pushed before either is set up.
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      // A connection of its own rather than the process's shared one, so closing it in the cleanup
      // below disturbs no other user of the bus.
      bus = g_dbus_connection_new_for_address_sync(
          address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    g_clear_error(&error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    guint object = 0, own = 0;
    if (bus && info) {
      static const GDBusInterfaceVTable vtable = {Method, Property, nullptr, {}};
      // The object is registered before the name is requested, so a client that sees the name
      // appear finds the object already there.
      object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                 nullptr, nullptr);
      own = g_bus_own_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* s = static_cast<State*>(self);
            std::lock_guard<std::mutex> lock(s->mu);
            s->ready = true;
            s->started = true;
            s->cv.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            // The name was not obtained: the constructor is released all the same, with `ready`
            // left as it was.
            auto* s = static_cast<State*>(self);
            std::lock_guard<std::mutex> lock(s->mu);
            s->started = true;
            s->cv.notify_all();
          },
          this, nullptr);
    } else {
      // Without a bus no callback will ever come, so `started` is set here or the constructor
      // would wait forever.
      std::lock_guard<std::mutex> lock(mu);
      started = true;
      cv.notify_all();
    }
    g_main_loop_run(loop);
    // Undone in reverse order, and before the close, since both steps need the connection.
    if (own) g_bus_unown_name(own);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (info) g_dbus_node_info_unref(info);
    // Dispatches what the cleanup left queued on the context; FALSE makes it return instead of
    // blocking once nothing is pending.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void Method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<State*>(self);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the string from `params`, so it is copied into `name` rather than kept.
      g_variant_get(params, "(&s)", &service);
      // A path instead of a name means the item lives at that path of the sender.
      std::string name = service[0] == '/' ? sender : service;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->items.push_back(name);
      }
      // Sent after the lock is released; the null destination broadcasts it to whoever listens.
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
    }
    // A null value is an empty reply. RegisterStatusNotifierHost comes straight here: it is
    // acknowledged but not recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer self) {
    auto* s = static_cast<State*>(self);
    if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      std::lock_guard<std::mutex> lock(s->mu);
      for (const auto& i : s->items) g_variant_builder_add(&b, "s", i.c_str());
      return g_variant_builder_end(&b);
    }
    // Claims that a host is present, so that an item which checks for one before showing itself
    // goes ahead.
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
  }

  // Reads one property of an item, waiting up to 30 seconds. The caller owns the returned value
  // and must unref it; on null, `error` holds the cause.
  GVariant* Get(const std::string& item, const char* property, GError** error) const {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        30000, nullptr, error);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
};

namespace {
// Takes ownership of `error`: the message is copied out before the error is freed.
support::Err Failed(GError* error) {
  std::string text = error ? error->message : "failed";
  g_clear_error(&error);
  return support::NewError(text);
}
}  // namespace

SniWatcher::SniWatcher() : state_(std::make_shared<State>()) {
  // The raw pointer stays valid because the destructor joins the thread before `state_` is
  // released.
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->started; });
}

SniWatcher::~SniWatcher() {
  // The loop may not have been made yet when the bus was missing.
  while (!state_->loop) std::this_thread::yield();
  g_main_loop_quit(state_->loop);
  // Run still uses the state for its cleanup after the loop quits, so the join has to come before
  // the members go.
  state_->thread.join();
}

bool SniWatcher::Ready() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->ready;
}

std::vector<std::string> SniWatcher::Items() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->items;
}

support::Result<std::vector<TrayPixmap>> SniWatcher::IconPixmap(const std::string& item) const {
  GError* error = nullptr;
  GVariant* v = state_->Get(item, "IconPixmap", &error);
  if (!v) return support::Fail(Failed(error));
  std::vector<TrayPixmap> out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  gint w = 0, h = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    // With an element size of 1, `n` is a count of bytes. The data belongs to `bytes`, hence the
    // copy before the unref.
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    out.push_back({w, h, std::vector<std::uint8_t>(data, data + n)});
    g_variant_unref(bytes);
  }
  g_variant_unref(v);
  return out;
}

support::Result<std::string> SniWatcher::ToolTipTitle(const std::string& item) const {
  GError* error = nullptr;
  GVariant* v = state_->Get(item, "ToolTip", &error);
  if (!v) return support::Fail(Failed(error));
  // The tooltip is a structure of icon name, pixmaps, title and text, so index 2 is the title.
  GVariant* title = g_variant_get_child_value(v, 2);
  std::string out = g_variant_get_string(title, nullptr);
  g_variant_unref(title);
  g_variant_unref(v);
  return out;
}

// Calls a method that takes two integers. The reply's type is not checked and its content is
// dropped; null means success.
support::Err SniWatcher::Call(const std::string& item, const std::string& method, int x, int y) const {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(state_->bus, item.c_str(), "/StatusNotifierItem",
                                                "org.kde.StatusNotifierItem", method.c_str(), g_variant_new("(ii)", x, y),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  if (!reply) return Failed(error);
  g_variant_unref(reply);
  return nullptr;
}

}  // namespace tovami::platform::testing

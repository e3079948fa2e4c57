/*
 * Shows desktop notifications over D-Bus and turns the server's signals back into calls of one
 * listener. Connect subscribes to the signals and starts a thread that runs a private main loop,
 * while Show, Remove and Permission make blocking calls from the caller's thread. Both sides meet
 * in two maps that translate between the caller's string ids and the server's numbers, guarded by
 * one mutex. The destructor stops the loop and joins the thread before it releases what the thread
 * uses.
 */
#include "platform/notifications/dbus_notifier.h"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <thread>

namespace tovami::platform {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Takes ownership of the error: the message is copied into the text before it is freed. A null
// error is accepted.
support::Err FromGError(const std::string& what, GError* e) {
  std::string text = what + ": " + (e ? e->message : "unknown failure");
  if (e) g_error_free(e);
  return support::NewError(text);
}

}  // namespace

// by_ours and by_server mirror each other and change together under mu, which also guards the
// listener. The other fields are set up in Connect before the object is handed out.
struct DBusNotifier::Impl {
  std::string app;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint action_sub = 0, closed_sub = 0;
  std::thread thread;
  std::mutex mu;
  std::map<std::string, guint32> by_ours;
  std::map<guint32, std::string> by_server;
  std::function<void(const std::string&, const std::string&)> listener;

  // Handles both subscribed signals, on the loop's thread.
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* params, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    guint32 server_id = 0;
    std::string action;
    if (g_strcmp0(signal, "ActionInvoked") == 0) {
      const gchar* key = nullptr;
      // "&s" borrows the string from params, so key is copied into action and not freed.
      g_variant_get(params, "(u&s)", &server_id, &key);
      action = key ? key : "";
      // The body's click arrives as "default": the empty action of ours.
      if (action == "default") action.clear();
    } else {
      guint32 reason = 0;
      g_variant_get(params, "(uu)", &server_id, &reason);
    }
    std::function<void(const std::string&, const std::string&)> listener;
    std::string ours;
    {
      std::lock_guard lock(impl->mu);
      auto it = impl->by_server.find(server_id);
      // Signals can concern other programs' notifications, or one that Remove has already
      // forgotten; such numbers are ignored.
      if (it == impl->by_server.end()) return;
      // Copied first, because erasing the entry destroys the string it points to.
      ours = it->second;
      if (g_strcmp0(signal, "NotificationClosed") == 0) {
        impl->by_ours.erase(ours);
        impl->by_server.erase(it);
        return;
      }
      // The listener is copied out and called after the lock ends, so it may itself call Show or
      // Remove; these lock the same mutex, which is not recursive.
      listener = impl->listener;
    }
    if (listener) listener(ours, action);
  }
};

DBusNotifier::DBusNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// On success the returned object owns a running thread; on failure the context is released and no
// thread was started.
support::Result<std::unique_ptr<DBusNotifier>> DBusNotifier::Connect(const std::string& app_name,
                                                                     const std::string& address) {
  auto impl = std::make_unique<Impl>();
  impl->app = app_name;
  impl->context = g_main_context_new();
  // Signals are delivered on the context that was the thread's default at subscription.
  g_main_context_push_thread_default(impl->context);
  GError* e = nullptr;
  if (address.empty()) {
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  } else {
    impl->bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
  }
  if (!impl->bus) {
    g_main_context_pop_thread_default(impl->context);
    g_main_context_unref(impl->context);
    return support::Fail(FromGError("connect to the session bus", e));
  }
  // The shared session connection would otherwise end the whole process when the bus closes it.
  g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
  // The raw pointer given to the callbacks stays valid when the unique_ptr is moved, since the
  // Impl itself does not move.
  impl->action_sub = g_dbus_connection_signal_subscribe(impl->bus, nullptr, kName, "ActionInvoked", kPath, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnSignal, impl.get(), nullptr);
  impl->closed_sub = g_dbus_connection_signal_subscribe(impl->bus, nullptr, kName, "NotificationClosed", kPath,
                                                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnSignal,
                                                        impl.get(), nullptr);
  // A context can be owned by one thread at a time, so it is given up here before the new thread
  // pushes it.
  g_main_context_pop_thread_default(impl->context);
  impl->loop = g_main_loop_new(impl->context, FALSE);
  impl->thread = std::thread([loop = impl->loop, ctx = impl->context] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
  return std::unique_ptr<DBusNotifier>(new DBusNotifier(std::move(impl)));
}

DBusNotifier::~DBusNotifier() {
  g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->action_sub);
  g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->closed_sub);
  // Quit from inside the loop: a quit that comes before the loop has started would be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  // After the join no callback can run any more, so the connection and loop can be released.
  impl_->thread.join();
  g_object_unref(impl_->bus);
  g_main_loop_unref(impl_->loop);
  // Let pending unsubscribe callbacks run before the context goes.
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
  g_main_context_unref(impl_->context);
}

// Any failure, including no reply within 5 seconds, counts as "unsupported"; the error text is
// dropped.
std::string DBusNotifier::Permission() {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(impl_->bus, kName, kPath, kName, "GetServerInformation", nullptr,
                                            G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r) {
    if (e) g_error_free(e);
    return "unsupported";
  }
  g_variant_unref(r);
  return "allowed";
}

support::Err DBusNotifier::Show(const SystemNotification& n) {
  // 0 asks the server for a new notification; a known id sends its earlier number, so that one is
  // replaced.
  guint32 replaces = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->by_ours.find(n.id); it != impl_->by_ours.end()) replaces = it->second;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The protocol wants one flat list of alternating ids and labels: {"", "Open"}, {"install",
  // "Install"} is sent as default, Open, install, Install.
  for (const auto& [id, label] : n.actions) {
    // Our empty action is the body's click, which the server names "default".
    g_variant_builder_add(&actions, "s", id.empty() ? "default" : id.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (n.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  if (!n.group.empty()) g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(n.group.c_str()));
  GError* e = nullptr;
  // The mutex is not held during this call, so signals are still handled while it waits up to 5
  // seconds. The -1 leaves the display time to the server, and g_variant_new consumes both
  // builders.
  GVariant* r = g_dbus_connection_call_sync(
      impl_->bus, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", impl_->app.c_str(), replaces, "", n.title.c_str(), n.body.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r) return FromGError("show notification", e);
  guint32 server_id = 0;
  g_variant_get(r, "(u)", &server_id);
  g_variant_unref(r);
  std::lock_guard lock(impl_->mu);
  // The server may answer with another number than the one replaced. If 7 became 8, the entry for
  // 7 goes, so late signals for it no longer map to this id.
  if (replaces && replaces != server_id) impl_->by_server.erase(replaces);
  impl_->by_ours[n.id] = server_id;
  impl_->by_server[server_id] = n.id;
  return nullptr;
}

// An unknown or already closed id counts as success, with no call made. The entries go before the
// call, so the closing signal that follows finds nothing to do.
support::Err DBusNotifier::Remove(const std::string& id) {
  guint32 server_id = 0;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->by_ours.find(id);
    if (it == impl_->by_ours.end()) return nullptr;
    server_id = it->second;
    impl_->by_server.erase(server_id);
    impl_->by_ours.erase(it);
  }
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(impl_->bus, kName, kPath, kName, "CloseNotification",
                                            g_variant_new("(u)", server_id), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &e);
  if (!r) return FromGError("remove notification", e);
  g_variant_unref(r);
  return nullptr;
}

// Replaces the earlier listener; an empty function turns reporting off. A signal already being
// handled may still call the earlier one, from its copy.
void DBusNotifier::OnAction(std::function<void(const std::string&, const std::string&)> listener) {
  std::lock_guard lock(impl_->mu);
  impl_->listener = std::move(listener);
}

}  // namespace tovami::platform

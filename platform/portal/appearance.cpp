/*
 * Follows the desktop's dark and contrast settings through the settings portal and keeps the
 * latest value for readers on any thread. Once the bus answers, the core subscribes to changes and
 * watches the portal's name; each appearance of the portal triggers a read of both settings, and
 * replies and change signals alike pass through Apply and Set. All of this runs on one main loop,
 * either the caller's or that of a thread owned by the watch. Destruction stops the core on that
 * loop, and reference counts keep it alive for callbacks still to come.
 */
#include "platform/portal/appearance.h"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace tovami::platform::portal {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";

}  // namespace

// Unwraps nested variants by recursion until a uint32 is found: a variant holding a variant
// holding 1 takes two unwraps and stores 1. Null or another type returns false and leaves *out
// untouched.
bool SettingValue(void* variant, std::uint32_t* out) {
  auto* v = static_cast<GVariant*>(variant);
  for (int depth = 0; v && depth < 4; ++depth) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
      *out = g_variant_get_uint32(v);
      return true;
    }
    if (!g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) return false;
    GVariant* inner = g_variant_get_variant(v);
    const bool ok = SettingValue(inner, out);
    g_variant_unref(inner);
    return ok;
  }
  return false;
}

// Everything the bus callbacks touch. Each pending call and subscription holds a reference, so a
// reply that comes after the watch is gone finds the core still there and does nothing.
struct AppearanceWatch::Core {
  // The first reference belongs to the AppearanceWatch, which drops it in its destructor.
  std::atomic<int> refs{1};
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint subscription = 0, watch = 0;
  bool stopped = false;  // touched on the loop's thread only
  Listener listener;
  // Guards value and serial, which Current may read from another thread while the loop updates
  // them.
  mutable std::mutex mutex;
  Appearance value;
  std::uint64_t serial = 0;

  Core* Ref() {
    refs.fetch_add(1);
    return this;
  }
  // Has the signature of a GLib destroy callback, so subscriptions release their reference through
  // it. fetch_sub returns the earlier count, so 1 means this was the last one.
  static void Unref(gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (core->refs.fetch_sub(1) != 1) return;
    if (core->bus) g_object_unref(core->bus);
    g_object_unref(core->cancel);
    delete core;
  }

  // An unchanged value is ignored, so serial counts real changes only. The listener is called
  // after the lock ends and may therefore call Current.
  void Set(Appearance next) {
    {
      std::lock_guard lock(mutex);
      if (value == next) return;
      value = next;
      ++serial;
    }
    if (listener) listener(next);
  }

  Appearance Get() const {
    std::lock_guard lock(mutex);
    return value;
  }

  // The reply is delivered on the main context that is the calling thread's default now. OnBus
  // releases the reference taken here.
  void Start() {
    g_bus_get(G_BUS_TYPE_SESSION, cancel, &Core::OnBus, Ref());
  }

  // Must run on the loop's thread, with the caller holding a reference, because ending the
  // subscriptions releases theirs.
  void Stop() {
    stopped = true;
    g_cancellable_cancel(cancel);
    if (bus && subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (watch) g_bus_unwatch_name(watch);
    subscription = watch = 0;
  }

  static void OnBus(GObject*, GAsyncResult* result, gpointer data) {
    auto* core = static_cast<Core*>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    // The connection can still arrive after Stop; then it is only released, and nothing is
    // subscribed.
    if (bus && !core->stopped) {
      core->bus = bus;
      core->subscription = g_dbus_connection_signal_subscribe(
          bus, kPortal, kSettings, "SettingChanged", kPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, &Core::OnChanged,
          core->Ref(), &Core::Unref);
      // The watch reports the portal's present state too, so the first read needs no call of its
      // own. Subscribing to changes first means that one made around that read is not missed.
      core->watch = g_bus_watch_name_on_connection(bus, kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE, &Core::OnAppeared,
                                                   &Core::OnVanished, core->Ref(), &Core::Unref);
    } else if (bus) {
      g_object_unref(bus);
    }
    Unref(core);
  }

  // Runs again when the portal restarts, which refreshes both settings.
  static void OnAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    if (core->stopped) return;
    core->Read("color-scheme");
    core->Read("contrast");
  }

  static void OnVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // Without a portal the value falls back to the defaults; if it already held them, Set stays
    // silent.
    if (!core->stopped) core->Set({});
  }

  // A reply for one key; a portal without the key (the contrast is newer) leaves it as it was.
  struct Pending {
    Core* core;
    bool scheme;
  };

  void Read(const char* key) {
    // NO_AUTO_START keeps this call from launching the portal. The Pending holds a reference to
    // the core until OnRead.
    g_dbus_connection_call(bus, kPortal, kPath, kSettings, "Read", g_variant_new("(ss)", kAppearance, key),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel, &Core::OnRead,
                           new Pending{Ref(), g_strcmp0(key, "color-scheme") == 0});
  }

  // Also runs when the call failed or was cancelled, so the Pending is freed and its reference
  // released on each path.
  static void OnRead(GObject* source, GAsyncResult* result, gpointer data) {
    Pending pending = *static_cast<Pending*>(data);
    delete static_cast<Pending*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply && !pending.core->stopped) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      std::uint32_t n = 0;
      if (SettingValue(value, &n)) pending.core->Apply(pending.scheme, n);
      if (value) g_variant_unref(value);
    }
    if (reply) g_variant_unref(reply);
    Unref(pending.core);
  }

  static void OnChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
    auto* core = static_cast<Core*>(data);
    // The type is checked first because g_variant_get requires the format to match.
    if (core->stopped || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The two strings are borrowed from params, but value is a new reference and is released
    // below.
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    std::uint32_t n = 0;
    if (g_strcmp0(ns, kAppearance) == 0 && SettingValue(value, &n)) {
      if (g_strcmp0(key, "color-scheme") == 0) core->Apply(true, n);
      else if (g_strcmp0(key, "contrast") == 0) core->Apply(false, n);
    }
    if (value) g_variant_unref(value);
  }

  // Changes one setting and keeps the other. For the color scheme 1 means dark, so 0 or 2 gives
  // dark = false with known = true. Reading and writing under separate locks is enough, since
  // updates come only from the loop's thread.
  void Apply(bool scheme, std::uint32_t n) {
    Appearance next = Get();
    if (scheme) {
      next.known = true;
      next.dark = n == 1;
    } else {
      next.highContrast = n == 1;
    }
    Set(next);
  }
};

// The own thread: its main context runs the core until the watch is destroyed.
struct AppearanceWatch::Thread {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // The thread must be joined by now, as it uses both objects until it ends.
  ~Thread() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

// Callbacks arrive on the calling thread's default main context, so that loop must run, and the
// watch must be destroyed on the same thread.
std::unique_ptr<AppearanceWatch> AppearanceWatch::OnThisLoop(Listener listener) {
  std::unique_ptr<AppearanceWatch> w(new AppearanceWatch);
  w->core_ = new Core;
  w->core_->listener = std::move(listener);
  w->core_->Start();
  return w;
}

std::unique_ptr<AppearanceWatch> AppearanceWatch::OnOwnThread() {
  std::unique_ptr<AppearanceWatch> w(new AppearanceWatch);
  w->core_ = new Core;
  w->thread_ = std::make_unique<Thread>();
  Thread* t = w->thread_.get();
  // The new thread holds its own reference until Start has taken one for the pending bus call.
  Core* core = w->core_->Ref();
  t->thread = std::thread([t, core] {
    // Pushed before Start, so that the replies come to this context and not to the default one.
    g_main_context_push_thread_default(t->context);
    core->Start();
    Core::Unref(core);
    g_main_loop_run(t->loop);
    // Let cancelled calls finish while their sources are still here.
    while (g_main_context_iteration(t->context, FALSE)) {
    }
    g_main_context_pop_thread_default(t->context);
  });
  return w;
}

AppearanceWatch::~AppearanceWatch() {
  if (thread_) {
    Core* core = core_->Ref();
    GMainLoop* loop = thread_->loop;
    struct Stop {
      Core* core;
      GMainLoop* loop;
    };
    // A source rather than an invoke: the loop may not run yet, and a quit must reach it.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<Stop*>(data);
          // Stopping here, inside the loop, keeps the core's unlocked fields on a single thread.
          s->core->Stop();
          g_main_loop_quit(s->loop);
          return G_SOURCE_REMOVE;
        },
        new Stop{core, loop}, [](gpointer data) {
          auto* s = static_cast<Stop*>(data);
          Core::Unref(s->core);
          delete s;
        });
    g_source_attach(source, thread_->context);
    g_source_unref(source);
    // Once joined, the thread runs no more callbacks, so the listener can be cleared below.
    thread_->thread.join();
  } else {
    core_->Stop();
  }
  // On the caller's loop a cancelled reply may still come later; it finds the core stopped and
  // without a listener.
  core_->listener = nullptr;
  Core::Unref(core_);
}

// Value and serial are read under one lock, so they belong together. A caller can compare serials
// to notice a change, or pass null to skip it.
Appearance AppearanceWatch::Current(std::uint64_t* serial) const {
  std::lock_guard lock(core_->mutex);
  if (serial) *serial = core_->serial;
  return core_->value;
}

}  // namespace tovami::platform::portal

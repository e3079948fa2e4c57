#include "platform/app/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstring>

#include "platform/app/png.h"

namespace tovami::platform::app {
namespace {

constexpr const char* kPath = "/StatusNotifierItem";
constexpr const char* kInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

class SniTray final : public Tray {
 public:
  SniTray(Application& app, std::string id) : app_(app), id_(std::move(id)) {}
  ~SniTray() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (own_) g_bus_unown_name(own_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (info_) g_dbus_node_info_unref(info_);
    if (bus_) {
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }

  Err Start() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return Failed("no session bus", error);
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!info_) return Failed("tray interface", error);
    static const GDBusInterfaceVTable vtable = {Method, Property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kPath, info_->interfaces[0], &vtable, this, nullptr, &error);
    if (!object_) return Failed("tray object", error);
    service_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    own_ = g_bus_own_name_on_connection(bus_, service_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, Acquired, nullptr, this,
                                        nullptr);
    // Appears at once when a watcher runs, and again whenever one takes the name.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, WatcherAppeared, nullptr,
                                            this, nullptr);
    return nullptr;
  }

  Err SetIcon(const std::string& png) override {
    auto image = DecodePng(png, 1 << 20);
    if (!image) return image.error();
    // ARGB32 in network byte order.
    argb_.assign(image->Pixels.size(), 0);
    for (std::size_t i = 0; i + 3 < image->Pixels.size(); i += 4) {
      argb_[i] = image->Pixels[i + 3];
      argb_[i + 1] = image->Pixels[i];
      argb_[i + 2] = image->Pixels[i + 1];
      argb_[i + 3] = image->Pixels[i + 2];
    }
    width_ = image->Width;
    height_ = image->Height;
    Emit("NewIcon");
    return nullptr;
  }

  void SetToolTip(const std::string& text) override {
    tooltip_ = text;
    Emit("NewToolTip");
  }
  void OnActivate(std::function<void(Point)> fn) override { activate_ = std::move(fn); }
  void OnSecondaryActivate(std::function<void(Point)> fn) override { secondary_ = std::move(fn); }
  std::string Service() const override { return service_; }

 private:
  static Err Failed(const std::string& what, GError* error) {
    std::string text = what + (error ? std::string(": ") + error->message : "");
    g_clear_error(&error);
    return support::NewError(text);
  }

  void Emit(const char* signal) {
    if (bus_) g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface, signal, nullptr, nullptr);
  }

  void Register() {
    if (!acquired_ || !watcher_) return;
    g_dbus_connection_call(bus_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           nullptr, nullptr);
  }

  static void Acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    t->acquired_ = true;
    t->Register();
  }

  static void WatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    t->watcher_ = true;
    t->Register();
  }

  GVariant* Pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (width_ > 0) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", width_, height_, bytes);
    }
    return g_variant_builder_end(&b);
  }

  static void Method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    gint x = 0, y = 0;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ii)"))) g_variant_get(params, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    std::function<void(Point)>* fn = nullptr;
    if (std::strcmp(method, "Activate") == 0) fn = &t->activate_;
    else if (std::strcmp(method, "SecondaryActivate") == 0 || std::strcmp(method, "ContextMenu") == 0)
      fn = &t->secondary_;
    if (!fn || !*fn) return;
    // Hosts that do not know the point send 0, 0.
    if (x != 0 || y != 0) t->app_.SetTrayPoint({x, y});
    (*fn)({x, y});
  }

  static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(t->id_.c_str());
    if (p == "Title") return g_variant_new_string(t->tooltip_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return t->Pixmaps();
    if (p == "ToolTip") {
      GVariantBuilder empty;
      g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &empty, t->tooltip_.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    return g_variant_new_string("");
  }

  Application& app_;
  std::string id_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0, own_ = 0, watch_ = 0;
  bool acquired_ = false, watcher_ = false;
  std::string service_;
  std::string tooltip_;
  std::vector<std::uint8_t> argb_;
  int width_ = 0, height_ = 0;
  std::function<void(Point)> activate_, secondary_;
};

}  // namespace

Result<std::unique_ptr<Tray>> Tray::Create(Application& app, const std::string& id, const std::string& png,
                                           const std::string& tooltip) {
  auto tray = std::make_unique<SniTray>(app, id);
  if (auto err = tray->Start()) return support::Fail(err);
  if (auto err = tray->SetIcon(png)) return support::Fail(err);
  tray->SetToolTip(tooltip);
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace tovami::platform::app

# A stand-in for logind on a test bus: owns org.freedesktop.login1 and announces a suspend
# every 100 ms until it is ended, so a listener that subscribes late still hears one.
import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)


class Manager(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass


bus = dbus.SystemBus()
name = dbus.service.BusName("org.freedesktop.login1", bus)
manager = Manager(bus, "/org/freedesktop/login1")
GLib.timeout_add(100, lambda: manager.PrepareForSleep(True) or True)
GLib.MainLoop().run()

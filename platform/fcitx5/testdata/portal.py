"""A desktop portal that answers only the appearance settings, as the daemon's tests need one.

usage: portal.py SCHEME [CONTRAST]  (without CONTRAST the setting is missing, as on older portals)
stdout: "ready" once it owns its name, then "set KEY VALUE" after each change it signalled.
stdin: "set KEY VALUE" changes color-scheme or contrast and emits SettingChanged.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
NAMESPACE = "org.freedesktop.appearance"
values = {"color-scheme": int(sys.argv[1])}
if len(sys.argv) > 2:
    values["contrast"] = int(sys.argv[2])


class Settings(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if namespace == NAMESPACE and key in values:
            return dbus.UInt32(values[key], variant_level=1)
        raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")

    @dbus.service.signal("org.freedesktop.portal.Settings", signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    parts = line.split()
    if len(parts) == 3 and parts[0] == "set":
        values[parts[1]] = int(parts[2])
        settings.SettingChanged(NAMESPACE, parts[1], dbus.UInt32(int(parts[2]), variant_level=1))
        sys.stdout.write(line)
        sys.stdout.flush()
    return True


settings = Settings(bus, "/org/freedesktop/portal/desktop")
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
sys.stdout.write("ready\n")
sys.stdout.flush()
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
loop.run()

"""A desktop portal that answers only the appearance colour scheme and contrast, for the host's tests.

usage: fake_portal.py SCHEME [CONTRAST]  (without CONTRAST that setting is missing)
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


class Settings(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if namespace == "org.freedesktop.appearance" and key == "color-scheme":
            return dbus.UInt32(int(sys.argv[1]), variant_level=1)
        if namespace == "org.freedesktop.appearance" and key == "contrast" and len(sys.argv) > 2:
            return dbus.UInt32(int(sys.argv[2]), variant_level=1)
        raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")


Settings(bus, "/org/freedesktop/portal/desktop")
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
GLib.MainLoop().run()

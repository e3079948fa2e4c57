"""A desktop panel on the session bus as Fcitx's kimpanel addon talks to one: it owns
org.kde.impanel, prints the properties the input method registers and updates, and triggers one
when told to.

stdout: "ready", then one JSON line per signal: {"member": NAME, "args": [...]}.
stdin: "trigger KEY" emits TriggerProperty(KEY).
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


class Panel(dbus.service.Object):
    @dbus.service.signal("org.kde.impanel", signature="s")
    def TriggerProperty(self, key):
        pass

    @dbus.service.signal("org.kde.impanel", signature="")
    def PanelCreated(self):
        pass


def plain(value):
    if isinstance(value, (list, dbus.Array)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (int, dbus.Int32, dbus.UInt32)):
        return int(value)
    return str(value)


def on_signal(*args, **keywords):
    sys.stdout.write(json.dumps({"member": keywords["member"], "args": [plain(a) for a in args]}) + "\n")
    sys.stdout.flush()


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    parts = line.rstrip("\n").split(" ", 1)
    if parts[0] == "trigger" and len(parts) == 2:
        panel.TriggerProperty(parts[1])
    return True


panel = Panel(bus, "/org/kde/impanel")
bus.add_signal_receiver(on_signal, dbus_interface="org.kde.kimpanel.inputmethod", member_keyword="member")
name = dbus.service.BusName("org.kde.impanel", bus)
panel.PanelCreated()
sys.stdout.write("ready\n")
sys.stdout.flush()
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, on_input)
loop.run()

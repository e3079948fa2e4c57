# Reads a program's text fields over AT-SPI.
#   atspi_entry.py text PID    one JSON line: the first entry's text and whether it has the focus
#   atspi_entry.py watch FILE  writes "role<TAB>pid<TAB>gained" for every focus change until killed
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

EDITABLE = ("text", "entry", "password text")


def find_app(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def first_entry(node, depth=0):
    if node is None or depth > 30:
        return None
    if node.get_role_name() in EDITABLE:
        return node
    for i in range(node.get_child_count()):
        found = first_entry(node.get_child_at_index(i), depth + 1)
        if found is not None:
            return found
    return None


def text(pid):
    entry = first_entry(find_app(pid))
    if entry is None:
        print(json.dumps({"found": False}))
        return
    t = entry.get_text_iface()
    value = t.get_text(0, t.get_character_count()) if t is not None else ""
    focused = entry.get_state_set().contains(Atspi.StateType.FOCUSED)
    print(json.dumps({"found": True, "text": value, "focused": focused}))


def watch(path):
    out = open(path, "w", buffering=1)

    def changed(event):
        try:
            pid = event.source.get_process_id()
            role = event.source.get_role_name()
        except GLib.Error:
            pid, role = -1, "gone"
        out.write("%s\t%d\t%d\n" % (role, pid, event.detail1))

    listener = Atspi.EventListener.new(changed)
    listener.register("object:state-changed:focused")
    out.write("ready\n")
    Atspi.event_main()


if sys.argv[1] == "text":
    text(int(sys.argv[2]))
else:
    watch(sys.argv[2])

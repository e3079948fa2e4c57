# Reads and drives a program over AT-SPI.
#   atspi_entry.py text PID        one JSON line: the first entry's text and whether it has the focus
#   atspi_entry.py watch FILE      writes "role<TAB>pid<TAB>gained" for every focus change until killed
#   atspi_entry.py has PID NAME    one JSON line: whether a showing element of that name exists, and
#                                  whether it is enabled
#   atspi_entry.py press PID NAME  invokes the first action of the showing push button of that name
#   atspi_entry.py tab PID NAME    the same for the showing page tab of that name (a settings section)
#   atspi_entry.py containing PID TEXT  one JSON line: the name of the innermost showing element
#                                  whose name contains TEXT
#   atspi_entry.py names PID       "role<TAB>name" of every showing named element, for failure messages
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# The library gives up on a call after 800 ms, which a loaded machine or a sanitized program
# overruns: a slow answer would read as a missing element, and a press could be done yet
# reported as failed.
Atspi.set_timeout(20000, 60000)

# A paragraph is the editable paragraph of a document (a word processor's, a web page's).
EDITABLE = ("text", "entry", "password text", "paragraph")


def find_app(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        # An application that left meanwhile answers nothing.
        try:
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def children(node):
    """The node's children that can be read; None when even their count cannot be."""
    try:
        count = node.get_child_count()
    except GLib.Error:
        return None
    found = []
    for i in range(count):
        try:
            found.append(node.get_child_at_index(i))
        except GLib.Error:
            continue
    return found


def find(node, match, depth=0):
    if node is None or depth > 30:
        return None
    try:
        if match(node):
            return node
    except GLib.Error:
        return None
    for child in children(node) or []:
        found = find(child, match, depth + 1)
        if found is not None:
            return found
    return None


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def named(name, roles=None):
    return lambda n: n.get_name() == name and showing(n) and (roles is None or n.get_role_name() in roles)


def text(pid):
    entry = find(find_app(pid), lambda n: n.get_role_name() in EDITABLE)
    if entry is None:
        print(json.dumps({"found": False}))
        return
    value = Atspi.Text.get_text(entry, 0, Atspi.Text.get_character_count(entry))
    focused = entry.get_state_set().contains(Atspi.StateType.FOCUSED)
    print(json.dumps({"found": True, "text": value, "focused": focused}))


def has(pid, name):
    node = find(find_app(pid), named(name))
    enabled = node is not None and node.get_state_set().contains(Atspi.StateType.ENABLED)
    print(json.dumps({"found": node is not None, "role": node.get_role_name() if node is not None else "",
                      "enabled": enabled}))


def press(pid, name, roles=("push button", "button")):
    node = find(find_app(pid), named(name, roles))
    done = False
    if node is not None:
        try:
            done = Atspi.Action.do_action(node, 0)
        except GLib.Error:
            done = False
    print(json.dumps({"found": node is not None, "pressed": bool(done)}))


def innermost(node, match, depth=0):
    if node is None or depth > 30:
        return None
    below = children(node)
    if below is None:
        return None
    for child in below:
        found = innermost(child, match, depth + 1)
        if found is not None:
            return found
    try:
        return node if match(node) else None
    except GLib.Error:
        return None


def containing(pid, text):
    node = innermost(find_app(pid), lambda n: text in (n.get_name() or "") and showing(n))
    print(json.dumps({"found": node is not None, "name": node.get_name() if node is not None else ""}))


def names(pid):
    def walk(node, depth):
        if node is None or depth > 30:
            return
        try:
            if node.get_name() and showing(node):
                print("%s\t%s" % (node.get_role_name(), node.get_name()))
        except GLib.Error:
            return
        for child in children(node) or []:
            walk(child, depth + 1)

    walk(find_app(pid), 0)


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
elif sys.argv[1] == "has":
    has(int(sys.argv[2]), sys.argv[3])
elif sys.argv[1] == "press":
    press(int(sys.argv[2]), sys.argv[3])
elif sys.argv[1] == "containing":
    containing(int(sys.argv[2]), sys.argv[3])
elif sys.argv[1] == "names":
    names(int(sys.argv[2]))
elif sys.argv[1] == "tab":
    press(int(sys.argv[2]), sys.argv[3], ("page tab",))
else:
    watch(sys.argv[2])

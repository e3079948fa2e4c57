"""A GTK window for the tests: widgets from the command line, commands on stdin.

usage: gtk_target.py 3|4 kind:name...   kinds: entry password secret readonly view label,
  paragraph (GTK 3: an entry shown as an editable paragraph of a document, as word processors
  and web pages show them, which a commit pastes into), and for the reader's limits deep:N (a label under N nested boxes), many:N (N labels),
  long:N (a label of N characters)
commands: focus, text, preedit (a GTK 3 entry's last preedit), preedited (whether it
  ever showed one), set, select, caret, clipboard, area (a GTK 3 entry's text area on the
  screen, [x, y, width, height]), stall MS (from then on the main loop is busy MS ms at a
  time with short gaps, as a loaded machine keeps an application), quit
stdout: "ready <xid>", then one reply line per command (texts JSON-encoded).
"""
import json
import sys
import time

import gi

VERSION = sys.argv[1]
gi.require_version("Gtk", VERSION + ".0")
gi.require_version("GdkX11", VERSION + ".0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402

widgets = {}
# The last preedit each GTK 3 entry showed, as its input method set it.
preedits = {}
# The entries that ever showed a preedit.
preedited = set()


def on_preedit(name, text):
    preedits[name] = text
    if text:
        preedited.add(name)


def add(box, w):
    if VERSION == "4":
        box.append(w)
    else:
        box.pack_start(w, False, False, 0)


def make(kind, name):
    if kind == "deep":
        top = inner = Gtk.Box()
        for _ in range(int(name) - 1):
            child = Gtk.Box()
            add(inner, child)
            inner = child
        add(inner, Gtk.Label(label="deep label"))
        return top
    if kind == "many":
        top = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for i in range(int(name)):
            add(top, Gtk.Label(label="l%d" % i))
        return top
    if kind == "long":
        w = Gtk.Label(label="x" * int(name))
        w.set_max_width_chars(200)
        if VERSION == "4":
            w.set_wrap(True)
        else:
            w.set_line_wrap(True)
        return w
    if kind == "label":
        w = Gtk.Label(label=name + " label text")
    elif kind == "view":
        w = Gtk.TextView()
        w.set_size_request(200, 60)
    elif kind == "password" and VERSION == "4":
        w = Gtk.PasswordEntry()
    else:
        w = Gtk.Entry()
        if kind == "password":
            w.set_visibility(False)
            w.set_input_purpose(Gtk.InputPurpose.PASSWORD)
        if kind == "secret":
            # Shown as typed but marked as a password for the input method.
            w.set_input_purpose(Gtk.InputPurpose.PASSWORD)
        if VERSION == "3":
            preedits[name] = ""
            w.connect("preedit-changed", lambda _w, text, n=name: on_preedit(n, text))
        if kind == "readonly":
            w.set_editable(False)
            w.set_text("read only text")
        if kind == "paragraph" and VERSION == "3":
            gi.require_version("Atk", "1.0")
            from gi.repository import Atk

            # GTK sets the entry's own role again as it is shown: set once mapped, and kept.
            def paragraph(*_, w=w):
                if w.get_accessible().get_role() != Atk.Role.PARAGRAPH:
                    w.get_accessible().set_role(Atk.Role.PARAGRAPH)
                return False

            w.connect("map", lambda *_: GLib.idle_add(paragraph))
            w.get_accessible().connect("notify::accessible-role", paragraph)
    widgets[name] = w
    return w


def text_of(w):
    if isinstance(w, Gtk.TextView):
        b = w.get_buffer()
        return b.get_text(b.get_start_iter(), b.get_end_iter(), True)
    if isinstance(w, Gtk.Label):
        return w.get_text()
    return w.get_text()


def set_text(w, text):
    if isinstance(w, Gtk.TextView):
        w.get_buffer().set_text(text)
    else:
        w.set_text(text)


def reply(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def command(line):
    parts = line.rstrip("\n").split(" ", 2)
    op = parts[0]
    if op == "quit":
        loop.quit()
        return False
    if op == "stall":
        busy = int(parts[1]) / 1000.0
        GLib.timeout_add(5, lambda: time.sleep(busy) or True)
        reply("ok")
        return True
    w = widgets.get(parts[1]) if len(parts) > 1 else None
    if op == "focus":
        w.grab_focus()
        reply("ok")
    elif op == "text":
        reply(json.dumps(text_of(w)))
    elif op == "preedit":
        reply(json.dumps(preedits.get(parts[1], "")))
    elif op == "preedited":
        reply(json.dumps(parts[1] in preedited))
    elif op == "set":
        set_text(w, json.loads(parts[2]))
        reply("ok")
    elif op == "select":
        start, end = (int(v) for v in parts[2].split())
        if isinstance(w, Gtk.TextView):
            b = w.get_buffer()
            b.select_range(b.get_iter_at_offset(start), b.get_iter_at_offset(end))
        else:
            w.select_region(start, end)
        reply("ok")
    elif op == "caret":
        pos = int(parts[2])
        if isinstance(w, Gtk.TextView):
            b = w.get_buffer()
            b.place_cursor(b.get_iter_at_offset(pos))
        else:
            w.set_position(pos)
        reply("ok")
    elif op == "clipboard":
        reply("ok")
    elif op == "area" and VERSION == "3":
        area = w.get_text_area()
        top = w.get_toplevel()
        x, y = w.translate_coordinates(top, area.x, area.y)
        _, ox, oy = top.get_window().get_origin()
        reply(json.dumps([ox + x, oy + y, area.width, area.height]))
    else:
        reply("unknown")
    return True


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    return command(line)


box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
for spec in sys.argv[2:]:
    kind, name = spec.split(":", 1)
    add(box, make(kind, name))

loop = GLib.MainLoop()
if VERSION == "4":
    win = Gtk.Window(title="tovami target")
    win.set_child(box)
    win.present()
else:
    win = Gtk.Window(title="tovami target")
    win.add(box)
    win.show_all()


def announce():
    if VERSION == "4":
        xid = GdkX11.X11Surface.get_xid(win.get_surface())
    else:
        xid = win.get_window().get_xid()
    reply("ready %d" % xid)
    return False


GLib.timeout_add(100, announce)
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, on_input)
win.connect("destroy" if VERSION == "3" else "close-request", lambda *a: loop.quit())
loop.run()

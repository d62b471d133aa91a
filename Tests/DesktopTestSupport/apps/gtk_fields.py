#!/usr/bin/python3
"""A GTK 3 window with an entry, a text view and a password entry, for the desktop tests.

Options: --title T, --entry TEXT, --view TEXT, --password TEXT, --focus entry|view|password,
--caret N and --select START LENGTH (UTF-16 offsets in the focused field's text), --slow S,
--depth N (the fields N containers deeper below the window), --no-paste (the fields ignore the
paste keys and never read the clipboard, as a terminal whose paste key is another),
--paste-at-selection-start (the entry pastes at the start of its selection and keeps the selected
text, as an app whose own caret stays there while it reports the selection as set),
--end-at PREFIX WHAT (at the first change after which a field's text begins with PREFIX, once it is
reported and before the app answers anything else: WHAT "escape" presses Esc through XTest, on a
connection made at the start, "SIGNAL:FILE" sends SIGNAL, such as TERM, to the process whose pid
FILE holds, "~" being the home folder; a test's hand at the very moment of a change).
Prints "ready" once the window is shown and the field focused, then one JSON line
{"field": NAME, "text": TEXT} after every change of a field's text.
With --slow S, SIGUSR1 makes the app slow: from then on its main loop (which answers the
accessibility calls) is busy S seconds at a time, answering what came in meanwhile in between, so
each call takes up to S seconds; it prints "slow" then.
"""
import argparse
import ctypes
import json
import os
import signal
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import GLib  # noqa: E402

# Before GTK starts, so that the window's class (the app id) is this name.
GLib.set_prgname("talkweft-gtk-fields")
from gi.repository import Gdk, Gtk  # noqa: E402


def code_points(text, utf16_offset):
    """The code-point offset of a UTF-16 offset in text."""
    return len(text.encode("utf-16-le")[: 2 * utf16_offset].decode("utf-16-le", "ignore"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--title", default="GTK fields")
    p.add_argument("--entry", default="")
    p.add_argument("--view", default="")
    p.add_argument("--password", default="")
    p.add_argument("--focus", default="entry", choices=["entry", "view", "password"])
    p.add_argument("--caret", type=int)
    p.add_argument("--select", type=int, nargs=2)
    p.add_argument("--slow", type=float)
    p.add_argument("--depth", type=int, default=0)
    p.add_argument("--no-paste", action="store_true")
    p.add_argument("--paste-at-selection-start", action="store_true")
    p.add_argument("--end-at", nargs=2, metavar=("PREFIX", "WHAT"))
    a = p.parse_args()

    def end_action(what):
        """What --end-at does, made ready now so that it acts at once."""
        if what == "escape":
            x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
            x11.XOpenDisplay.restype = ctypes.c_void_p
            x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
            x11.XFlush.argtypes = [ctypes.c_void_p]
            xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
            display = x11.XOpenDisplay(None)
            escape = 9  # the keycode of the X server's default (evdev) keymap

            def press():
                xtst.XTestFakeKeyEvent(display, escape, 1, 0)
                xtst.XTestFakeKeyEvent(display, escape, 0, 0)
                x11.XFlush(display)
            return press
        name, path = what.split(":", 1)

        def send():
            with open(os.path.expanduser(path)) as f:
                os.kill(int(f.read()), getattr(signal, "SIG" + name))
        return send

    end = None if a.end_at is None else [a.end_at[0], end_action(a.end_at[1])]

    if a.slow is not None:
        def busy():
            time.sleep(a.slow)
            # Answers what came in meanwhile (a call can take a few turns of the loop).
            context = GLib.MainContext.default()
            while context.pending():
                context.iteration(False)
            return True

        def become_slow():
            print("slow", flush=True)
            GLib.timeout_add(1, busy)
            return False

        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGUSR1, become_slow)

    win = Gtk.Window(title=a.title)
    win.set_default_size(500, 300)
    win.connect("destroy", Gtk.main_quit)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    entry = Gtk.Entry()
    entry.set_text(a.entry)
    view = Gtk.TextView()
    view.set_size_request(480, 150)
    view.get_buffer().set_text(a.view)
    password = Gtk.Entry()
    password.set_visibility(False)
    password.set_text(a.password)
    box.pack_start(entry, False, False, 0)
    box.pack_start(view, True, True, 0)
    box.pack_start(password, False, False, 0)
    outer = box
    for _ in range(a.depth):  # each an accessible object between the fields and the window
        wrapper = Gtk.Box()
        wrapper.pack_start(outer, True, True, 0)
        outer = wrapper
    win.add(outer)

    def report(name, text):
        print(json.dumps({"field": name, "text": text}), flush=True)
        if end is not None and end[0] is not None and text.startswith(end[0]):
            end[0] = None  # once
            end[1]()

    entry.connect("changed", lambda e: report("entry", e.get_text()))
    password.connect("changed", lambda e: report("password", e.get_text()))
    buf = view.get_buffer()
    buf.connect("changed", lambda b: report("view", b.get_text(b.get_start_iter(), b.get_end_iter(), True)))

    if a.no_paste:
        for widget in (entry, view, password):
            widget.connect("paste-clipboard", lambda w: w.stop_emission_by_name("paste-clipboard"))

    if a.paste_at_selection_start:
        clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)

        def entry_paste(widget):
            widget.stop_emission_by_name("paste-clipboard")
            bounds = widget.get_selection_bounds()
            start = bounds[0] if bounds else widget.get_position()
            clipboard.request_text(lambda _c, text: text is not None and widget.insert_text(text, start))

        entry.connect("paste-clipboard", entry_paste)

    fields = {"entry": entry, "view": view, "password": password}
    texts = {"entry": a.entry, "view": a.view, "password": a.password}
    target = fields[a.focus]
    text = texts[a.focus]

    def place():
        if a.select is not None:
            start, end = code_points(text, a.select[0]), code_points(text, a.select[0] + a.select[1])
        elif a.caret is not None:
            start = end = code_points(text, a.caret)
        else:
            return
        if target is view:
            buf.select_range(buf.get_iter_at_offset(end), buf.get_iter_at_offset(start))
        else:
            target.select_region(start, end)

    def on_focus(_widget, _event):
        if not on_focus.done:
            on_focus.done = True
            place()
            GLib.idle_add(lambda: print("ready", flush=True) and False)
        return False

    on_focus.done = False
    win.connect("focus-in-event", on_focus)
    win.show_all()
    target.grab_focus()
    place()
    win.present()
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())

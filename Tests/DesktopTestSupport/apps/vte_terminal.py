#!/usr/bin/python3
"""A GTK 3 window holding a VTE terminal, for the desktop tests: the terminal runs
`sh -c "stty -icanon -echo; exec cat > FILE"`, so whatever reaches its input lands in FILE.

Options: --title T, --out FILE. Ctrl+Shift+V pastes the clipboard, as in the VTE terminals.
Prints "ready" once the command has set the terminal's modes (it makes FILE.started then) and
the window has the focus.
"""
import argparse
import os

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Vte", "2.91")
from gi.repository import GLib  # noqa: E402

# Before GTK starts, so that the window's class (the app id) is this name: no terminal's.
GLib.set_prgname("talkweft-vte-terminal")
from gi.repository import Gdk, Gtk, Vte  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--title", default="VTE terminal")
    p.add_argument("--out", required=True)
    a = p.parse_args()

    win = Gtk.Window(title=a.title)
    win.set_default_size(500, 300)
    win.connect("destroy", Gtk.main_quit)
    term = Vte.Terminal()
    win.add(term)
    state = {"spawned": False, "focused": False, "told": False}

    def tell():
        if state["spawned"] and state["focused"] and not state["told"]:
            state["told"] = True
            print("ready", flush=True)

    def spawned(_term, pid, error, *_):
        if error is not None or pid < 0:
            print("spawn failed: %s" % error, flush=True)
            return
        # The command has set the terminal's modes once it has made FILE.started.
        def started():
            if not os.path.exists(a.out + ".started"):
                return True
            state["spawned"] = True
            tell()
            return False

        GLib.timeout_add(20, started)

    def on_focus(_widget, _event):
        state["focused"] = True
        tell()
        return False

    command = 'stty -icanon -echo && : > "$0.started" && exec cat > "$0"'
    term.spawn_async(Vte.PtyFlags.DEFAULT, None, ["/bin/sh", "-c", command, a.out], None, GLib.SpawnFlags.DEFAULT,
                     None, None, -1, None, spawned)
    # The widget leaves the paste key to its application: the VTE terminals bind Ctrl+Shift+V to
    # the clipboard paste, and Ctrl+V goes to the command as ^V.
    def on_key(_widget, event):
        mods = Gtk.accelerator_get_default_mod_mask() & event.state
        if mods == Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.SHIFT_MASK and Gdk.keyval_to_lower(event.keyval) == Gdk.KEY_v:
            term.paste_clipboard()
            return True
        return False

    term.connect("key-press-event", on_key)
    win.connect("focus-in-event", on_focus)
    win.show_all()
    term.grab_focus()
    win.present()
    Gtk.main()


if __name__ == "__main__":
    main()

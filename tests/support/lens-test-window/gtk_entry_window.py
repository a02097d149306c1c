"""A GTK window whose focused entry holds a selection, for the accessibility tests.

Run inside a D-Bus session on an X display: gtk_entry_window.py TEXT START END
Prints "bus" and the session bus address, then "ready" once the selection is made, and runs until
killed.
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

text, start, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
window = Gtk.Window(title="accessible notes")
entry = Gtk.Entry()
entry.set_text(text)
window.add(entry)
window.show_all()


def select():
    # Without a window manager nobody gives the window the focus; take it.
    window.get_window().focus(0)
    entry.grab_focus()
    entry.select_region(start, end)
    print("bus " + os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""), flush=True)
    print("ready", flush=True)
    return False


GLib.timeout_add(300, select)
Gtk.main()

#!/usr/bin/python3
"""Qt 6 apps that bring a window to the front while Talkweft works, for the desktop tests.

  front_takers.py window TITLE
      A window with a line edit. Prints "window ID" (its X window, decimal), then "ready" once it
      is the active window.
  front_takers.py owner TITLE TEXT
      The same window, owning the CLIPBOARD with TEXT. Once another window has become the active
      one it prints "armed"; from then on, the first time the clipboard's data is asked for, it
      brings its window to the front and answers only once the window manager names it active.
  front_takers.py field TITLE TEXT WINDOW
      A window with a plain text edit holding TEXT, focused, the caret at the start. On the first
      change of its text it brings the X window WINDOW to the front and goes on only once the
      window manager names that window active. Prints "ready" once active.
Every app prints one JSON line {"field": NAME, "text": TEXT} after each change of its field's text
("line" or "plain").
"""
import json
import subprocess
import sys

from PyQt6.QtCore import QByteArray, QMimeData, QTimer
from PyQt6.QtWidgets import QApplication, QLineEdit, QPlainTextEdit, QVBoxLayout, QWidget


def say(line):
    print(line, flush=True)


def report(name, text):
    say(json.dumps({"field": name, "text": text}))


def bring_to_front(window_id):
    # Through the window manager, as a pager would; --sync returns once the window is active.
    subprocess.run(["xdotool", "windowactivate", "--sync", str(window_id)], timeout=20, check=False)


def when_active(win, then):
    def check():
        if win.isActiveWindow():
            then()
        else:
            QTimer.singleShot(20, check)

    QTimer.singleShot(0, check)


class FrontTakingData(QMimeData):
    """Clipboard text whose first read, once armed, brings `win` to the front before it answers."""

    def __init__(self, text, win):
        super().__init__()
        self.text_ = text.encode()
        self.win = win
        self.armed = False

    def formats(self):
        return ["text/plain"]

    def hasFormat(self, mime):
        return mime == "text/plain"

    def retrieveData(self, mime, kind):
        if self.armed:
            self.armed = False
            bring_to_front(int(self.win.winId()))
        return QByteArray(self.text_)


def line_window(app, title):
    win = QWidget()
    win.setWindowTitle(title)
    win.resize(400, 120)
    layout = QVBoxLayout(win)
    line = QLineEdit()
    layout.addWidget(line)
    line.textChanged.connect(lambda t: report("line", t))
    win.show()
    win.activateWindow()
    line.setFocus()
    say("window %d" % int(win.winId()))
    return win


def main():
    mode, title = sys.argv[1], sys.argv[2]
    app = QApplication(["talkweft-front-takers"])
    app.setApplicationName("talkweft-front-takers")
    keep = []
    if mode == "window":
        win = line_window(app, title)
        when_active(win, lambda: say("ready"))
    elif mode == "owner":
        win = line_window(app, title)
        data = FrontTakingData(sys.argv[3], win)
        keep.append(data)

        def owned():
            app.clipboard().setMimeData(data)
            say("ready")

            def arm_when_left():
                if win.isActiveWindow():
                    QTimer.singleShot(20, arm_when_left)
                else:
                    data.armed = True
                    say("armed")

            arm_when_left()

        when_active(win, owned)
    elif mode == "field":
        other = int(sys.argv[4])
        win = QWidget()
        win.setWindowTitle(title)
        win.resize(500, 300)
        layout = QVBoxLayout(win)
        plain = QPlainTextEdit()
        plain.setPlainText(sys.argv[3])
        layout.addWidget(plain)
        changed = [False]

        def on_change():
            report("plain", plain.toPlainText())
            if not changed[0]:
                changed[0] = True
                bring_to_front(other)

        plain.textChanged.connect(on_change)
        win.show()
        win.activateWindow()
        plain.setFocus()
        when_active(win, lambda: say("ready"))
    return app.exec()


if __name__ == "__main__":
    sys.exit(main())

// A window that pastes late, for the desktop tests: an app whose main loop is busy when the paste
// keystroke comes. It lists no _NET_WM_PING in WM_PROTOCOLS, so nothing waits for it to be ready.
//   LateClipboardReader [--other-connection | --helper-process | --helper-process-at-keystroke]
//                       TITLE DELAY_MS   (DISPLAY set)
// Prints "ready" once its window is mapped and has the input focus; at each Ctrl+V, "keystroke",
// then it is busy DELAY_MS (answers nothing), then prints "reading", reads the CLIPBOARD as
// UTF8_STRING and prints "pasted: TEXT", or "pasted nothing" when the owner refused or did not
// answer within 10 s, the request stamped with the keystroke's time. With --other-connection the
// read goes through a second connection of the process (a window of its own there), as apps that
// read the clipboard on another thread do. With --helper-process another process of the app reads,
// through a connection of its own, with CurrentTime, as Wine's clipboard process and an editor's
// mapping that runs xclip do; with --helper-process-at-keystroke its request carries the
// keystroke's time, as a plug that the key was forwarded to (XEmbed). The helper stays until the
// app ends.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

// The connection and window that read the clipboard.
Display* d = nullptr;
Window window = None;

std::optional<std::string> readClipboard(Time time) {
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom property = XInternAtom(d, "LATE_READER_PASTE", False);
    XDeleteProperty(d, window, property);
    XConvertSelection(d, clipboard, utf8, property, window, time);
    XFlush(d);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != SelectionNotify || e.xselection.requestor != window) continue;
            if (e.xselection.property == None) return std::nullopt;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data) != Success)
                return std::nullopt;
            std::string out;
            if (data) {
                out.assign(reinterpret_cast<const char*>(data), count);
                XFree(data);
            }
            return out;
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 50);
    }
    return std::nullopt;
}

// Reads the clipboard in a process of its own that stays until this one ends, and prints what it got.
void readInHelper(Time time) {
    std::fflush(stdout);
    if (fork() != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The app's connection stays the app's: the helper has one of its own.
    d = XOpenDisplay(nullptr);
    if (!d) _exit(1);
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, window, PropertyChangeMask);
    const auto text = readClipboard(time);
    if (text) std::printf("pasted: %s\n", text->c_str());
    else std::printf("pasted nothing\n");
    std::fflush(stdout);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[1] : "";
    const bool otherConnection = mode == "--other-connection";
    const bool helper = mode == "--helper-process" || mode == "--helper-process-at-keystroke";
    if (argc != 3 && !otherConnection && !helper) {
        std::fprintf(stderr, "usage: LateClipboardReader [--other-connection | --helper-process | --helper-process-at-keystroke] TITLE DELAY_MS\n");
        return 2;
    }
    // No zombie helpers: the app does not wait for them.
    signal(SIGCHLD, SIG_IGN);
    const char* title = argv[argc - 2];
    const auto delay = std::chrono::milliseconds(std::atoi(argv[argc - 1]));
    Display* ui = XOpenDisplay(nullptr);
    if (!ui) return 1;
    const Window top = XCreateSimpleWindow(ui, DefaultRootWindow(ui), 0, 0, 300, 120, 0, 0, 0xffffff);
    d = ui;
    window = top;
    if (otherConnection) {
        d = XOpenDisplay(nullptr);
        if (!d) return 1;
        window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, window, PropertyChangeMask);
    }
    XStoreName(ui, top, title);
    XClassHint hint{const_cast<char*>("late-reader"), const_cast<char*>("LateReader")};
    XSetClassHint(ui, top, &hint);
    Atom protocols[] = {XInternAtom(ui, "WM_DELETE_WINDOW", False)};
    XSetWMProtocols(ui, top, protocols, 1);
    const long pid = getpid();
    XChangeProperty(ui, top, XInternAtom(ui, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XWMHints wm{};
    wm.flags = InputHint;
    wm.input = True;
    XSetWMHints(ui, top, &wm);
    XSelectInput(ui, top, KeyPressMask | FocusChangeMask | StructureNotifyMask | PropertyChangeMask);
    XMapRaised(ui, top);
    XFlush(ui);
    bool ready = false;
    for (;;) {
        XEvent e;
        XNextEvent(ui, &e);
        if (e.type == MapNotify && !ready) {
            XSetInputFocus(ui, top, RevertToParent, CurrentTime);
        } else if (e.type == FocusIn && !ready) {
            ready = true;
            std::printf("ready\n");
            std::fflush(stdout);
        } else if (e.type == KeyPress) {
            const KeySym sym = XLookupKeysym(&e.xkey, 0);
            if ((sym != XK_v && sym != XK_V) || !(e.xkey.state & ControlMask)) continue;
            std::printf("keystroke\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(delay);
            std::printf("reading\n");
            std::fflush(stdout);
            if (helper) {
                readInHelper(mode == "--helper-process" ? CurrentTime : e.xkey.time);
                continue;
            }
            const auto text = readClipboard(e.xkey.time);
            if (text) std::printf("pasted: %s\n", text->c_str());
            else std::printf("pasted nothing\n");
            std::fflush(stdout);
        }
    }
}

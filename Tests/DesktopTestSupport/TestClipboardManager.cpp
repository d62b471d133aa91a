// A clipboard manager for the desktop tests: it owns CLIPBOARD_MANAGER and, when an app that is
// quitting asks it to convert SAVE_TARGETS, reads the clipboard's targets and plain text, takes the
// clipboard with that text and answers. It then serves the text (UTF8_STRING, STRING, TEXT) until
// it is ended. Prints "ready" once it owns CLIPBOARD_MANAGER, then "targets: NAME..." and
// "saved: TEXT" for each handover, or "not saved: WHY". Values are read whole (no INCR): the tests
// hand over short texts.
//   TestClipboardManager                 (DISPLAY set)
//   TestClipboardManager --never-answer  asks for the clipboard's targets again and again (every
//                                        200 ms, printing "asked N" each time) and never answers
//                                        SAVE_TARGETS: a manager stuck in a handover
//   TestClipboardManager --keep-silently reads the clipboard's targets and every value it lists
//                                        (printing "read: NAME..."), never answers SAVE_TARGETS,
//                                        and takes the clipboard with the text once its owner has
//                                        gone ("kept: TEXT"), as xfce4-clipman does
//   TestClipboardManager --read-at-each-change
//                                        reads the clipboard's targets and every value it lists the
//                                        moment each change of owner is announced (printing
//                                        "changed: NAME..."), as clipboard managers do; asks nothing
//                                        and answers nothing at SAVE_TARGETS, and takes the clipboard
//                                        with the last text it read without the password-manager
//                                        hint once its owner has gone ("kept: TEXT")
//   TestClipboardManager --slowly        as without options, but reads the targets and then every
//                                        value listed, pausing 80 ms before each request (printing
//                                        "read: NAME" after each), before it takes the clipboard
//   TestClipboardManager --poll          owns no CLIPBOARD_MANAGER and knows no handover, as parcellite
//                                        and clipit: every 500 ms it reads the clipboard's text
//                                        (printing "polled: TEXT" each time; the password-manager
//                                        hint is not looked at, as they do not) and, when the clipboard
//                                        has no owner, takes it with the last text it read ("kept: TEXT");
//                                        a clipboard with no text (an image) is noted once a change
//                                        ("found no text"). Each read carries the server's time of the
//                                        poll, learned then, as GTK stamps a read made outside any event
//                                        (parcellite's). SIGUSR1 makes it poll at once (the next poll
//                                        500 ms later): a test places a poll where it wants one
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

Display* d = nullptr;
Window window = None;
Atom clipboard, manager, saveTargets, targets, utf8, text, incoming;
std::string saved;
bool haveSaved = false;
Time savedAt = CurrentTime;
int fixesEvent = -1;
std::deque<XEvent> notices;  // changes of owner announced while a conversion waited
bool neverAnswer = false;
bool keepSilently = false;
bool readAtEachChange = false;
bool slowly = false;
bool polling = false;
bool waitingForOwnerToGo = false;
int pollNow[2] = {-1, -1};  // SIGUSR1 writes a byte: a poll at once

void onPollNow(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(pollNow[1], &byte, 1);
}

void answer(const XSelectionRequestEvent& request);

// Converts the clipboard to `target` into our property and waits (10 s at most) for the answer;
// requests that come meanwhile are answered at once.
std::optional<std::string> convert(Atom target, Time time, Atom* typeOut) {
    XDeleteProperty(d, window, incoming);
    XConvertSelection(d, clipboard, target, incoming, window, time);
    XFlush(d);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == SelectionRequest) {
                answer(e.xselectionrequest);
            } else if (fixesEvent >= 0 && e.type == fixesEvent + XFixesSelectionNotify) {
                notices.push_back(e);
            } else if (e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.target == target) {
                if (e.xselection.property == None) return std::nullopt;
                Atom type = None;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(d, window, incoming, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data) != Success)
                    return std::nullopt;
                std::string out;
                if (data) {
                    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
                    out.assign(reinterpret_cast<const char*>(data), count * unit);
                    XFree(data);
                }
                *typeOut = type;
                return out;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
    }
}

void reply(const XSelectionRequestEvent& request, Atom property) {
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.requestor = request.requestor;
    n.selection = request.selection;
    n.target = request.target;
    n.property = property;
    n.time = request.time;
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
    XFlush(d);
}

bool isMeta(Atom atom) {
    const Atom meta[] = {targets, XInternAtom(d, "TIMESTAMP", False), XInternAtom(d, "MULTIPLE", False), saveTargets};
    return std::find(std::begin(meta), std::end(meta), atom) != std::end(meta);
}

std::string nameOf(Atom atom) {
    char* name = XGetAtomName(d, atom);
    std::string out = name ? name : "?";
    if (name) XFree(name);
    return out;
}

// The atoms of a TARGETS reply.
std::vector<Atom> atomsOf(const std::string& list) {
    std::vector<Atom> out;
    for (std::size_t i = 0; i + sizeof(long) <= list.size(); i += sizeof(long)) out.push_back(*reinterpret_cast<const Atom*>(list.data() + i));
    return out;
}

// A change of owner: the targets and every value they name are read at once; the text is kept
// unless the owner marks its contents as secret (as a password manager's or a dictation's are).
void readAtChange(Time time) {
    Atom type = None;
    const auto list = convert(targets, time, &type);
    if (!list || type != XA_ATOM) {
        std::printf("changed: (no list of targets)\n");
        return;
    }
    std::string names = "changed:";
    std::optional<std::string> text;
    bool secret = false;
    for (const Atom atom : atomsOf(*list)) {
        if (isMeta(atom)) continue;
        Atom valueType = None;
        const auto value = convert(atom, time, &valueType);
        if (atom == utf8 && value) text = *value;
        if (nameOf(atom) == "x-kde-passwordManagerHint") secret = true;
        names += ' ';
        names += nameOf(atom);
    }
    std::printf("%s\n", names.c_str());
    if (text && !secret) saved = *text;
}

// Takes the clipboard's text and then the clipboard itself.
void save(const XSelectionRequestEvent& request) {
    Atom type = None;
    if (readAtEachChange) {
        waitingForOwnerToGo = true;
        return;
    }
    if (neverAnswer) {
        for (int asked = 1;; ++asked) {
            (void)convert(targets, request.time, &type);
            std::printf("asked %d\n", asked);
            std::fflush(stdout);
            pollfd none{-1, 0, 0};
            poll(&none, 0, 200);  // the manager's own pace
        }
    }
    const auto pause = [] {
        if (!slowly) return;
        pollfd none{-1, 0, 0};
        poll(&none, 0, 80);
    };
    pause();
    const auto list = convert(targets, request.time, &type);
    if (slowly && list && type == XA_ATOM) {
        std::printf("read: TARGETS\n");
        std::fflush(stdout);
        for (const Atom atom : atomsOf(*list)) {
            if (isMeta(atom)) continue;
            pause();
            Atom valueType = None;
            const auto value = convert(atom, request.time, &valueType);
            if (!value) {
                std::printf("not saved: %s did not come\n", nameOf(atom).c_str());
                return reply(request, None);
            }
            std::printf("read: %s\n", nameOf(atom).c_str());
            std::fflush(stdout);
        }
    }
    if (keepSilently && list && type == XA_ATOM) {
        std::string names = "read:";
        for (const Atom atom : atomsOf(*list)) {
            if (isMeta(atom)) continue;
            Atom valueType = None;
            const auto value = convert(atom, request.time, &valueType);
            if (atom == utf8 && value) saved = *value;
            names += ' ';
            names += nameOf(atom);
        }
        std::printf("%s\n", names.c_str());
        waitingForOwnerToGo = true;
        return;
    }
    if (!list || type != XA_ATOM) {
        std::printf("not saved: no list of targets\n");
        return reply(request, None);
    }
    std::string names = "targets:";
    for (std::size_t i = 0; i + sizeof(long) <= list->size(); i += sizeof(long)) {
        const Atom atom = *reinterpret_cast<const Atom*>(list->data() + i);
        char* name = XGetAtomName(d, atom);
        names += std::string(" ") + (name ? name : "?");
        if (name) XFree(name);
    }
    std::printf("%s\n", names.c_str());
    const auto value = convert(utf8, request.time, &type);
    if (!value) {
        std::printf("not saved: no text\n");
        return reply(request, None);
    }
    saved = *value;
    haveSaved = true;
    savedAt = request.time;
    XSetSelectionOwner(d, clipboard, window, savedAt);
    if (XGetSelectionOwner(d, clipboard) != window) {
        std::printf("not saved: the clipboard could not be taken\n");
        return reply(request, None);
    }
    std::printf("saved: %s\n", saved.c_str());
    std::fflush(stdout);
    reply(request, request.property == None ? request.target : request.property);
}

void answer(const XSelectionRequestEvent& request) {
    const Atom property = request.property == None ? request.target : request.property;
    if (request.selection == manager && request.target == saveTargets) return save(request);
    if (request.selection != clipboard || !haveSaved) return reply(request, None);
    if (request.target == targets) {
        const Atom list[] = {targets, utf8, XA_STRING, text};
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(list), 4);
        return reply(request, property);
    }
    if (request.target == utf8 || request.target == XA_STRING || request.target == text) {
        XChangeProperty(d, request.requestor, property, request.target == text ? utf8 : request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(saved.data()), static_cast<int>(saved.size()));
        return reply(request, property);
    }
    reply(request, None);
}

// The server's time now: the time of a change to a property of our window (10 s at most, else
// CurrentTime). Other events stay queued.
Time serverTime() {
    const Atom stamp = XInternAtom(d, "TEST_MANAGER_TIME", False);
    XChangeProperty(d, window, stamp, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XFlush(d);
    struct Wanted {
        Window window;
        Atom atom;
    } wanted{window, stamp};
    const auto isStamp = [](Display*, XEvent* e, XPointer arg) -> Bool {
        const auto* w = reinterpret_cast<const Wanted*>(arg);
        return e->type == PropertyNotify && e->xproperty.window == w->window && e->xproperty.atom == w->atom;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (XEvent e; std::chrono::steady_clock::now() < end;) {
        if (XCheckIfEvent(d, &e, isStamp, reinterpret_cast<XPointer>(&wanted))) return e.xproperty.time;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, 50);
    }
    return CurrentTime;
}

// One round of a manager that polls: the clipboard's text read, or the clipboard taken with the
// last text read once it has no owner.
void pollOnce() {
    const Window owner = XGetSelectionOwner(d, clipboard);
    if (owner == window) return;
    if (owner == None) {
        if (saved.empty()) return;
        haveSaved = true;
        XSetSelectionOwner(d, clipboard, window, CurrentTime);
        XSync(d, False);
        std::printf("kept: %s\n", saved.c_str());
        return;
    }
    Atom type = None;
    const auto value = convert(utf8, serverTime(), &type);
    static bool foundNoText = false;
    if (!value && !foundNoText) std::printf("found no text\n");
    foundNoText = !value;
    if (!value) return;
    saved = *value;
    std::printf("polled: %s\n", saved.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Each line reaches the log as it is printed: the tests read it while the manager runs, and
    // what it printed last tells why when it is ended.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    neverAnswer = mode == "--never-answer";
    keepSilently = mode == "--keep-silently";
    readAtEachChange = mode == "--read-at-each-change";
    slowly = mode == "--slowly";
    polling = mode == "--poll";
    d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fprintf(stderr, "TestClipboardManager: no display\n");
        return 1;
    }
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    clipboard = XInternAtom(d, "CLIPBOARD", False);
    manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
    saveTargets = XInternAtom(d, "SAVE_TARGETS", False);
    targets = XInternAtom(d, "TARGETS", False);
    utf8 = XInternAtom(d, "UTF8_STRING", False);
    text = XInternAtom(d, "TEXT", False);
    incoming = XInternAtom(d, "TEST_MANAGER_INCOMING", False);
    if (polling) {
        XSelectInput(d, window, PropertyChangeMask);
        if (pipe2(pollNow, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::fprintf(stderr, "TestClipboardManager: no pipe\n");
            return 1;
        }
        struct sigaction action {};
        action.sa_handler = onPollNow;
        sigaction(SIGUSR1, &action, nullptr);
    }
    if (!polling) XSetSelectionOwner(d, manager, window, CurrentTime);
    if (!polling && XGetSelectionOwner(d, manager) != window) {
        std::fprintf(stderr, "TestClipboardManager: CLIPBOARD_MANAGER is taken\n");
        return 1;
    }
    int fixesError = 0, major = 2, minor = 0;
    if (readAtEachChange) {
        if (!XFixesQueryExtension(d, &fixesEvent, &fixesError) || !XFixesQueryVersion(d, &major, &minor)) {
            std::fprintf(stderr, "TestClipboardManager: no XFixes\n");
            return 1;
        }
        XFixesSelectSelectionInput(d, window, clipboard, XFixesSetSelectionOwnerNotifyMask);
    }
    // What it asked for (CLIPBOARD_MANAGER, the change-of-owner notices) is at the server before it says so.
    XSync(d, False);
    std::printf("ready\n");
    std::fflush(stdout);
    constexpr auto POLL_PERIOD = std::chrono::milliseconds(500);
    auto nextPoll = std::chrono::steady_clock::now();
    for (;;) {
        if (polling && std::chrono::steady_clock::now() >= nextPoll) {
            pollOnce();
            std::fflush(stdout);
            nextPoll = std::chrono::steady_clock::now() + POLL_PERIOD;
        }
        while (!notices.empty() || XPending(d) > 0) {
            XEvent e;
            if (!notices.empty()) {
                e = notices.front();
                notices.pop_front();
            } else {
                XNextEvent(d, &e);
            }
            if (e.type == SelectionRequest) {
                answer(e.xselectionrequest);
            } else if (fixesEvent >= 0 && e.type == fixesEvent + XFixesSelectionNotify) {
                const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
                if (notice.owner != None && notice.owner != window) readAtChange(notice.selection_timestamp);
            }
            std::fflush(stdout);
        }
        if (waitingForOwnerToGo && XGetSelectionOwner(d, clipboard) == None) {
            waitingForOwnerToGo = false;
            haveSaved = true;
            XSetSelectionOwner(d, clipboard, window, CurrentTime);
            XSync(d, False);
            std::printf("kept: %s\n", saved.c_str());
            std::fflush(stdout);
        }
        if (XEventsQueued(d, QueuedAlready) > 0) continue;  // read in by the round trip above
        int timeout = waitingForOwnerToGo ? 20 : -1;
        if (polling)
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - std::chrono::steady_clock::now()).count()));
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {pollNow[0], POLLIN, 0}};
        poll(fds, polling ? 2 : 1, timeout);
        if (polling && (fds[1].revents & POLLIN) != 0) {
            char bytes[16];
            while (read(pollNow[0], bytes, sizeof bytes) > 0) {
            }
            nextPoll = std::chrono::steady_clock::now();
        }
    }
}

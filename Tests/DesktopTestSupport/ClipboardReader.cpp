// A clipboard reader for the desktop tests, one process per reader:
//   ClipboardReader TARGET RESULT_FILE BOUND_SECONDS   (DISPLAY set)
// Converts CLIPBOARD to TARGET (a target of 8-bit data, such as UTF8_STRING) and takes the value as
// any requestor does: in one piece, or incrementally (INCR) piece by piece, deleting each to ask for
// the next, until the empty one. The value is counted and digested as it comes (one piece held at
// a time), and what was read is left as one line in RESULT_FILE (ClipboardReadResult.hpp), which
// appears whole or not at all (written beside it, then renamed). Every wait ends at BOUND_SECONDS
// after the start. No pipe carries the value, so a reader's end depends on the X server alone.
// Exit status: 0 when the value was read to its end, 1 when the read failed (the file says why),
// 2 on a usage error or when the result file could not be written.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ClipboardReadResult.hpp"

namespace {

using Clock = std::chrono::steady_clock;

Display* d = nullptr;
Window window = None;
Atom property = None, clipboard = None, target = None, incr = None;
std::string resultPath;
desktoptest::ClipboardRead progress;
int firstXError = 0;  // the code of the first X error, 0 while there was none

bool writeResult() {
    const std::string part = resultPath + ".part";
    std::FILE* file = std::fopen(part.c_str(), "w");
    if (file == nullptr) return false;
    const std::string line = desktoptest::formatClipboardRead(progress);
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    if (std::fclose(file) != 0 || !written) return false;
    return std::rename(part.c_str(), resultPath.c_str()) == 0;
}

[[noreturn]] void fail(const std::string& reason) {
    progress.ended = false;
    progress.failure = reason;
    std::_Exit(writeResult() ? 1 : 2);
}

int onXError(Display*, XErrorEvent* error) {
    if (firstXError == 0) firstXError = error->error_code;
    return 0;
}

int onIOError(Display*) { fail("the connection to the X server broke"); }

// Returns the next event that `wanted` takes, dropping the others; fails at `deadline` or on an X
// error.
XEvent nextEvent(Clock::time_point deadline, const std::string& waitingFor, const std::function<bool(const XEvent&)>& wanted) {
    for (;;) {
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (firstXError != 0) fail("X error " + std::to_string(firstXError) + " while waiting for " + waitingFor);
            if (wanted(event)) return event;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) fail("still waiting for " + waitingFor + " at the bound");
        pollfd connection{ConnectionNumber(d), POLLIN, 0};
        poll(&connection, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
}

struct Piece {
    Atom type = None;
    std::size_t bytes = 0;
};

// Takes the property whole and deletes it (which asks an incremental owner for the next piece). A
// value or a piece (8-bit data) is counted and digested; the start of an incremental transfer (type
// INCR) is not.
Piece takeProperty() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    const int status = XGetWindowProperty(d, window, property, 0, 0x1fffffff, True, AnyPropertyType, &type, &format, &count, &after, &bytes);
    if (status != Success || firstXError != 0) fail("the property could not be read");
    if (type == None) fail("the property was not there");
    Piece piece{type, 0};
    if (type != incr) {
        if (after != 0 || (count != 0 && format != 8)) {
            if (bytes) XFree(bytes);
            fail("a piece of format " + std::to_string(format) + " with " + std::to_string(after) + " bytes left unread");
        }
        piece.bytes = count;
        progress.digest = desktoptest::fnv1a64(progress.digest, bytes, count);
        progress.bytes += count;
    }
    if (bytes) XFree(bytes);
    return piece;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ClipboardReader TARGET RESULT_FILE BOUND_SECONDS\n");
        return 2;
    }
    resultPath = argv[2];
    const auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    // A connection the server closes is an I/O error of Xlib, which says so in the result.
    signal(SIGPIPE, SIG_IGN);
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onIOError);
    d = XOpenDisplay(nullptr);
    if (d == nullptr) fail("the X server could not be reached");
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attributes);
    // A property of this process's own: a window of a reader that ended may have had the same id
    // (a new client can get the resource ids of one that left), and a request of that reader still
    // on its way to the owner is then answered on this window, but in the other reader's property.
    property = XInternAtom(d, ("CLIPBOARD_READER_" + std::to_string(getpid())).c_str(), False);
    clipboard = XInternAtom(d, "CLIPBOARD", False);
    target = XInternAtom(d, argv[1], False);
    incr = XInternAtom(d, "INCR", False);
    XConvertSelection(d, clipboard, target, property, window, CurrentTime);
    XFlush(d);

    const XEvent answer = nextEvent(deadline, "the owner's answer", [](const XEvent& e) {
        const auto& n = e.xselection;
        return e.type == SelectionNotify && n.requestor == window && n.selection == clipboard && n.target == target &&
               (n.property == property || n.property == None);
    });
    if (answer.xselection.property == None) fail("the owner refused");
    if (takeProperty().type == incr) {
        for (;;) {
            nextEvent(deadline, "the piece after byte " + std::to_string(progress.bytes), [](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                       e.xproperty.state == PropertyNewValue;
            });
            const Piece piece = takeProperty();
            if (piece.type == incr) fail("a second transfer began on the property after byte " + std::to_string(progress.bytes));
            if (piece.bytes == 0) break;
        }
    }
    progress.ended = true;
    XCloseDisplay(d);
    return writeResult() ? 0 : 2;
}

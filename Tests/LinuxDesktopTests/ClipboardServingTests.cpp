// Serving our clipboard against other X clients: ones that spoil our window's properties, take
// the clipboard at awkward moments, send floods of requests or read large values all at once.
// The other clients are raw connections of this process; the event thread under test is one of
// its own, so a test can act on it between two events.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DesktopSession.hpp"
#include "Platform/Linux/X11Pasteboard.hpp"
#include "Platform/Linux/XConnection.hpp"

namespace desktoptest::clipboardserving {
namespace {

using namespace std::chrono_literals;
namespace pf = talkweft::platform;
namespace lx = talkweft::platform::linuxdesktop;
using Clock = std::chrono::steady_clock;

// Another X client: a connection and a window of its own.
struct Client {
    Display* d = nullptr;
    Window window = None;
    Atom clipboard = None;

    explicit Client(const std::string& display, long eventMask = PropertyChangeMask) {
        d = XOpenDisplay(display.c_str());
        if (d == nullptr) return;
        XSetWindowAttributes attrs{};
        attrs.event_mask = eventMask;
        window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attrs);
        clipboard = XInternAtom(d, "CLIPBOARD", False);
        XSync(d, False);
    }
    ~Client() {
        if (d) XCloseDisplay(d);
    }
    Atom atom(const char* name) const { return XInternAtom(d, name, False); }

    // Asks the clipboard's owner for `target` into `property` of our window; the answer's
    // property (None: refused), or nothing when no answer came in time.
    std::optional<Atom> ask(Atom target, Atom property, std::chrono::milliseconds timeout = 20s) {
        XConvertSelection(d, clipboard, target, property, window, CurrentTime);
        XFlush(d);
        const auto end = Clock::now() + timeout;
        for (;;) {
            XEvent e;
            if (XCheckTypedWindowEvent(d, window, SelectionNotify, &e) && e.xselection.target == target) return e.xselection.property;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 100)));
        }
    }
    // The type of a property of a window (None when it has none).
    Atom typeOf(Window w, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
        if (data) XFree(data);
        return type;
    }
};

pf::PasteboardItem textItem(std::string text) {
    pf::PasteboardItem item;
    item.entries.emplace_back(std::string(pf::PASTEBOARD_PLAIN_TEXT), std::move(text));
    return item;
}

class ClipboardServing : public DesktopSuite {
protected:
    void SetUp() override {
        if (!DesktopSession::available() || session() == nullptr) return;
        events_ = std::make_unique<lx::XEventThread>(session()->display());
        pasteboard_ = std::make_unique<lx::X11Pasteboard>(*events_);
        other_ = std::make_unique<Client>(session()->display());
    }
    void TearDown() override {
        other_.reset();
        pasteboard_.reset();
        events_.reset();
    }
    bool write(const std::string& text) {
        pasteboard_->clear();
        return pasteboard_->writeItems({textItem(text)});
    }
    std::string clip(const std::string& target) {
        return session()->run({"xclip", "-selection", "clipboard", "-o", "-t", target}, {}, 20s).out;
    }
    Window owner() { return XGetSelectionOwner(other_->d, other_->clipboard); }

    std::unique_ptr<lx::XEventThread> events_;
    std::unique_ptr<lx::X11Pasteboard> pasteboard_;
    std::unique_ptr<Client> other_;
};

// Jobs queued for the event thread run between bounded batches of events, not after every event
// that keeps coming: a flood of events cannot starve a call into the thread.
TEST_F(ClipboardServing, QueuedJobsRunBetweenBatchesOfEvents) {
    TALKWEFT_NEED_DESKTOP();
    std::atomic<int> seen{0};
    Window watched = None;
    std::uint64_t handler = 0;
    events_->call([&] {
        Display* d = events_->display();
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        watched = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attrs);
        handler = events_->addHandler([&seen, watched](XEvent& e) {
            if (e.type == PropertyNotify && e.xproperty.window == watched) ++seen;
        });
        XSync(d, False);
    });
    // The thread is held in a job while another client makes many events for it; it then reads
    // them all into its queue before the next job.
    std::promise<void> held, release;
    events_->post([&] {
        held.set_value();
        release.get_future().wait();
        XSync(events_->display(), False);
    });
    held.get_future().wait();
    constexpr int EVENTS = 10'000;
    const Atom property = other_->atom("BUSY");
    for (int i = 0; i < EVENTS; ++i) XChangeProperty(other_->d, watched, property, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("x"), 1);
    XSync(other_->d, False);
    std::promise<int> seenByJob;
    events_->post([&] { seenByJob.set_value(seen.load()); });
    release.set_value();
    EXPECT_LT(seenByJob.get_future().get(), EVENTS / 10);
    EXPECT_TRUE(DesktopSession::waitFor([&] { return seen.load() == EVENTS; }));
    events_->call([&] { events_->removeHandler(handler); });
}

}  // namespace
}  // namespace desktoptest::clipboardserving

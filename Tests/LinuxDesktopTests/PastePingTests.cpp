// The wait before a paste keystroke: once we own the clipboard the front window is pinged
// (_NET_WM_PING), and readyForPaste() says true when it has answered. Windows answer in more than
// one way (GTK with one event mask, Qt 5 with another), some never
// do, and some desktops name no active window.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DesktopSession.hpp"
#include "Platform/Linux/X11Pasteboard.hpp"
#include "Platform/Linux/XConnection.hpp"

namespace desktoptest::pasteping {
namespace {

using namespace std::chrono_literals;
namespace pf = talkweft::platform;
namespace lx = talkweft::platform::linuxdesktop;
using Clock = std::chrono::steady_clock;

// The event masks an answer to a ping is sent to the root window with.
constexpr long EWMH_ANSWER = SubstructureNotifyMask | SubstructureRedirectMask;  // GTK's
constexpr long QT5_ANSWER = StructureNotifyMask | SubstructureRedirectMask;      // Qt 5's (Konsole)

// A top-level window of another app that lists _NET_WM_PING, on a connection and a thread of its
// own. It counts the pings it receives and answers them with `answerMask`, or (0) holds them
// unanswered until answerWith(). With `focusChild`, a child window of it takes the input focus.
class PingWindow {
public:
    PingWindow(const std::string& display, long answerMask, bool focusChild = false) : answerMask_(answerMask) {
        d_ = XOpenDisplay(display.c_str());
        if (d_ == nullptr) return;
        const Window root = DefaultRootWindow(d_);
        XSetWindowAttributes attrs{};
        attrs.event_mask = StructureNotifyMask;
        window_ = XCreateWindow(d_, root, 0, 0, 200, 100, 0, CopyFromParent, InputOutput, CopyFromParent, CWEventMask, &attrs);
        Atom ping = XInternAtom(d_, "_NET_WM_PING", False);
        XSetWMProtocols(d_, window_, &ping, 1);
        XClassHint hint{const_cast<char*>("pingwindow"), const_cast<char*>("PingWindow")};
        XSetClassHint(d_, window_, &hint);
        const Window child = XCreateSimpleWindow(d_, window_, 10, 10, 50, 50, 0, 0, 0);
        XMapWindow(d_, child);
        XMapWindow(d_, window_);
        XFlush(d_);
        // Viewable once mapped (by the window manager, when one runs): only then can it have the focus.
        const auto end = Clock::now() + 20s;
        for (XEvent e; Clock::now() < end;) {
            if (XCheckTypedWindowEvent(d_, window_, MapNotify, &e)) {
                mapped_ = true;
                break;
            }
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            poll(&fd, 1, 100);
        }
        if (mapped_ && focusChild) XSetInputFocus(d_, child, RevertToParent, CurrentTime);
        XSync(d_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~PingWindow() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    Window window() const { return window_; }
    bool mapped() const { return mapped_; }
    int pings() const { return pings_; }
    // From now on pings are answered with `mask`, the ones held so far included.
    void answerWith(long mask) { answerMask_ = mask; }

private:
    void run() {
        const Atom protocols = XInternAtom(d_, "WM_PROTOCOLS", False), ping = XInternAtom(d_, "_NET_WM_PING", False);
        std::vector<XClientMessageEvent> held;
        while (!stop_) {
            if (const long mask = answerMask_; mask != 0 && !held.empty()) {
                for (auto answer : held) {
                    answer.window = DefaultRootWindow(d_);
                    XSendEvent(d_, answer.window, False, mask, reinterpret_cast<XEvent*>(&answer));
                }
                held.clear();
                XFlush(d_);
            }
            if (XPending(d_) == 0) {
                pollfd fd{ConnectionNumber(d_), POLLIN, 0};
                poll(&fd, 1, 20);
                continue;
            }
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type != ClientMessage || e.xclient.message_type != protocols || static_cast<Atom>(e.xclient.data.l[0]) != ping) continue;
            ++pings_;
            held.push_back(e.xclient);
        }
    }

    Display* d_ = nullptr;
    Window window_ = None;
    bool mapped_ = false;
    std::atomic<long> answerMask_;
    std::atomic<int> pings_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

pf::PasteboardItem textItem(std::string text) {
    pf::PasteboardItem item;
    item.entries.emplace_back(std::string(pf::PASTEBOARD_PLAIN_TEXT), std::move(text));
    return item;
}

// The window the window manager names active, asked on a connection of the test's.
Window activeWindow(Display* d) {
    const auto active = lx::readCardinals(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
    return active && !active->empty() ? (*active)[0] : None;
}

// Whether a destruction of `window` waits in the queue of the connection `d` (looked at in place).
bool destructionQueued(Display* d, Window window) {
    struct Look {
        Window window;
        bool found = false;
    } look{window};
    const auto destroyed = [](Display*, XEvent* e, XPointer arg) -> Bool {
        auto* look = reinterpret_cast<Look*>(arg);
        if (e->type == DestroyNotify && e->xdestroywindow.window == look->window) look->found = true;
        return False;
    };
    XEvent ev;
    XCheckIfEvent(d, &ev, destroyed, reinterpret_cast<XPointer>(&look));
    return look.found;
}

// Limits with which readiness comes from an answer alone, however slow the machine: the pasteboard
// does not give up on a window not known to answer by itself.
lx::X11PasteboardLimits answersOnly() {
    lx::X11PasteboardLimits limits;
    limits.unprovenPingWait = std::chrono::hours(1);
    return limits;
}

class PastePing : public DesktopSuite {
protected:
    void SetUp() override {
        if (!DesktopSession::available() || session() == nullptr) return;
        observer_ = XOpenDisplay(session()->display().c_str());
        events_ = std::make_unique<lx::XEventThread>(session()->display());
        pasteboard_ = std::make_unique<lx::X11Pasteboard>(*events_, answersOnly());
    }
    void TearDown() override {
        pasteboard_.reset();
        events_.reset();
        if (observer_) XCloseDisplay(observer_);
    }
    bool inFront(const PingWindow& w) {
        return w.mapped() && DesktopSession::waitFor([&] { return activeWindow(observer_) == w.window(); });
    }
    // A paste's change of owner: the pasteboard takes the clipboard with `text`.
    bool own(const std::string& text) { return pasteboard_->replaceItems({textItem(text)}); }
    // readyForPaste() until it says true; false when it does not within 20 s.
    bool becomesReady() {
        return DesktopSession::waitFor([&] { return pasteboard_->readyForPaste(); });
    }

    Display* observer_ = nullptr;
    std::unique_ptr<lx::XEventThread> events_;
    std::unique_ptr<lx::X11Pasteboard> pasteboard_;
};

// A front window that answers, whichever way it sends its answer, is waited for at each paste:
// the first readyForPaste() pings it and says false, and true comes with its answer.
TEST_F(PastePing, AFrontWindowThatAnswersIsWaitedForAtEachPaste) {
    TALKWEFT_NEED_DESKTOP();
    struct Row {
        const char* name;
        long mask;
    };
    for (const Row& row : {Row{"answers as GTK does", EWMH_ANSWER}, Row{"answers as Qt 5 (Konsole) does", QT5_ANSWER}}) {
        SCOPED_TRACE(row.name);
        PingWindow front(session()->display(), row.mask);
        ASSERT_TRUE(inFront(front));
        for (int paste = 1; paste <= 3; ++paste) {
            ASSERT_TRUE(own("paste " + std::to_string(paste)));
            EXPECT_FALSE(pasteboard_->readyForPaste()) << "paste " << paste << " sent no ping";
            ASSERT_TRUE(becomesReady()) << "paste " << paste << ": its answer was not heard";
            EXPECT_EQ(front.pings(), paste);
        }
    }
}

// A front window that lists _NET_WM_PING and never answers makes one paste wait, not every one:
// once it let a wait run out, later pastes into it are ready at once (it is still pinged). Once
// it answers, however late, it is waited for again.
TEST_F(PastePing, AWindowThatLetAPingGoUnansweredIsNotWaitedForUntilItAnswers) {
    TALKWEFT_NEED_DESKTOP();
    PingWindow silent(session()->display(), 0);
    ASSERT_TRUE(inFront(silent));
    ASSERT_TRUE(own("first"));
    EXPECT_FALSE(pasteboard_->readyForPaste()) << "the first paste sent no ping";
    ASSERT_TRUE(DesktopSession::waitFor([&] { return silent.pings() == 1; })) << "the ping did not arrive";
    // The caller's wait runs out; the next pastes change the owner again.
    for (int paste = 2; paste <= 3; ++paste) {
        ASSERT_TRUE(own("paste " + std::to_string(paste)));
        EXPECT_TRUE(pasteboard_->readyForPaste()) << "paste " << paste << " waits again for the window that did not answer";
        EXPECT_TRUE(DesktopSession::waitFor([&] { return silent.pings() == paste; })) << "paste " << paste << " sent no ping";
    }

    // It answers the pings it held: a later paste waits for its answer again.
    silent.answerWith(EWMH_ANSWER);
    int paste = 3;
    const bool waits = DesktopSession::waitFor([&] {
        if (!own("paste " + std::to_string(++paste))) return false;
        return !pasteboard_->readyForPaste();
    });
    EXPECT_TRUE(waits) << "a window that answered is no longer waited for";
    EXPECT_TRUE(becomesReady());
}

// A front window not yet known to answer pings is waited for a moment only: one that lists
// _NET_WM_PING and never answers (as Konsole) costs its first paste no more, and later ones
// nothing. One that has answered before is waited for as long as the caller waits: a busy app
// answers late, and learns our targets before the keystroke all the same.
TEST_F(PastePing, OnlyAWindowKnownToAnswerIsWaitedForPastAMoment) {
    TALKWEFT_NEED_DESKTOP();
    lx::X11PasteboardLimits limits;
    limits.unprovenPingWait = 200ms;
    pasteboard_ = std::make_unique<lx::X11Pasteboard>(*events_, limits);
    {
        PingWindow silent(session()->display(), 0);
        ASSERT_TRUE(inFront(silent));
        ASSERT_TRUE(own("into a window that never answers"));
        EXPECT_FALSE(pasteboard_->readyForPaste()) << "no ping was sent";
        EXPECT_TRUE(becomesReady()) << "the wait for a window not known to answer did not end";
        ASSERT_TRUE(own("its second paste"));
        EXPECT_TRUE(pasteboard_->readyForPaste()) << "the window that let the wait run out is waited for again";
    }
    PingWindow busy(session()->display(), EWMH_ANSWER);
    ASSERT_TRUE(inFront(busy));
    ASSERT_TRUE(own("into a window that answers"));
    ASSERT_TRUE(becomesReady());
    ASSERT_TRUE(DesktopSession::waitFor([&] { return busy.pings() == 1; }));
    // Busy from now on: its answers are held.
    busy.answerWith(0);
    ASSERT_TRUE(own("while it is busy"));
    EXPECT_FALSE(pasteboard_->readyForPaste()) << "no ping was sent";
    ASSERT_TRUE(DesktopSession::waitFor([&] { return busy.pings() == 2; })) << "the ping did not arrive";
    std::this_thread::sleep_for(4 * limits.unprovenPingWait);
    EXPECT_FALSE(pasteboard_->readyForPaste()) << "a window known to answer was given up on after a moment";
    busy.answerWith(EWMH_ANSWER);
    EXPECT_TRUE(becomesReady()) << "its late answer was not heard";
}

// The server gives a window's id to another window once it is gone: a new client often gets the
// resource-id base of one that just closed. A window that let a paste's wait run out and closed
// leaves nothing behind: a window that answers late under the same id is waited for at its first
// paste, whether the old window's destruction was handled before the paste or still waits in the
// queue of the pasteboard's event thread when the paste comes (the thread was busy meanwhile); and
// once that destruction is handed on, the new window, the paste's target, is not taken for gone.
TEST_F(PastePing, ANewWindowUnderTheIdOfAClosedSilentOneIsWaitedFor) {
    TALKWEFT_NEED_DESKTOP();
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "its destruction still queued at the paste" : "its destruction handled before the paste");
        auto silent = std::make_unique<PingWindow>(session()->display(), 0);
        ASSERT_TRUE(inFront(*silent));
        const Window id = silent->window();
        ASSERT_TRUE(own("into the silent window"));
        EXPECT_FALSE(pasteboard_->readyForPaste()) << "no ping was sent";
        ASSERT_TRUE(DesktopSession::waitFor([&] { return silent->pings() == 1; })) << "the ping did not arrive";
        // The next change of owner finds it silent; the paste after that is not waited for.
        ASSERT_TRUE(own("the silent window's second paste"));
        ASSERT_TRUE(pasteboard_->readyForPaste()) << "the window that let the wait run out is waited for";

        // With `queued`, the event thread runs a job from here on that makes the paste once the
        // new window is in front, its events held back meanwhile. It is let go at the end.
        struct Held {
            std::promise<void> go;
            std::promise<bool> waits;
        };
        auto held = std::make_shared<Held>();
        auto go = held->go.get_future().share();
        auto waits = held->waits.get_future();
        bool let = false;
        const auto letGo = [&] {
            if (!let) held->go.set_value();
            let = true;
        };
        struct LetGo {
            std::function<void()> f;
            ~LetGo() { f(); }
        } atEnd{letGo};
        if (queued)
            events_->post([this, held, go] {
                go.wait();
                held->waits.set_value(own("into the new window") && !pasteboard_->readyForPaste());
            });

        // Another window comes to the front; the silent window's client closes, and the window with it.
        PingWindow other(session()->display(), EWMH_ANSWER);
        ASSERT_TRUE(inFront(other));
        // A paste into it makes it the paste's target in the silent window's place: the silent
        // window stays watched for its destruction all the same.
        if (!queued) {
            ASSERT_TRUE(own("into the other window"));
        }
        silent.reset();
        ASSERT_TRUE(DesktopSession::waitFor([&] {
            lx::ErrorTrap trap(observer_);
            XWindowAttributes attrs{};
            return !XGetWindowAttributes(observer_, id, &attrs);
        })) << "the closed client's window is still there";
        PingWindow late(session()->display(), 0);
        ASSERT_EQ(late.window(), id) << "the server did not give the new window the closed window's id: the test cannot show what it is for";
        ASSERT_TRUE(inFront(late));
        if (queued) {
            letGo();
            EXPECT_TRUE(waits.get()) << "the new window is taken for the closed one and not waited for";
        } else {
            ASSERT_TRUE(own("into the new window"));
            EXPECT_FALSE(pasteboard_->readyForPaste()) << "the new window is taken for the closed one and not waited for";
        }
        // The new window is the paste's target: once the closed window's destruction has been
        // handed on from the queue, the target is not taken for gone.
        ASSERT_TRUE(DesktopSession::waitFor([&] { return !events_->call([&] { return destructionQueued(events_->display(), id); }); }))
            << "the closed window's destruction stays queued";
        EXPECT_FALSE(pasteboard_->targetGone()) << "the new window is taken for the closed one, which was destroyed";
        ASSERT_TRUE(DesktopSession::waitFor([&] { return late.pings() == 1; })) << "the ping did not arrive";
        late.answerWith(EWMH_ANSWER);
        EXPECT_TRUE(becomesReady()) << "its answer was not heard";
    }
}

// A reader that takes a large value with the root window as its requestor ends its transfer while
// a ping is out: the answer still reaches us.
TEST_F(PastePing, AnAnswerIsHeardAfterAReaderOnTheRootWindowEndedItsTransfer) {
    TALKWEFT_NEED_DESKTOP();
    PingWindow front(session()->display(), 0);
    ASSERT_TRUE(inFront(front));
    ASSERT_TRUE(own(std::string(20'000'000, 'r')));
    // The reader watches the root window's property, where our answers land (a SelectionNotify
    // sent to the root window reaches no one).
    Display* reader = XOpenDisplay(session()->display().c_str());
    ASSERT_NE(reader, nullptr);
    const Window root = DefaultRootWindow(reader);
    const Atom property = XInternAtom(reader, "TALKWEFT_TEST_ROOT_READ", False), clipboard = XInternAtom(reader, "CLIPBOARD", False);
    XSelectInput(reader, root, PropertyChangeMask);
    const auto answered = [&](Atom target, Atom type) {
        XConvertSelection(reader, clipboard, target, property, root, CurrentTime);
        XFlush(reader);
        return DesktopSession::waitFor([&] {
            for (XEvent e; XCheckTypedWindowEvent(reader, root, PropertyNotify, &e);) {
                if (e.xproperty.atom != property || e.xproperty.state != PropertyNewValue) continue;
                Atom got = None;
                lx::readBytes(reader, root, property, &got, 0);
                if (got == type) return true;
            }
            return false;
        });
    };
    ASSERT_TRUE(answered(XInternAtom(reader, "UTF8_STRING", False), XInternAtom(reader, "INCR", False))) << "no transfer started";
    EXPECT_FALSE(pasteboard_->readyForPaste()) << "no ping was sent";
    ASSERT_TRUE(DesktopSession::waitFor([&] { return front.pings() == 1; })) << "the ping did not arrive";
    // A small target on the same property ends the transfer.
    ASSERT_TRUE(answered(XInternAtom(reader, "TARGETS", False), XA_ATOM)) << "the transfer did not end";
    front.answerWith(EWMH_ANSWER);
    EXPECT_TRUE(becomesReady()) << "the answer sent after the transfer ended was not heard";
    XDeleteProperty(reader, root, property);
    XCloseDisplay(reader);
}

// A desktop whose window manager names no active window (here: none runs): the window with the
// input focus (a child window of an app's top-level window) is pinged and waited for.
TEST_F(PastePing, WithoutAnActiveWindowTheWindowWithTheFocusIsPinged) {
    TALKWEFT_NEED_DESKTOP();
    DesktopSession bare(SessionOptions{.accessibility = false, .windowManager = false, .pulse = false, .environment = false});
    lx::XEventThread events(bare.display());
    lx::X11Pasteboard pasteboard(events, answersOnly());
    PingWindow front(bare.display(), EWMH_ANSWER, true);
    ASSERT_TRUE(front.mapped());
    ASSERT_TRUE(pasteboard.replaceItems({textItem("no window manager")}));
    EXPECT_FALSE(pasteboard.readyForPaste()) << "no ping was sent";
    EXPECT_TRUE(DesktopSession::waitFor([&] { return pasteboard.readyForPaste(); })) << "its answer was not heard";
    EXPECT_EQ(front.pings(), 1);
}

}  // namespace
}  // namespace desktoptest::pasteping

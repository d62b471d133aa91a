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
#include <stop_token>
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

// Another client can make our clipboard window's properties anything (a plain change, or a
// request that names our window as the requestor): the next write still ends in time, and later
// writes serve their text.
TEST_F(ClipboardServing, WritesEndInTimeWhateverAnotherClientDidToOurWindow) {
    TALKWEFT_NEED_DESKTOP();
    struct Case {
        const char* name;
        std::function<void(Client&, Window ours)> spoil;
    };
    const std::vector<Case> cases = {
        {"every property rewritten as ATOM/32",
         [](Client& c, Window ours) {
             int count = 0;
             Atom* names = XListProperties(c.d, ours, &count);
             for (int i = 0; i < count; ++i) {
                 const long value = static_cast<long>(XA_STRING);
                 XChangeProperty(c.d, ours, names[i], XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
             }
             if (names) XFree(names);
             XSync(c.d, False);
         }},
        {"a request naming our window as the requestor",
         [](Client& c, Window ours) {
             const Atom property = c.atom("TALKWEFT_TIME");
             XConvertSelection(c.d, c.clipboard, c.atom("TARGETS"), property, ours, CurrentTime);
             // Our answers keep their order: once the next one is here, that one was given.
             ASSERT_TRUE(c.ask(c.atom("TARGETS"), c.atom("SPOILER_SYNC")).has_value());
             EXPECT_NE(c.typeOf(ours, property), XA_ATOM) << "our window's property was written";
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(write("before"));
        const Window ours = owner();
        ASSERT_NE(ours, None);
        test.spoil(*other_, ours);

        auto next = std::async(std::launch::async, [&] { return write("next"); });
        if (next.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the write after the spoiling did not end";
            // Unblock it (any change of the property is what it waits for) so the test can end.
            XChangeProperty(other_->d, ours, other_->atom("TALKWEFT_TIME"), XA_STRING, 8, PropModeReplace, nullptr, 0);
            XSync(other_->d, False);
        }
        next.get();
        ASSERT_TRUE(write("after"));
        EXPECT_EQ(clip("UTF8_STRING"), "after");
    }
}

// A notice that we lost the clipboard which is read only after we took it again, or one another
// client made up, does not end the newer ownership: what we wrote is still served.
TEST_F(ClipboardServing, ANoticeOfLossOlderThanOurOwnershipIsIgnored) {
    TALKWEFT_NEED_DESKTOP();
    // Another client takes the clipboard, and we take it back before its notice is handled.
    ASSERT_TRUE(write("first"));
    bool written = false;
    events_->call([&] {
        XSetSelectionOwner(other_->d, other_->clipboard, other_->window, CurrentTime);
        XSync(other_->d, False);
        XSync(events_->display(), False);  // the notice is queued on this thread, unhandled
        written = write("second");
    });
    ASSERT_TRUE(written);
    EXPECT_TRUE(pasteboard_->ownsContents());  // the notice has been handled by now
    EXPECT_EQ(clip("UTF8_STRING"), "second");

    // A notice sent by another client.
    const Window ours = owner();
    XEvent fake{};
    fake.xselectionclear.type = SelectionClear;
    fake.xselectionclear.window = ours;
    fake.xselectionclear.selection = other_->clipboard;
    fake.xselectionclear.time = CurrentTime;
    XSendEvent(other_->d, ours, False, NoEventMask, &fake);
    XSync(other_->d, False);
    events_->call([&] { XSync(events_->display(), False); });
    EXPECT_TRUE(pasteboard_->ownsContents());
    EXPECT_EQ(clip("UTF8_STRING"), "second");
}

// clear() and writeItems() take the clipboard once: a client that takes it between them keeps it.
TEST_F(ClipboardServing, AClientTakingTheClipboardBetweenClearAndWriteKeepsIt) {
    TALKWEFT_NEED_DESKTOP();
    pasteboard_->clear();
    XSetSelectionOwner(other_->d, other_->clipboard, other_->window, CurrentTime);
    XSync(other_->d, False);
    EXPECT_FALSE(pasteboard_->writeItems({textItem("ours")}));
    EXPECT_EQ(owner(), other_->window);
    EXPECT_FALSE(pasteboard_->ownsContents());
    // Undisturbed, the pair writes as before.
    EXPECT_TRUE(write("ours"));
    EXPECT_EQ(clip("UTF8_STRING"), "ours");
}

// A reader that starts an incremental transfer and then asks for a small target on the same
// property gets that answer and no piece of the abandoned transfer after it.
TEST_F(ClipboardServing, ADirectAnswerEndsTheIncrementalTransferOnItsProperty) {
    TALKWEFT_NEED_DESKTOP();
    ASSERT_TRUE(write(std::string(20'000'000, 'x')));
    Client& reader = *other_;
    const Atom property = reader.atom("READ_HERE"), utf8 = reader.atom("UTF8_STRING");
    ASSERT_EQ(reader.ask(utf8, property), property);
    ASSERT_EQ(reader.typeOf(reader.window, property), reader.atom("INCR"));
    ASSERT_EQ(reader.ask(reader.atom("TARGETS"), property), property);
    EXPECT_EQ(reader.typeOf(reader.window, property), XA_ATOM);
    XDeleteProperty(reader.d, reader.window, property);
    // Our answers keep their order: once the next one is here, the deletion has been handled.
    ASSERT_EQ(reader.ask(reader.atom("TIMESTAMP"), reader.atom("SYNC")), reader.atom("SYNC"));
    EXPECT_EQ(reader.typeOf(reader.window, property), None) << "a piece of the abandoned transfer arrived";
}

// Waits for a new value of `property` on the client's window and reads it; nothing when none came
// in 20 s.
std::optional<std::string> nextPiece(Client& c, Atom property) {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
        XEvent e;
        if (XCheckTypedWindowEvent(c.d, c.window, PropertyNotify, &e)) {
            if (e.xproperty.atom == property && e.xproperty.state == PropertyNewValue)
                return lx::readBytes(c.d, c.window, property, nullptr, std::size_t{64} << 20);
            continue;
        }
        pollfd fd{ConnectionNumber(c.d), POLLIN, 0};
        poll(&fd, 1, 100);
    }
    return std::nullopt;
}

// Asks for the clipboard's text into `property` of the client's window, which must come in pieces
// (INCR), and takes the first piece; nothing (with the reason added) when it does not.
std::optional<std::string> firstPiece(Client& reader, Atom property) {
    if (reader.ask(reader.atom("UTF8_STRING"), property) != property || reader.typeOf(reader.window, property) != reader.atom("INCR")) {
        ADD_FAILURE() << "the text was not served in pieces";
        return std::nullopt;
    }
    XSync(reader.d, False);
    for (XEvent e; XCheckTypedWindowEvent(reader.d, reader.window, PropertyNotify, &e);) {
        // the notice of the INCR property itself
    }
    XDeleteProperty(reader.d, reader.window, property);
    XFlush(reader.d);
    return nextPiece(reader, property);
}

// A reader that takes its piece while the serving thread is busy for longer than a reader may
// stall is served to the end: its notice waits behind the busy thread, and the look for stalled
// readers, which comes first, does not take it for one that stopped reading.
TEST_F(ClipboardServing, AReaderThatTookItsPieceWhileTheServingThreadWasBusyIsServedToTheEnd) {
    TALKWEFT_NEED_DESKTOP();
    lx::XEventThread events(session()->display());
    lx::X11PasteboardLimits limits;
    // Short enough for the test, long enough that no other piece takes a loaded machine (a
    // sanitizer's build moving megabytes a piece) this long.
    limits.servingStall = 5s;
    lx::X11Pasteboard pasteboard(events, limits);
    std::string value(17'000'000, ' ');  // more than one request holds: served in pieces
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(pasteboard.writeItems({textItem(value)}));
    Client& reader = *other_;
    const Atom property = reader.atom("PIECES");
    auto got = firstPiece(reader, property);
    ASSERT_TRUE(got) << "the first piece did not come";

    // The serving thread is held while the reader takes its piece, then for three stall limits.
    std::promise<void> held, release;
    events.post([&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    XDeleteProperty(reader.d, reader.window, property);
    XSync(reader.d, False);
    std::this_thread::sleep_for(3 * limits.servingStall);
    release.set_value();
    for (;;) {
        const auto piece = nextPiece(reader, property);
        ASSERT_TRUE(piece) << "no piece came for 20 s after " << got->size() << " of " << value.size() << " bytes";
        if (piece->empty()) break;
        *got += *piece;
        XDeleteProperty(reader.d, reader.window, property);
        XFlush(reader.d);
    }
    EXPECT_EQ(got->size(), value.size());
    EXPECT_TRUE(*got == value) << "the text read differs from the one served";
}

// The pasteboard ends (the program's end) while a reader is part-way through a large value: the
// transfer ends with it and our selection on the reader's window is taken back.
TEST_F(ClipboardServing, ThePasteboardEndsWhileAReaderIsPartWayThroughALargeValue) {
    TALKWEFT_NEED_DESKTOP();
    ASSERT_TRUE(write(std::string(20'000'000, 'p')));
    Client& reader = *other_;
    const Atom property = reader.atom("PART_WAY");
    ASSERT_TRUE(firstPiece(reader, property)) << "the first piece did not come";

    pasteboard_.reset();
    events_->call([&] { XSync(events_->display(), False); });
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(reader.d, reader.window, &attrs));
    EXPECT_EQ(attrs.all_event_masks & StructureNotifyMask, 0) << "the ended pasteboard still watches the reader's window";
}

// A client that asks for a large value on a great many properties and never takes a piece does
// not hold up other readers, and its window is served again once its transfers are given up.
TEST_F(ClipboardServing, AFloodOfRequestsNeverTakenDoesNotHoldUpOtherReaders) {
    TALKWEFT_NEED_DESKTOP();
    ASSERT_TRUE(write(std::string(20'000'000, 'x')));
    Client flood(session()->display(), NoEventMask);
    constexpr int REQUESTS = 150'000;
    std::vector<std::string> names;
    for (int i = 0; i < REQUESTS; ++i) names.push_back("FLOOD_" + std::to_string(i));
    std::vector<char*> pointers;
    for (auto& n : names) pointers.push_back(n.data());
    std::vector<Atom> properties(REQUESTS);
    ASSERT_TRUE(XInternAtoms(flood.d, pointers.data(), REQUESTS, False, properties.data()));
    const Atom utf8 = flood.atom("UTF8_STRING");
    for (const Atom property : properties) XConvertSelection(flood.d, flood.clipboard, utf8, property, flood.window, CurrentTime);
    XFlush(flood.d);

    // The flood's answers pile up unread on its connection; ours is asked meanwhile. It comes after
    // the flood's 150,000 requests, each answered (most refused) first: seconds, or tens of them on
    // a loaded machine with a sanitizer's build. Held up by the flood (its unread answers, its
    // transfers), it would not come before the 60 s limit.
    const auto start = Clock::now();
    const auto answer = other_->ask(other_->atom("TARGETS"), other_->atom("LISTED"), 60s);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(answer.has_value()) << "no answer to TARGETS in " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    EXPECT_EQ(*answer, other_->atom("LISTED"));

    XSync(flood.d, True);  // its answers so far are dropped
    EXPECT_TRUE(DesktopSession::waitFor([&] {
        const Atom property = flood.atom("FLOOD_AGAIN");
        const auto again = flood.ask(utf8, property, 5s);
        XSync(flood.d, True);
        return again == property;
    })) << "the flooding window is not served again";
}

// A client that holds transfers of a large value on 16 windows x 64 properties, and asks again
// every second so that none of them looks idle, does not keep another reader from the value.
TEST_F(ClipboardServing, AClientHoldingManyTransfersDoesNotKeepOtherReadersOut) {
    TALKWEFT_NEED_DESKTOP();
    const std::string value(20'000'000, 'v');
    ASSERT_TRUE(write(value));
    Client hoarder(session()->display(), NoEventMask);
    std::vector<Window> windows;  // its own window is kept for the check below
    while (windows.size() < 16)
        windows.push_back(XCreateWindow(hoarder.d, DefaultRootWindow(hoarder.d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, nullptr));
    std::vector<Atom> properties;
    for (int i = 0; i < 64; ++i) properties.push_back(hoarder.atom(("HOLD_" + std::to_string(i)).c_str()));
    const Atom utf8 = hoarder.atom("UTF8_STRING");
    const auto askAll = [&] {
        for (const Window w : windows)
            for (const Atom p : properties) XConvertSelection(hoarder.d, hoarder.clipboard, utf8, p, w, CurrentTime);
        XFlush(hoarder.d);
    };
    askAll();
    // Our answers keep their order: once the next one is here, all of those were answered.
    ASSERT_EQ(hoarder.ask(hoarder.atom("TIMESTAMP"), hoarder.atom("SYNC")), hoarder.atom("SYNC"));
    int held = 0;
    for (XEvent e; XCheckTypedEvent(hoarder.d, SelectionNotify, &e);) held += e.xselection.property != None ? 1 : 0;
    EXPECT_GT(held, 0) << "the hoarder holds no transfer: the test shows nothing";

    std::promise<void> stop;
    std::thread again([&, stopped = stop.get_future()] {
        while (stopped.wait_for(1s) == std::future_status::timeout) {
            askAll();
            XSync(hoarder.d, True);  // its answers are not read
        }
    });
    const auto read = session()->run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, {}, 60s);
    stop.set_value();
    again.join();
    EXPECT_EQ(read.out.size(), value.size()) << "the hoarder held " << held << " transfers";
    EXPECT_TRUE(read.out == value);
}

// A clipboard manager on a connection and a thread of its own: it owns CLIPBOARD_MANAGER and, asked
// to convert SAVE_TARGETS, reads the clipboard's TARGETS `reads` times, `gap` apart, then answers
// that it took the clipboard (or, `refuses`, that it did not), or never answers.
class FakeManager {
public:
    FakeManager(const std::string& display, int reads, std::chrono::milliseconds gap, bool answers, bool refuses = false)
        : client_(display), reads_(reads), gap_(gap), answers_(answers), refuses_(refuses) {
        XSetSelectionOwner(client_.d, client_.atom("CLIPBOARD_MANAGER"), client_.window, CurrentTime);
        XSync(client_.d, False);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeManager() {
        stop_ = true;
        thread_.join();
    }
    int asked() const { return asked_; }

private:
    void run() {
        const Atom saveTargets = client_.atom("SAVE_TARGETS");
        while (!stop_) {
            if (XPending(client_.d) == 0) {
                pollfd fd{ConnectionNumber(client_.d), POLLIN, 0};
                poll(&fd, 1, 50);
                continue;
            }
            XEvent e;
            XNextEvent(client_.d, &e);
            if (e.type != SelectionRequest || e.xselectionrequest.target != saveTargets) continue;
            ++asked_;
            const XSelectionRequestEvent request = e.xselectionrequest;
            for (int i = 0; i < reads_ && !stop_; ++i) {
                std::this_thread::sleep_for(gap_);  // the manager's own pace
                client_.ask(client_.atom("TARGETS"), client_.atom("MANAGER_READ"), 5s);
            }
            if (!answers_) continue;
            XSelectionEvent n{};
            n.type = SelectionNotify;
            n.requestor = request.requestor;
            n.selection = request.selection;
            n.target = request.target;
            n.property = refuses_ ? None : request.property;
            n.time = request.time;
            XSendEvent(client_.d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
            XFlush(client_.d);
        }
    }

    Client client_;
    const int reads_;
    const std::chrono::milliseconds gap_;
    const bool answers_;
    const bool refuses_;
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    std::thread thread_;
};

// At quit our clipboard is offered to the clipboard manager: none, or a clipboard we no longer
// own, is an answer at once; the wait for the manager's answer lasts while it keeps reading, within
// an overall bound, and the caller's stop cuts it short at once. What we owned and the manager did
// not take has a line for the log that says why.
TEST_F(ClipboardServing, TheClipboardIsHandedToTheManagerWithinBoundedWaits) {
    TALKWEFT_NEED_DESKTOP();
    lx::X11PasteboardLimits limits;
    limits.managerWait = 1500ms;
    limits.managerTime = 5s;
    pasteboard_.reset();
    pasteboard_ = std::make_unique<lx::X11Pasteboard>(*events_, limits);
    struct Case {
        const char* name;
        bool manager;
        int reads;
        std::chrono::milliseconds gap;
        bool answers;
        bool ours;  // we own the clipboard
        bool taken;
        std::chrono::milliseconds atLeast, below;
        const char* note;
        bool refuses = false;
        bool cut = false;  // the caller's stop comes once the manager was asked
    };
    const std::string left = "; the clipboard ends with the program";
    const Case cases[] = {
        {"no manager", false, 0, 0ms, false, true, false, 0ms, 1s, "clipboard: no clipboard manager runs"},
        {"a clipboard another app owns", true, 0, 0ms, true, false, false, 0ms, 1s, ""},
        {"a manager that answers at once", true, 0, 0ms, true, true, true, 0ms, 1500ms, ""},
        {"a manager that refuses", true, 0, 0ms, true, true, false, 0ms, 1500ms, "clipboard: the clipboard manager refused the clipboard", true},
        {"a manager that never answers", true, 0, 0ms, false, true, false, 1500ms, 5s, "clipboard: the clipboard manager did not answer in time"},
        {"a manager reading 2 s, 250 ms apart, before it answers", true, 8, 250ms, true, true, true, 2s, 5s, ""},
        {"a manager that reads on and never answers", true, 100, 250ms, false, true, false, 5s, 8s,
         "clipboard: the clipboard manager did not answer in time"},
        {"a manager that reads on, cut short", true, 100, 250ms, false, true, false, 0ms, 1s,
         "clipboard: the handover to the clipboard manager was cut short", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write("ours"));
        if (!c.ours) {
            XSetSelectionOwner(other_->d, other_->clipboard, other_->window, CurrentTime);
            XSync(other_->d, False);
        }
        std::unique_ptr<FakeManager> manager;
        if (c.manager) manager = std::make_unique<FakeManager>(session()->display(), c.reads, c.gap, c.answers, c.refuses);
        std::stop_source stop;
        std::jthread cutter;
        if (c.cut)
            cutter = std::jthread([&](std::stop_token done) {
                while (!done.stop_requested() && manager->asked() == 0) std::this_thread::sleep_for(5ms);
                stop.request_stop();
            });
        const auto start = Clock::now();
        const auto handover = pasteboard_->handOverToManager(stop.get_token());
        EXPECT_EQ(handover.taken, c.taken);
        EXPECT_EQ(handover.note, c.note[0] ? c.note + left : "");
        if (cutter.joinable()) {
            cutter.request_stop();
            cutter.join();
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        if (manager) {
            EXPECT_EQ(manager->asked(), c.ours ? 1 : 0);
        }
    }
}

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

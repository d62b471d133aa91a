// X11Pasteboard: taking the clipboard (with its contents, in one change of owner), counting the
// changes of owner, and learning when the front window has heard of ours.
#include "Platform/Linux/X11Pasteboard.hpp"

#include "Platform/Linux/LinuxWorkspace.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <vector>

namespace talkweft::platform::linuxdesktop {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The longest wait for the server time of a change to our own window (a round trip).
constexpr milliseconds TIME_WAIT{2000};

}  // namespace

// A real timestamp for an ownership: the server time of a property change on our window. False
// when its notice does not come in time (the server is not answering).
bool X11Pasteboard::learnServerTime(Time* time) {
    Display* d = events_.display();
    const auto isNotice = [](Display*, XEvent* e, XPointer arg) -> Bool {
        const auto* self = reinterpret_cast<X11Pasteboard*>(arg);
        return e->type == PropertyNotify && e->xproperty.window == self->window_ && e->xproperty.atom == self->timeProperty_;
    };
    const auto self = reinterpret_cast<XPointer>(this);
    XEvent ev;
    while (XCheckIfEvent(d, &ev, isNotice, self)) {
        // A notice of an earlier change: its time is not this one's.
    }
    // Replace mode: whatever another client made of the property, the change succeeds.
    XChangeProperty(d, window_, timeProperty_, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XFlush(d);
    const auto deadline = Clock::now() + TIME_WAIT;
    for (;;) {
        if (connectionLost(d)) return false;
        // The other events stay queued for the event loop.
        if (XCheckIfEvent(d, &ev, isNotice, self)) {
            *time = ev.xproperty.time;
            return true;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds(0)) return false;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
}

bool X11Pasteboard::own(std::shared_ptr<const Served> served, std::optional<std::uint64_t> onlyAt) {
    Display* d = events_.display();
    cleared_.reset();
    if (events_.lost()) {
        served_.reset();
        return false;
    }
    Time time = CurrentTime;
    if (!learnServerTime(&time)) return false;
    // A change of owner after `time` makes the server refuse ours; one before it is counted here.
    if (onlyAt) {
        countOwnerNotices();
        if (changes_ != *onlyAt) return false;
    }
    XSetSelectionOwner(d, clipboard_, window_, time);
    if (XGetSelectionOwner(d, clipboard_) != window_) {
        served_.reset();
        return false;
    }
    served_ = std::move(served);
    ownedSince_ = time;
    forgetReads();
    // A front window still silent at this change of owner let the last paste's wait run out.
    if (ping_.sent && !ping_.answered) rememberPinged(ping_.window, false);
    ping_ = Ping{};
    ping_.wanted = true;
    return true;
}

bool X11Pasteboard::isOwnerNotice(const XEvent& event) const {
    if (fixesEvent_ < 0 || event.type != fixesEvent_ + XFixesSelectionNotify) return false;
    const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    return notice.window == window_ && notice.selection == clipboard_;
}

void X11Pasteboard::countOwnerNotices() {
    Display* d = events_.display();
    // After the round trip every notice of a change the server made so far is queued.
    XSync(d, False);
    const auto isNotice = [](Display*, XEvent* e, XPointer arg) -> Bool {
        return reinterpret_cast<const X11Pasteboard*>(arg)->isOwnerNotice(*e);
    };
    XEvent ev;
    while (XCheckIfEvent(d, &ev, isNotice, reinterpret_cast<XPointer>(this))) ++changes_;
}

std::uint64_t X11Pasteboard::changeCount() {
    return events_.call([this] {
        if (!events_.lost()) countOwnerNotices();
        return changes_;
    });
}

// Pings the front window, when it answers pings: its answer comes once it has handled what came
// before (the notice of our change of owner, and the requests it made on it). False when there is
// no such window.
bool X11Pasteboard::sendPing() {
    Display* d = events_.display();
    const Window root = DefaultRootWindow(d);
    ErrorTrap trap(d);
    const Window target = frontWindow(d);
    if (target == None) return false;
    const auto protocols = readCardinals(d, target, wmProtocols_, XA_ATOM);
    if (!protocols || std::find(protocols->begin(), protocols->end(), wmPing_) == protocols->end()) return false;
    // The answer is sent to the root window: GTK sends it to the clients that watch the root's
    // children (SubstructureNotify), Qt 5 to those that watch the root itself (StructureNotify).
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, root, &attrs)) return false;
    if ((attrs.your_event_mask & ROOT_EVENTS) != ROOT_EVENTS) XSelectInput(d, root, attrs.your_event_mask | ROOT_EVENTS);
    XClientMessageEvent message{};
    message.type = ClientMessage;
    message.window = target;
    message.message_type = wmProtocols_;
    message.format = 32;
    message.data.l[0] = static_cast<long>(wmPing_);
    message.data.l[1] = static_cast<long>(ownedSince_);
    message.data.l[2] = static_cast<long>(target);
    XSendEvent(d, target, False, NoEventMask, reinterpret_cast<XEvent*>(&message));
    if (trap.failed()) return false;
    ping_.sent = true;
    ping_.window = target;
    ping_.stamp = ownedSince_;
    ping_.sentAt = Clock::now();
    return true;
}

void X11Pasteboard::rememberPinged(Window window, bool answers) {
    if (auto known = pinged_.find(window); known != pinged_.end()) {
        known->second.answers = answers;
        return;
    }
    // The root window is never watched for its destruction.
    if (events_.lost() || window == DefaultRootWindow(events_.display())) return;
    pinged_.emplace(window, Pinged{answers});
    // Still there once watched: its destruction will be told. One gone already is not remembered.
    if (!updateWatch(window)) {
        pinged_.erase(window);
        updateWatch(window);
    }
}

void X11Pasteboard::forgetPinged(Window window, bool restoreMask) {
    if (pinged_.erase(window) == 0 || !restoreMask) return;
    updateWatch(window);
}

void X11Pasteboard::handleQueuedDestructions() {
    // Looked at in place (the predicate takes none): the event loop still hands them on, and passes
    // over those handled here. The ones handled at an earlier look come first in the queue.
    struct Look {
        const std::unordered_map<Window, std::size_t>* ahead;
        std::unordered_map<Window, std::size_t> seen;
        std::vector<Window> found;
    } look{&destroyedAhead_, {}, {}};
    const auto isDestruction = [](Display*, XEvent* e, XPointer arg) -> Bool {
        auto* look = reinterpret_cast<Look*>(arg);
        if (e->type != DestroyNotify) return False;
        const Window window = e->xdestroywindow.window;
        const auto ahead = look->ahead->find(window);
        if (++look->seen[window] > (ahead == look->ahead->end() ? 0 : ahead->second)) look->found.push_back(window);
        return False;
    };
    XEvent ev;
    XCheckIfEvent(events_.display(), &ev, isDestruction, reinterpret_cast<XPointer>(&look));
    for (const Window window : look.found) {
        ++destroyedAhead_[window];
        destroyed(window);
    }
}

bool X11Pasteboard::readyForPaste() {
    return events_.call([this] { return readyNow(); });
}

bool X11Pasteboard::readyNow() {
    // Without the X server there is no keystroke to wait for.
    if (!ping_.wanted || events_.lost()) return true;
    if (!ping_.sent) {
        // No front window that answers pings: nothing tells when it would be ready.
        if (!sendPing()) {
            ping_ = Ping{};
            return true;
        }
        // What we know of the front window is of that window, not of a destroyed one whose id it
        // has now: the destruction came before the window was named (sendPing asked).
        handleQueuedDestructions();
        const auto known = pinged_.find(ping_.window);
        // One that let a wait run out is pinged but not waited for, until an answer of its comes.
        if (known != pinged_.end() && !known->second.answers) {
            ping_ = Ping{};
            return true;
        }
        ping_.proven = known != pinged_.end();
        return false;
    }
    if (!ping_.answered) {
        // A window not known to answer is waited for a moment only; one known to answer (a
        // busy app answers late), as long as the caller waits.
        if (ping_.proven || std::chrono::steady_clock::now() - ping_.sentAt < limits_.unprovenPingWait) return false;
        rememberPinged(ping_.window, false);
        ping_ = Ping{};
        return true;
    }
    // Our answers to what it asked before its reply reach the server before the keystroke does.
    XSync(events_.display(), False);
    ping_ = Ping{};
    return true;
}

void X11Pasteboard::clear() {
    fetched_->store(true);
    events_.call([this] {
        auto empty = std::make_shared<const Served>();
        if (own(empty)) cleared_ = std::move(empty);
    });
}

std::shared_ptr<X11Pasteboard::Served> X11Pasteboard::makeServed(std::vector<PasteboardItem> items) {
    auto served = std::make_shared<Served>();
    for (auto& item : items)
        for (auto& entry : item.entries) {
            const std::string& type = entry.first;
            if (std::any_of(served->entries.begin(), served->entries.end(), [&](const auto& e) { return e.first == type; })) continue;
            served->entries.emplace_back(std::move(entry.first), std::make_shared<const std::string>(std::move(entry.second)));
        }
    ClipboardEntryViews views;
    for (const auto& [type, bytes] : served->entries) views.emplace_back(type, *bytes);
    const auto hint = std::make_shared<const std::string>(PASSWORD_MANAGER_HINT_VALUE);
    Display* d = events_.display();
    for (const auto& [name, entry] : calcServedTargets(views))
        served->targets.emplace_back(XInternAtom(d, name.c_str(), False), entry == SERVED_HINT ? hint : served->entries[entry].second);
    return served;
}

bool X11Pasteboard::writeItems(std::vector<PasteboardItem> items) {
    return events_.call([&] {
        if (events_.lost()) return false;
        auto served = makeServed(std::move(items));
        fetched_->store(false);
        if (cleared_) {
            // Written into the ownership clear() took, when it still holds: a client that took the
            // clipboard since keeps it.
            const bool held = served_ == cleared_ && XGetSelectionOwner(events_.display(), clipboard_) == window_;
            cleared_.reset();
            if (held) {
                served_ = std::move(served);
                forgetReads();
                aimAtFront();
                return true;
            }
            served_.reset();
            fetched_->store(true);
            return false;
        }
        if (own(served)) {
            aimAtFront();
            return true;
        }
        fetched_->store(true);
        return false;
    });
}

bool X11Pasteboard::replaceItems(std::vector<PasteboardItem> items, std::optional<std::uint64_t> onlyAt) {
    return events_.call([&] {
        if (events_.lost()) return false;
        auto served = makeServed(std::move(items));
        // Nothing to read in an empty clipboard.
        const bool empty = served->entries.empty();
        fetched_->store(empty);
        if (own(served, onlyAt)) {
            if (empty) forgetTarget();
            else aimAtFront();
            return true;
        }
        fetched_->store(true);
        return false;
    });
}

}  // namespace talkweft::platform::linuxdesktop

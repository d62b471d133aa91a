// X11Pasteboard: whose read settles a paste. The paste's target (the front window when our contents
// went on the clipboard), its client and process and its destruction; and what each client has had
// whole of what we hold, which the handover to the clipboard manager counts.
#include "Platform/Linux/X11Pasteboard.hpp"

#include "Platform/Linux/LinuxWorkspace.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace talkweft::platform::linuxdesktop {

void X11Pasteboard::forgetTarget() {
    stopWatchingTarget();
    target_ = Target{};
    targetGone_->store(false);
}

void X11Pasteboard::aimAtFront() {
    forgetTarget();
    if (events_.lost()) return;
    Display* d = events_.display();
    const Window front = frontWindow(d);
    if (front == None || front == DefaultRootWindow(d) || front == window_) return;
    // A destruction still queued is of a window that had the front window's id before: it is
    // handled now, so that it is not taken for the target's once the event loop reaches it.
    handleQueuedDestructions();
    target_.window = front;
    target_.app = appOf(front);
    // Its destruction is watched from before its existence is checked (updateWatch checks once
    // the selection is made), so that a window destroyed at any moment is known to be gone: the
    // server may give its id to another window later.
    target_.watched = true;
    if (!updateWatch(front)) {
        target_.watched = false;
        updateWatch(front);
        targetGone_->store(true);
    }
}

void X11Pasteboard::stopWatchingTarget() {
    if (!target_.watched) return;
    target_.watched = false;
    updateWatch(target_.window);
}

X11Pasteboard::AppOf X11Pasteboard::appOf(Window window) {
    AppOf app;
    Display* d = events_.display();
    app.client = window & clientMask_;
    if (const auto pid = readCardinals(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL); pid && !pid->empty() && (*pid)[0] > 0)
        app.pids.push_back(static_cast<long>((*pid)[0]));
    if (const auto pid = clientPid(window); pid && std::find(app.pids.begin(), app.pids.end(), *pid) == app.pids.end())
        app.pids.push_back(*pid);
    return app;
}

bool X11Pasteboard::isOf(Window requestor, const AppOf& app) {
    if ((requestor & clientMask_) == app.client) return true;
    if (app.pids.empty()) return false;
    const auto pid = clientPid(requestor);
    return pid && std::find(app.pids.begin(), app.pids.end(), *pid) != app.pids.end();
}

bool X11Pasteboard::fromTarget(Window requestor) { return target_.window == None || isOf(requestor, target_.app); }

namespace {

// Server times are 32 bits and wrap (every 49 days): `a` comes before `b` when it is less than half
// the range behind it.
bool earlier(Time a, Time b) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)) < 0; }

// The looks at the server's clock, a millisecond apart, for a time after our change of owner's.
constexpr int ARM_TRIES = 20;

}  // namespace

void X11Pasteboard::armKeystroke() {
    if (keystroke_.before || !served_ || events_.lost()) return;
    // A manager's read at our change of owner carries the change's time: the keystroke's comes
    // after it (the server's clock moves on within a millisecond).
    Time now = CurrentTime;
    for (int tries = 0; tries < ARM_TRIES; ++tries) {
        if (!learnServerTime(&now)) return;
        if (earlier(ownedSince_, now)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!earlier(ownedSince_, now)) return;
    keystroke_.before = now;
    // What was read of ours so far was read at our change of owner, not for the keystroke.
    for (const auto& [client, values] : readWhole_) keystroke_.readBefore.insert(client);
    for (const auto& [client, transfers] : clients_) keystroke_.readBefore.insert(client);
}

void X11Pasteboard::keystrokeComing() {
    events_.call([this] { armKeystroke(); });
}

void X11Pasteboard::keystrokePosted() {
    events_.call([this] {
        // The keystroke's key events came before this time (those still queued are taken by onEvent);
        // a key pressed after it is not the keystroke's.
        Time now = CurrentTime;
        if (keystroke_.before && !keystroke_.after && !events_.lost() && learnServerTime(&now)) keystroke_.after = now;
    });
}

void X11Pasteboard::keyEvent(const XGenericEventCookie& cookie) {
    if (cookie.extension != xiOpcode_ || cookie.data == nullptr || (cookie.evtype != XI_RawKeyPress && cookie.evtype != XI_RawKeyRelease))
        return;
    const Time time = static_cast<const XIRawEvent*>(cookie.data)->time;
    if (!keystroke_.before || earlier(time, *keystroke_.before) || (keystroke_.after && earlier(*keystroke_.after, time))) return;
    keystroke_.keys.insert(time);
}

bool X11Pasteboard::readForPaste(Window requestor, Time time) {
    if (fromTarget(requestor)) return true;
    if (!keystroke_.before || keystroke_.readBefore.contains(requestor & clientMask_) || isWatcher(requestor)) return false;
    // The server sends us the keystroke's key events as it takes them, so they come before any
    // request that answers them. Without XInput2 to tell them, any read asking for the clipboard
    // as it is now counts, and none with a time.
    if (time == CurrentTime) return xiOpcode_ < 0 || !keystroke_.keys.empty();
    return keystroke_.keys.contains(time);
}

bool X11Pasteboard::isWatcher(Window requestor) {
    const auto known = watchers_.find(requestor & clientMask_);
    return known != watchers_.end() && (!known->second.pid || known->second.pid == clientPid(requestor));
}

void X11Pasteboard::noteWatcher(Window requestor, Atom target) {
    const Window client = requestor & clientMask_;
    if (auto known = watchers_.find(client); known != watchers_.end()) {
        // Another client in the place of one that has ended is judged afresh.
        const auto pid = clientPid(requestor);
        if (!known->second.pid || pid == known->second.pid) {
            known->second.targets.insert(target);
            if (known->second.window == requestor) return;
            const Window before = std::exchange(known->second.window, requestor);
            updateWatch(before);
            if (!updateWatch(requestor)) forgetWatcher(requestor);
            return;
        }
        const Window before = known->second.window;
        watchers_.erase(known);
        updateWatch(before);
    }
    if (target_.window == None || fromTarget(requestor) || events_.lost()) return;
    // An app the user brought to the front since the paste reads what it pastes: not a watcher.
    const Window front = frontWindow(events_.display());
    if (front != None && front != DefaultRootWindow(events_.display()) && isOf(requestor, appOf(front))) return;
    watchers_.emplace(client, Watcher{requestor, clientPid(requestor), {target}});
    // Its window's destruction (its client's end) is watched: the server gives the client's place to
    // the next one, whose windows get the same ids.
    if (!updateWatch(requestor)) forgetWatcher(requestor);
}

void X11Pasteboard::forgetWatcher(Window window) {
    if (std::erase_if(watchers_, [&](const auto& entry) { return entry.second.window == window; }) > 0) updateWatch(window);
}

bool X11Pasteboard::watcherThere(const Watcher& watcher) {
    Display* d = events_.display();
    ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, watcher.window, &attrs) || trap.failed()) return false;
    return !watcher.pid || clientPid(watcher.window) == watcher.pid;
}

std::optional<long> X11Pasteboard::clientPid(Window resource) {
    if (!clientIds_ || events_.lost()) return std::nullopt;
    Display* d = events_.display();
    ErrorTrap trap(d);
    XResClientIdSpec query{resource, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(d, 1, &query, &count, &ids) != Success) return std::nullopt;
    std::optional<long> pid;
    for (long i = 0; i < count; ++i)
        if (const pid_t p = XResGetClientPid(&ids[i]); p > 0) pid = p;
    XResClientIdsDestroy(count, ids);
    return pid;
}

void X11Pasteboard::readWhole(Window requestor, const Bytes& bytes) {
    // Only what we hold now counts: a transfer of earlier contents may end after a change.
    if (!served_ || std::none_of(served_->targets.begin(), served_->targets.end(), [&](const auto& t) { return t.second == bytes; })) return;
    readWhole_[requestor & clientMask_].insert(bytes);
    checkManagerReadAll();
    if (watcherWait_) watcherWait_->read(requestor & clientMask_);
}

void X11Pasteboard::forgetReads() {
    readWhole_.clear();
    keystroke_ = {};
}

}  // namespace talkweft::platform::linuxdesktop

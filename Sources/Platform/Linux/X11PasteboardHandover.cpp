// X11Pasteboard: handing what we own to the desktop's clipboard manager at quit, and following the
// manager's reads meanwhile.
#include "Platform/Linux/X11Pasteboard.hpp"

#include <X11/Xatom.h>

#include <algorithm>

namespace talkweft::platform::linuxdesktop {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void X11Pasteboard::managerMoved(Window requestor, bool piece) {
    if (!handover_ || (requestor & clientMask_) != handover_->client) return;
    handover_->moved();
    handover_->begun = true;
    if (piece) handover_->readMoved();
}

void X11Pasteboard::managerRead(Window requestor) {
    if (!handover_ || (requestor & clientMask_) != handover_->client) return;
    handover_->readSome = true;
    handover_->readMoved();
}

void X11Pasteboard::checkManagerReadAll() {
    if (!handover_) return;
    const auto read = readWhole_.find(handover_->client);
    if (read != readWhole_.end() && std::includes(read->second.begin(), read->second.end(), handover_->values.begin(), handover_->values.end()))
        handover_->readAll = true;
}

bool X11Pasteboard::awaitWatchers(const std::shared_ptr<WatcherWait>& wait, std::stop_token stop) {
    auto deadline = Clock::now() + limits_.watcherWait;
    bool stopped = false;
    bool read = false;
    for (;;) {
        if (!stopped && stop.stop_requested()) {
            // It is the user's clipboard they are to read: a second quit leaves them a short while.
            stopped = true;
            deadline = std::min(deadline, Clock::now() + limits_.managerAfterStop);
        }
        std::unique_lock lock(wait->mutex);
        if (wait->changed.wait_until(lock, std::min(deadline, Clock::now() + LOST_CONNECTION_CHECK), [&] { return wait->pending.empty(); })) {
            read = true;
            break;
        }
        lock.unlock();
        if (events_.lost() || Clock::now() >= deadline) break;
    }
    events_.callUnless(stop, [this, wait] {
        if (watcherWait_ == wait) watcherWait_.reset();
        return true;
    });
    return read;
}

ManagerHandover X11Pasteboard::handOverToManager(std::stop_token stop) {
    const auto leftWithUs = [](const std::string& why) {
        return ManagerHandover{false, "clipboard: " + why + "; the clipboard ends with the program"};
    };
    const auto gone = [&] { return leftWithUs("the X server ended before the clipboard manager took the clipboard"); };
    const auto cutShort = [&] { return leftWithUs("the handover to the clipboard manager was cut short"); };
    auto handover = std::make_shared<Handover>();
    auto future = handover->result.get_future();
    // The caller's stop cuts the handover short at once, the wait to ask the manager included (a
    // server that answers nothing holds the event thread), unless the manager has begun to read:
    // then the wait below decides.
    std::stop_callback cut(stop, [handover] {
        if (!handover->begun) handover->finish(Handover::End::cutShort);
    });
    enum class Asked { nothingOwned, noManager, gone, asked };
    auto watchers = std::make_shared<WatcherWait>();
    // The job owns what it touches: a cut wait leaves it to run whenever the server answers.
    const auto asked = events_.callUnless(stop, [this, handover, watchers] {
        if (!served_) return Asked::nothingOwned;
        if (events_.lost()) return Asked::gone;
        Display* d = events_.display();
        if (XGetSelectionOwner(d, clipboard_) != window_) return Asked::nothingOwned;
        const Window manager = XGetSelectionOwner(d, manager_);
        if (manager == None) {
            // The watchers still there that have not read what we hold now are waited for, unless
            // we hold none of the targets they read (a watcher of text, an image put back).
            for (auto it = watchers_.begin(); it != watchers_.end();) {
                if (!watcherThere(it->second)) {
                    it = watchers_.erase(it);
                    continue;
                }
                watchers->any = true;
                const auto read = readWhole_.find(it->first);
                const bool readNow = read != readWhole_.end() && !read->second.empty();
                const bool readable = std::any_of(served_->targets.begin(), served_->targets.end(),
                                                  [&](const auto& target) { return it->second.targets.contains(target.first); });
                if (!readNow && !readable) watchers->cannotRead = true;
                else if (!readNow) watchers->pending.insert(it->first);
                ++it;
            }
            if (!watchers->pending.empty()) watcherWait_ = watchers;
            return Asked::noManager;
        }
        handover->client = manager & clientMask_;
        if (handover_) handover_->finish(Handover::End::cutShort);
        handover_ = handover;
        // The targets to keep, listed as GTK lists them: every target we serve (not TARGETS or TIMESTAMP).
        std::vector<Atom> atoms;
        for (const auto& [atom, bytes] : served_->targets) {
            atoms.push_back(atom);
            handover->values.insert(bytes);
        }
        // What it has read since our last change of owner counts (managers read at every change),
        // and a transfer to it under way is a read begun.
        if (const auto read = readWhole_.find(handover->client); read != readWhole_.end() && !read->second.empty())
            handover->readSome = true;
        for (const auto& [key, transfer] : transfers_)
            if ((key.requestor & clientMask_) == handover->client) handover->begun = true;
        checkManagerReadAll();
        XChangeProperty(d, window_, saveProperty_, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(atoms.data()),
                        static_cast<int>(atoms.size()));
        XConvertSelection(d, manager_, saveTargets_, saveProperty_, window_, CurrentTime);
        XFlush(d);
        handover->moved();
        handover->readMoved();
        return Asked::asked;
    });
    if (!asked) return events_.lost() ? gone() : cutShort();
    switch (*asked) {
        case Asked::nothingOwned: return {};
        case Asked::noManager: {
            // A watcher that takes an unowned clipboard with the text it read last (parcellite,
            // clipit) must read the user's items first, or it puts the pasted text back.
            if (!watchers->any) return leftWithUs("no clipboard manager runs");
            const bool read = watchers->pending.empty() || awaitWatchers(watchers, stop);
            if (events_.lost()) return gone();
            if (read && watchers->cannotRead)
                return {false, "clipboard: no clipboard manager runs, and a program that watches the clipboard reads none of what it "
                               "holds now; it may keep what it read before"};
            if (read) return {false, "clipboard: no clipboard manager runs; the programs that watch the clipboard read it before the end"};
            return {false, "clipboard: no clipboard manager runs, and a program that read the clipboard before did not read it again in time; "
                           "what it keeps is not known"};
        }
        case Asked::gone: return gone();
        case Asked::asked: break;
    }
    // Each wait is for the manager's next request (or piece taken), all of them within the overall
    // bound. A manager that has read every value we hold may keep them without ever answering (as
    // xfce4-clipman does): its answer is then awaited only a moment more. The caller's stop cuts a
    // manager that has not begun at once; one that is reading the user's clipboard goes on a short
    // while more, as long as it keeps reading (asking for the list of targets again and again is
    // no reading).
    auto deadline = Clock::now() + limits_.managerTime;
    bool stopped = false;
    for (;;) {
        if (!stopped && stop.stop_requested()) {
            stopped = true;
            if (!handover->begun) {
                handover->finish(Handover::End::cutShort);
                break;
            }
            deadline = std::min(deadline, Clock::now() + limits_.managerAfterStop);
        }
        const auto& progress = stopped ? handover->reading : handover->progress;
        const Clock::time_point last{Clock::duration(progress.load())};
        auto step = handover->readAll ? limits_.managerConfirmWait : limits_.managerWait;
        if (stopped) step = std::min(step, limits_.managerStopStall);
        const auto until = std::min(deadline, last + step);
        if (future.wait_until(std::min(until, Clock::now() + LOST_CONNECTION_CHECK)) == std::future_status::ready) break;
        if (events_.lost()) {
            handover->finish(Handover::End::gone);
            break;
        }
        if (!stopped && stop.stop_requested()) continue;
        const auto now = Clock::now();
        if (now < until || (Clock::time_point{Clock::duration(progress.load())} != last && now < deadline)) continue;
        // An answer that came meanwhile still counts.
        handover->finish(stopped ? Handover::End::cutShort : Handover::End::noAnswer);
        break;
    }
    events_.callUnless(stop, [this, handover] {
        if (handover_ == handover) handover_.reset();
        return true;
    });
    switch (future.get()) {
        case Handover::End::taken: return {true, {}};
        case Handover::End::refused: return leftWithUs("the clipboard manager refused the clipboard");
        case Handover::End::noAnswer:
            // Only what is known: whether it read what we hold, not whether it keeps it.
            if (handover->readAll)
                return {false, "clipboard: the clipboard manager read the clipboard and did not confirm that it keeps it"};
            if (handover->readSome)
                return {false, "clipboard: the clipboard manager read part of the clipboard and did not answer in time; what it keeps is not known"};
            return leftWithUs("the clipboard manager did not answer in time");
        case Handover::End::cutShort:
            if (handover->readAll)
                return {false, "clipboard: the clipboard manager read the clipboard and did not confirm that it keeps it"};
            return cutShort();
        case Handover::End::gone: break;
    }
    // Asked, and the server ended before the answer came: the manager may have taken the clipboard
    // and answered in the moment the server ended; only what we heard is said.
    if (handover->readAll)
        return {false, "clipboard: the X server ended before the clipboard manager answered; it had read the clipboard, whether it keeps "
                       "it is not known"};
    return {false, "clipboard: the X server ended before the clipboard manager answered; whether it keeps the clipboard is not known"};
}

}  // namespace talkweft::platform::linuxdesktop

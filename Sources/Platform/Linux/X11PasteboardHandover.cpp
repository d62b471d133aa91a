// X11Pasteboard: handing what we own to the desktop's clipboard manager at quit, and following the
// manager's reads meanwhile.
#include "Platform/Linux/X11Pasteboard.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <set>

namespace talkweft::platform::linuxdesktop {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;


}  // namespace

void X11Pasteboard::managerMoved(Window requestor) {
    if (handover_ && (requestor & clientMask_) == handover_->client) handover_->moved();
}

void X11Pasteboard::managerRead(Window requestor, const Bytes& bytes) {
    if (!handover_ || (requestor & clientMask_) != handover_->client) return;
    handover_->asked.insert(bytes.get());
    handover_->readSome = true;
    checkManagerReadAll();
}

void X11Pasteboard::checkManagerReadAll() {
    if (!handover_ || handover_->asked.size() < handover_->values) return;
    for (const auto& [key, transfer] : transfers_)
        if ((key.requestor & clientMask_) == handover_->client) return;
    handover_->readAll = true;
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
    // server that answers nothing holds the event thread).
    std::stop_callback cut(stop, [handover] { handover->finish(Handover::End::cutShort); });
    enum class Asked { nothingOwned, noManager, gone, asked };
    // The job owns what it touches: a cut wait leaves it to run whenever the server answers.
    const auto asked = events_.callUnless(stop, [this, handover] {
        if (!served_) return Asked::nothingOwned;
        if (events_.lost()) return Asked::gone;
        Display* d = events_.display();
        if (XGetSelectionOwner(d, clipboard_) != window_) return Asked::nothingOwned;
        const Window manager = XGetSelectionOwner(d, manager_);
        if (manager == None) return Asked::noManager;
        handover->client = manager & clientMask_;
        if (handover_) handover_->finish(Handover::End::cutShort);
        handover_ = handover;
        // The targets to keep, listed as GTK lists them: every target we serve (not TARGETS or TIMESTAMP).
        std::vector<Atom> atoms;
        std::set<const std::string*> values;
        for (const auto& [atom, bytes] : served_->targets) {
            atoms.push_back(atom);
            values.insert(bytes.get());
        }
        handover->values = values.size();
        XChangeProperty(d, window_, saveProperty_, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(atoms.data()),
                        static_cast<int>(atoms.size()));
        XConvertSelection(d, manager_, saveTargets_, saveProperty_, window_, CurrentTime);
        XFlush(d);
        handover->moved();
        return Asked::asked;
    });
    if (!asked) return events_.lost() ? gone() : cutShort();
    switch (*asked) {
        case Asked::nothingOwned: return {};
        case Asked::noManager: return leftWithUs("no clipboard manager runs");
        case Asked::gone: return gone();
        case Asked::asked: break;
    }
    // Each wait is for the manager's next request (or piece taken), all of them within the overall
    // bound. A manager that has read every value we hold may keep them without ever answering (as
    // xfce4-clipman does): its answer is then awaited only a moment more.
    const auto deadline = Clock::now() + limits_.managerTime;
    for (;;) {
        const Clock::time_point last{Clock::duration(handover->progress.load())};
        const auto step = handover->readAll ? limits_.managerConfirmWait : limits_.managerWait;
        const auto until = std::min(deadline, last + step);
        if (future.wait_until(std::min(until, Clock::now() + LOST_CONNECTION_CHECK)) == std::future_status::ready) break;
        if (events_.lost()) {
            handover->finish(Handover::End::gone);
            break;
        }
        const auto now = Clock::now();
        if (now < until || (Clock::time_point{Clock::duration(handover->progress.load())} != last && now < deadline)) continue;
        handover->finish(Handover::End::noAnswer);  // an answer that came meanwhile still counts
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
        case Handover::End::cutShort: return cutShort();
        case Handover::End::gone: break;
    }
    return gone();
}

}  // namespace talkweft::platform::linuxdesktop

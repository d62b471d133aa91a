// A CLIPBOARD owner that an ordinary program can be, for the desktop tests of the clipboard: one
// with a large value, one that answers slowly or never, one that sends its value in pieces with a
// pause before each (or never ends it), one offering a great many targets.
#pragma once

// GoogleTest's headers before Xlib's: its macros (None, Bool ...) would break them.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace desktoptest {

// A CLIPBOARD owner on a connection and a thread of its own. It lists `fillerEntries` atoms (made
// of `fillerNames` distinct names, in turn) and then its targets, and answers each target at once,
// after its delay, or never.
class SlowClipboardOwner {
    using Clock = std::chrono::steady_clock;

public:
    struct Target {
        std::string name;
        std::shared_ptr<const std::string> bytes;
        std::chrono::milliseconds delay{0};
        bool never = false;
        // Non-zero: served incrementally in pieces of this size, each `pieceDelay` after the
        // reader took the last; `noEnd`: the empty piece that ends the transfer never comes.
        std::size_t piece = 0;
        std::chrono::milliseconds pieceDelay{0};
        bool noEnd = false;
    };
    struct Options {
        std::vector<Target> targets;
        std::size_t fillerNames = 0;
        std::size_t fillerEntries = 0;
    };

    SlowClipboardOwner(const std::string& display, Options options) : options_(std::move(options)) {
        d_ = XOpenDisplay(display.c_str());
        if (d_ == nullptr || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        targetsAtom_ = XInternAtom(d_, "TARGETS", False);
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        std::vector<std::string> filler;
        for (std::size_t i = 0; i < options_.fillerNames; ++i) filler.push_back("application/x-talkweft-filler-" + std::to_string(i));
        std::vector<char*> fillerNames;
        for (auto& n : filler) fillerNames.push_back(n.data());
        std::vector<Atom> fillerAtoms(filler.size());
        if (!filler.empty()) XInternAtoms(d_, fillerNames.data(), static_cast<int>(filler.size()), False, fillerAtoms.data());
        for (std::size_t i = 0; i < options_.fillerEntries; ++i) listing_.push_back(static_cast<long>(fillerAtoms[i % fillerAtoms.size()]));
        listing_.push_back(static_cast<long>(targetsAtom_));
        for (const auto& t : options_.targets) {
            const Atom atom = XInternAtom(d_, t.name.c_str(), False);
            atoms_[atom] = &t;
            listing_.push_back(static_cast<long>(atom));
        }
        XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
        owned_ = XGetSelectionOwner(d_, clipboard_) == window_;
        XSync(d_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~SlowClipboardOwner() {
        if (thread_.joinable()) {
            stop_ = true;
            [[maybe_unused]] auto n = write(wake_[1], "s", 1);
            thread_.join();
        }
        if (d_) XCloseDisplay(d_);
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }
    bool owned() const { return owned_; }
    // The owner's window: the clipboard is still its own while the server names it as the owner.
    Window window() const { return window_; }
    // The data requests so far, for any target.
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The requests for a target name so far.
    int asked(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = asked_.find(name);
        return it == asked_.end() ? 0 : it->second;
    }

private:
    struct Pending {
        Clock::time_point due;
        XSelectionRequestEvent request;
        const Target* target;
    };
    // An incremental transfer: the next piece is due once the reader deleted the property.
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        const Target* target;
        std::size_t offset = 0;
        std::optional<Clock::time_point> due;
    };

    // Sends the next piece; true once the transfer is over (the empty piece sent, or withheld).
    bool sendPiece(Transfer& t) {
        const std::size_t size = std::min(t.target->piece, t.target->bytes->size() - t.offset);
        if (size == 0 && t.target->noEnd) return true;
        XChangeProperty(d_, t.requestor, t.property, t.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.target->bytes->data() + t.offset), static_cast<int>(size));
        XFlush(d_);
        t.offset += size;
        return size == 0;
    }

    void reply(const XSelectionRequestEvent& request, const Target* target) {
        XSelectionEvent n{};
        n.type = SelectionNotify;
        n.requestor = request.requestor;
        n.selection = request.selection;
        n.target = request.target;
        n.time = request.time;
        n.property = request.property;
        if (request.target == targetsAtom_) {
            XChangeProperty(d_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(listing_.data()), static_cast<int>(listing_.size()));
        } else if (target != nullptr && target->piece > 0) {
            XSelectInput(d_, request.requestor, PropertyChangeMask);
            long size = static_cast<long>(target->bytes->size());
            XChangeProperty(d_, request.requestor, request.property, XInternAtom(d_, "INCR", False), 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            transfers_.push_back({request.requestor, request.property, request.target, target, 0, std::nullopt});
        } else if (target != nullptr) {
            XChangeProperty(d_, request.requestor, request.property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(target->bytes->data()), static_cast<int>(target->bytes->size()));
        } else {
            n.property = None;
        }
        XSendEvent(d_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
        XFlush(d_);
    }

    void run() {
        std::vector<Pending> pending;
        while (!stop_) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                // The reader took the announcement or the last piece: the next one is due.
                if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete)
                    for (auto& t : transfers_)
                        if (t.requestor == e.xproperty.window && t.property == e.xproperty.atom && !t.due)
                            t.due = Clock::now() + t.target->pieceDelay;
                if (e.type != SelectionRequest) continue;
                const auto& r = e.xselectionrequest;
                auto it = atoms_.find(r.target);
                const Target* target = it == atoms_.end() ? nullptr : it->second;
                if (r.target != targetsAtom_) {
                    std::lock_guard lock(mutex_);
                    ++requests_;
                    if (target) ++asked_[target->name];
                }
                if (target && target->never) continue;
                if (target && target->delay > std::chrono::milliseconds(0)) pending.push_back({Clock::now() + target->delay, r, target});
                else reply(r, target);
            }
            const auto now = Clock::now();
            std::erase_if(pending, [&](const Pending& p) {
                if (p.due > now) return false;
                reply(p.request, p.target);
                return true;
            });
            std::erase_if(transfers_, [&](Transfer& t) {
                if (!t.due || *t.due > now) return false;
                t.due.reset();
                return sendPiece(t);
            });
            int timeout = 1000;
            for (const auto& t : transfers_)
                if (t.due) timeout = std::min<int>(timeout, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*t.due - now).count()) + 1);
            for (const auto& p : pending)
                timeout = std::min<int>(timeout, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count()) + 1);
            pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            poll(fds, 2, std::max(timeout, 0));
        }
    }

    Options options_;
    Display* d_ = nullptr;
    int wake_[2] = {-1, -1};
    Window window_ = 0;
    Atom clipboard_ = 0, targetsAtom_ = 0;
    std::vector<long> listing_;
    std::map<Atom, const Target*> atoms_;
    std::vector<Transfer> transfers_;  // the owner's thread
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, int> asked_;
    int requests_ = 0;
    std::thread thread_;
};

// A text its owner sends in pieces of `piece` bytes, `pause` before each.
inline SlowClipboardOwner::Target textInPieces(std::shared_ptr<const std::string> text, std::size_t piece,
                                               std::chrono::milliseconds pause) {
    SlowClipboardOwner::Target target{"UTF8_STRING", std::move(text)};
    target.piece = piece;
    target.pieceDelay = pause;
    return target;
}

inline std::shared_ptr<const std::string> bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// A text that shows any lost, repeated or misplaced piece: numbered lines, not all ASCII.
inline std::string numberedText(std::size_t size) {
    std::string out;
    out.reserve(size + 64);
    for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + " ünïcode line\n";
    out.resize(size);
    return out;
}

}  // namespace desktoptest

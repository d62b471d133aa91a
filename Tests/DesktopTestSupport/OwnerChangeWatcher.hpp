// A client that asks the clipboard's owner for its TARGETS the moment each change of owner is
// announced (XFixes), as GTK apps and clipboard managers do, and keeps every answer: what such a
// client learns of the clipboard at each change.
#pragma once

// GoogleTest's headers before Xlib's: its macros (None, Bool ...) would break them.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace desktoptest {

class OwnerChangeWatcher {
public:
    // One change of owner: the targets its owner listed when asked at once ("(refused)" when it
    // refused, "(no owner)" when the clipboard had none), in its order.
    using Answer = std::vector<std::string>;

    explicit OwnerChangeWatcher(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (d_ == nullptr || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        int error = 0, major = 2, minor = 0;
        if (!XFixesQueryExtension(d_, &fixesEvent_, &error) || !XFixesQueryVersion(d_, &major, &minor)) return;
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XFixesSelectSelectionInput(d_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
        XSync(d_, False);
        ready_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~OwnerChangeWatcher() {
        if (thread_.joinable()) {
            stop_ = true;
            [[maybe_unused]] auto n = write(wake_[1], "s", 1);
            thread_.join();
        }
        if (d_) XCloseDisplay(d_);
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }
    bool ready() const { return ready_; }
    // The answers so far, one per change of owner, in order; a change not yet answered is left out.
    std::vector<Answer> answers() const {
        std::lock_guard lock(mutex_);
        std::vector<Answer> out;
        for (const auto& [n, answer] : answers_) out.push_back(answer);
        return out;
    }
    // Changes of owner announced so far.
    int notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }

private:
    void record(int n, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[n] = std::move(answer);
    }

    void run() {
        std::map<Atom, std::pair<int, Time>> asked;  // property -> change number, its time
        while (!stop_) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == fixesEvent_ + XFixesSelectionNotify) {
                    const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
                    int n = 0;
                    {
                        std::lock_guard lock(mutex_);
                        n = notices_++;
                    }
                    if (notice.owner == None) {
                        record(n, {"(no owner)"});
                        continue;
                    }
                    // A property per change: answers to earlier requests never mix with this one's.
                    const Atom property = XInternAtom(d_, ("OWNER_CHANGE_" + std::to_string(n)).c_str(), False);
                    asked[property] = {n, notice.selection_timestamp};
                    XConvertSelection(d_, clipboard_, targets_, property, window_, notice.selection_timestamp);
                    XFlush(d_);
                } else if (e.type == SelectionNotify && e.xselection.requestor == window_) {
                    const Atom property = e.xselection.property;
                    if (property == None) {
                        // Refused: the request is known by its time.
                        for (auto it = asked.begin(); it != asked.end(); ++it) {
                            if (it->second.second != e.xselection.time) continue;
                            record(it->second.first, {"(refused)"});
                            asked.erase(it);
                            break;
                        }
                        continue;
                    }
                    auto it = asked.find(property);
                    if (it == asked.end()) continue;
                    Answer names;
                    Atom type = 0;
                    int format = 0;
                    unsigned long count = 0, after = 0;
                    unsigned char* data = nullptr;
                    if (XGetWindowProperty(d_, window_, property, 0, 4096, True, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
                        data != nullptr && format == 32) {
                        const auto* atoms = reinterpret_cast<const Atom*>(data);
                        for (unsigned long i = 0; i < count; ++i) {
                            char* name = XGetAtomName(d_, atoms[i]);
                            names.push_back(name ? name : "");
                            if (name) XFree(name);
                        }
                    }
                    if (data) XFree(data);
                    record(it->second.first, std::move(names));
                    asked.erase(it);
                }
            }
            pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            poll(fds, 2, 1000);
        }
    }

    Display* d_ = nullptr;
    int wake_[2] = {-1, -1};
    int fixesEvent_ = 0;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<int, Answer> answers_;
    int notices_ = 0;
    std::thread thread_;
};

}  // namespace desktoptest

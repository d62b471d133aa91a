#include "Platform/Linux/XConnection.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/Xlibint.h>  // LockDisplay, for the hand-back after an I/O error
#undef min
#undef max
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <unordered_map>

namespace talkweft::platform::linuxdesktop {

namespace {

thread_local int t_errors = 0;

// The events handled in one go before the queued jobs run: each may cost a chunk of a large
// transfer, so a job waits for a few dozen of them at most, not for every event a flood brings.
constexpr int EVENT_BATCH = 32;

int recordError(Display*, XErrorEvent*) {
    ++t_errors;
    return 0;
}

// Our connections and whether each was lost. Never destroyed: a thread may meet an I/O error while
// the process exits.
struct Connections {
    std::mutex mutex;
    struct Entry {
        int fd = -1;  // the connection's socket
        bool lost = false;
    };
    std::unordered_map<Display*, Entry> lost;
    XIOErrorHandler foreign = nullptr;  // the handler another library installed
    std::mutex openClose;  // a Display* freed by a close is not reused by an open before it leaves `lost`
};

Connections& connections() {
    static auto* c = new Connections;
    return *c;
}

// Xlib calls this first on an I/O error of any connection of the process. For ours it only marks
// the connection lost (its exit handler then returns, and Xlib fails its later requests at once);
// another library's connection goes to that library's handler.
int onIOError(Display* d) {
    XIOErrorHandler foreign = nullptr;
    {
        auto& c = connections();
        std::lock_guard lock(c.mutex);
        if (auto it = c.lost.find(d); it != c.lost.end()) {
            it->second.lost = true;
            return 0;
        }
        foreign = c.foreign;
    }
    return foreign ? foreign(d) : 0;
}

// The exit handler, run when an I/O error's handler has returned. libX11's _XIOError (checked in
// 1.7.0 to 1.8.4) has taken the display's user lock and released the display's own lock, and on
// our return goes back to the call that met the error, which then unlocks the display itself. So
// the user lock is released (another thread's call waiting for the display goes on, and fails at
// once) and the display's own lock taken again, for that call's unlock.
void keepRunning(Display* d, void*) {
    XUnlockDisplay(d);
    LockDisplay(d);
}

// True when the server has closed the connection (or it broke) and nothing it sent before is
// left unread: Xlib's next read would meet the end and take its I/O error path.
bool serverHungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLNVAL)) return true;
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

void initXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(recordError);
    });
}

Display* openDisplay(const std::string& displayName) {
    initXlib();
    auto& c = connections();
    std::lock_guard openClose(c.openClose);
    Display* d = XOpenDisplay(displayName.c_str());
    if (d == nullptr) return nullptr;
    XSetIOErrorExitHandler(d, keepRunning, nullptr);
    std::lock_guard lock(c.mutex);
    // Another library may have put its handler in place since ours (Qt does as its connection
    // opens): ours goes back on top and passes that library's connections on to it.
    const XIOErrorHandler previous = XSetIOErrorHandler(onIOError);
    if (previous != onIOError) c.foreign = previous;
    c.lost[d] = {ConnectionNumber(d), false};
    return d;
}

void closeDisplay(Display* display) {
    if (display == nullptr) return;
    auto& c = connections();
    std::lock_guard openClose(c.openClose);
    // A lost connection is never handed to Xlib again, its close included: it is left as it is
    // (and stays marked lost).
    if (connectionLost(display)) return;
    XCloseDisplay(display);
    std::lock_guard lock(c.mutex);
    c.lost.erase(display);
}

namespace {
// Whether the connection is marked lost, without looking at its socket.
bool markedLost(Display* display) {
    auto& c = connections();
    std::lock_guard lock(c.mutex);
    const auto it = c.lost.find(display);
    return it != c.lost.end() && it->second.lost;
}
}  // namespace

bool connectionLost(Display* display) {
    auto& c = connections();
    std::lock_guard lock(c.mutex);
    const auto it = c.lost.find(display);
    if (it == c.lost.end()) return false;
    if (!it->second.lost && serverHungUp(it->second.fd)) it->second.lost = true;
    return it->second.lost;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), before_(t_errors) {}

ErrorTrap::~ErrorTrap() = default;

bool ErrorTrap::failed() {
    if (connectionLost(display_)) return true;
    XSync(display_, False);
    return t_errors != before_;
}

int selectRawKeys(Display* d) {
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success) return -1;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    ErrorTrap trap(d);
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    return trap.failed() ? -1 : opcode;
}

std::optional<std::string> readBytes(Display* d, Window w, Atom property, Atom* typeOut, std::size_t maxBytes) {
    std::string out;
    long offset = 0;
    for (;;) {
        // At most 4 MB a request, and no more than is still wanted (the server counts 32-bit units).
        const std::size_t wanted = maxBytes - out.size();
        const long length = static_cast<long>(std::min<std::size_t>(1 << 20, wanted / 4 + 1));
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        ErrorTrap trap(d);
        const int status = XGetWindowProperty(d, w, property, offset, length, False, AnyPropertyType, &type, &format, &count, &after, &data);
        if (status != Success || type == None || (format != 8 && format != 16 && format != 32)) {
            if (data) XFree(data);
            return std::nullopt;
        }
        if (typeOut) *typeOut = type;
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        // Room for the whole value (as far as it is wanted) at once: a large one is not copied
        // again and again as it grows. `after` counts the bytes still on the server.
        if (offset == 0) out.reserve(std::min<std::size_t>(wanted, count * (format == 32 ? 4 : unit) + after));
        if (format == 32) {
            // 32-bit items arrive as longs: keep their low 32 bits.
            for (unsigned long i = 0; i < count; ++i) {
                const auto v = static_cast<std::uint32_t>(reinterpret_cast<unsigned long*>(data)[i]);
                out.append(reinterpret_cast<const char*>(&v), 4);
            }
        } else {
            out.append(reinterpret_cast<const char*>(data), count * unit);
        }
        XFree(data);
        offset += static_cast<long>(count * (format == 32 ? 4 : unit) / 4);
        if (out.size() >= maxBytes) {
            out.resize(maxBytes);
            return out;
        }
        if (after == 0 || count == 0) return out;
    }
}

std::optional<std::vector<unsigned long>> readCardinals(Display* d, Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(d);
    if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) != Success ||
        actual != type || format != 32) {
        if (data) XFree(data);
        return std::nullopt;
    }
    std::vector<unsigned long> out(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    XFree(data);
    return out;
}

std::string atomName(Display* d, Atom atom) {
    if (atom == None) return {};
    ErrorTrap trap(d);
    char* name = XGetAtomName(d, atom);
    if (name == nullptr) return {};
    std::string out = name;
    XFree(name);
    return out;
}

XEventThread::XEventThread(const std::string& displayName, std::function<void()> onLost) : onLost_(std::move(onLost)) {
    display_ = openDisplay(displayName);
    if (display_ == nullptr) throw std::runtime_error("cannot open display " + displayName);
    if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        closeDisplay(display_);
        throw std::runtime_error("pipe failed");
    }
    thread_ = std::thread([this] { runLoop(); });
}

XEventThread::~XEventThread() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    const char b = 's';
    [[maybe_unused]] auto n = write(wakeFds_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
    closeDisplay(display_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
}

void XEventThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    const char b = 'j';
    [[maybe_unused]] auto n = write(wakeFds_[1], &b, 1);
}

std::uint64_t XEventThread::addHandler(Handler handler) {
    const auto id = nextHandler_++;
    handlers_.emplace_back(id, std::move(handler));
    return id;
}

void XEventThread::removeHandler(std::uint64_t id) {
    std::erase_if(handlers_, [id](const auto& h) { return h.first == id; });
}

std::uint64_t XEventThread::addTimer(std::chrono::milliseconds period, std::function<void()> tick) {
    const auto id = nextHandler_++;
    timers_.push_back({id, period, std::chrono::steady_clock::now() + period, std::move(tick)});
    return id;
}

void XEventThread::removeTimer(std::uint64_t id) {
    std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

int XEventThread::runTimers() {
    using namespace std::chrono;
    auto now = steady_clock::now();
    std::vector<std::uint64_t> due;
    for (const auto& t : timers_)
        if (t.due <= now) due.push_back(t.id);
    for (const auto id : due) {
        // A tick may add or remove timers: look each up afresh.
        auto it = std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
        if (it == timers_.end()) continue;
        it->due = now + it->period;
        auto tick = it->tick;
        tick();
    }
    now = steady_clock::now();
    auto wait = milliseconds(1000);
    for (const auto& t : timers_) wait = std::min(wait, duration_cast<milliseconds>(t.due - now) + milliseconds(1));
    return static_cast<int>(std::max(wait, milliseconds(0)).count());
}

void XEventThread::runLoop() {
    const int xfd = ConnectionNumber(display_);
    bool lost = false;
    for (;;) {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
        int timeout = runTimers();
        int handled = 0;
        if (!lost) {
            // A connection that broke is never handed to Xlib again: its events are no longer read.
            // The socket is looked at only when no event is queued.
            const auto more = [&] {
                if (markedLost(display_)) return false;
                return XQLength(display_) > 0 || (!connectionLost(display_) && XPending(display_) > 0);
            };
            for (; handled < EVENT_BATCH && more(); ++handled) {
                XEvent event;
                XNextEvent(display_, &event);
                const bool generic = event.type == GenericEvent && XGetEventData(display_, &event.xcookie);
                const auto handlers = handlers_;  // a handler may add or remove handlers
                for (const auto& [id, handler] : handlers) handler(event);
                if (generic && !markedLost(display_)) XFreeEventData(display_, &event.xcookie);
            }
            if (!connectionLost(display_)) XFlush(display_);
            if (markedLost(display_)) {
                // The server ended: no event comes any more.
                lost = true;
                if (onLost_) onLost_();
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            if (!jobs_.empty()) continue;
        }
        // A full batch may leave events queued: they come before any wait.
        if (handled == EVENT_BATCH) timeout = 0;
        pollfd fds[2] = {{wakeFds_[0], POLLIN, 0}, {xfd, POLLIN, 0}};
        if (poll(fds, lost ? 1 : 2, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            char buf[64];
            while (read(wakeFds_[0], buf, sizeof buf) > 0) {
            }
        }
    }
}

XRequests::XRequests(const std::string& displayName) {
    display_ = openDisplay(displayName);
    if (display_ == nullptr) throw std::runtime_error("cannot open display " + displayName);
}

XRequests::~XRequests() { closeDisplay(display_); }

}  // namespace talkweft::platform::linuxdesktop

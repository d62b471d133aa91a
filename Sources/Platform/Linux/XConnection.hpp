// Connections to the X server.
//
// XEventThread: one connection served by a thread of its own. Everything that needs X events (raw
// keys, root-window property changes, the selections) lives there: jobs run on that thread (call()
// waits for the result), each event goes to every registered handler on that thread, and timers
// tick there. Events are handled in bounded batches with the queued jobs between them, so a flood
// of events does not hold up the jobs. Only that thread touches its connection, so no Xlib locking
// is involved.
//
// XRequests: a second connection for plain requests from any thread (property reads, key synthesis,
// images), one caller at a time.
//
// X errors never end the process: a process-wide handler records them, and ErrorTrap tells the
// calling thread whether its requests failed. Neither does the end of the X server (an I/O error
// on one of our connections): the connection is marked lost and never handed to Xlib again: the
// event thread tells its owner and runs its jobs on (whose requests must check lost()), XRequests
// runs no job any more, and the connection is left open rather than closed. A call that meets the
// I/O error returns, and so does a call another thread is making on the same display: libX11's
// _XIOError (1.7.0 to 1.8.4) takes the display's user lock and releases its own lock before the
// handlers, and goes back to the failed call when the exit handler returns; ours hands the display
// back as that call expects it (see keepRunning).
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace talkweft::platform::linuxdesktop {

// Installs the non-fatal error handlers and Xlib's thread support. Idempotent; call first.
void initXlib();

// Opens a connection of ours to `displayName` (initXlib included): an I/O error on it ends nothing
// (the handler that another library installed for its own connections still serves those). nullptr
// when no server answers. Close it with closeDisplay, which leaves a lost connection as it is. Any
// thread.
Display* openDisplay(const std::string& displayName);
void closeDisplay(Display* display);
// True once `display`, a connection from openDisplay, is lost: an I/O error broke it, or its socket
// shows the server's end (looked at here, without Xlib, before Xlib meets it). It must then not be
// handed to Xlib again. Any thread.
bool connectionLost(Display* display);

// Counts the X errors of the calling thread from its construction until failed() (which syncs).
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    bool failed();  // XSync, then true when a request of this thread failed meanwhile

private:
    Display* display_;
    int before_;
};

// Property helpers (absent on any error or when the property is missing).
std::optional<std::vector<unsigned long>> readCardinals(Display* d, Window w, Atom property, Atom type);
// readBytes reads at most `maxBytes` bytes of the value (asking the server for no more; 32-bit items
// as 4 bytes each): a longer value is cut there. Another client sets the value, at any length.
std::optional<std::string> readBytes(Display* d, Window w, Atom property, Atom* typeOut, std::size_t maxBytes);
std::string atomName(Display* d, Atom atom);

// Every key's raw press and release (XInput2 2.0) on this connection, on the root window: the
// extension's major opcode, which the events' cookies carry, or -1 when the server has none or
// refuses. One mask per connection: whoever on it selects raw keys selects this one.
int selectRawKeys(Display* d);

class XEventThread {
public:
    // Opens `displayName`; throws std::runtime_error when the server does not answer. `onLost` is
    // called once, on the event thread, when the connection breaks (the X server ended); jobs and
    // timers still run after it (they check lost() before any request), events no longer come.
    explicit XEventThread(const std::string& displayName, std::function<void()> onLost = {});
    ~XEventThread();
    XEventThread(const XEventThread&) = delete;
    XEventThread& operator=(const XEventThread&) = delete;

    // Only on the event thread.
    Display* display() const { return display_; }
    bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // True once the connection broke. Any thread.
    bool lost() const { return connectionLost(display_); }

    // Runs `job` on the event thread; any thread.
    void post(std::function<void()> job);
    // Runs `job` on the event thread and returns its result (runs it at once on the event thread).
    template <class F>
    auto call(F job) -> decltype(job()) {
        if (onThread()) return job();
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }
    // call() that gives up once `stop` is requested, or the connection is lost, before the job has
    // run: then nothing (the job may still run later, so it must own everything it touches, and
    // hold no reference to the caller's frame). A server that answers nothing keeps the event
    // thread in a request; this is the wait a quit can cut. Not on the event thread.
    template <class F>
    auto callUnless(std::stop_token stop, F job) -> std::optional<decltype(job())> {
        using Result = decltype(job());
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        auto result = task->get_future();
        post([task] { (*task)(); });
        while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (stop.stop_requested() || lost()) return std::nullopt;
        return result.get();
    }

    // Adds a handler for every event (with generic-event data fetched). Event thread.
    using Handler = std::function<void(XEvent&)>;
    std::uint64_t addHandler(Handler handler);
    void removeHandler(std::uint64_t id);

    // Calls `tick` every `period` or a little later, whether events come or not. Event thread.
    std::uint64_t addTimer(std::chrono::milliseconds period, std::function<void()> tick);
    void removeTimer(std::uint64_t id);

private:
    struct Timer {
        std::uint64_t id;
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
        std::function<void()> tick;
    };
    void runLoop();
    int runTimers();  // runs the timers due; the milliseconds until the next is due (at most 1000)

    Display* display_ = nullptr;
    std::function<void()> onLost_;
    int wakeFds_[2] = {-1, -1};
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stop_ = false;                        // guarded by mutex_
    std::vector<std::pair<std::uint64_t, Handler>> handlers_;  // event thread
    std::vector<Timer> timers_;                                // event thread
    std::uint64_t nextHandler_ = 1;
    std::thread thread_;
};

class XRequests {
public:
    explicit XRequests(const std::string& displayName);  // throws std::runtime_error
    ~XRequests();
    XRequests(const XRequests&) = delete;
    XRequests& operator=(const XRequests&) = delete;

    // Runs `job` with the connection, one caller at a time; any thread. Once the connection is
    // lost the job is not run, and the result is a value-initialised one (false, nothing).
    template <class F>
    auto with(F job) -> decltype(job(static_cast<Display*>(nullptr))) {
        using Result = decltype(job(static_cast<Display*>(nullptr)));
        std::lock_guard lock(mutex_);
        if (connectionLost(display_)) {
            if constexpr (std::is_void_v<Result>) return;
            else return Result{};
        }
        return job(display_);
    }

private:
    std::mutex mutex_;
    Display* display_ = nullptr;
};

}  // namespace talkweft::platform::linuxdesktop

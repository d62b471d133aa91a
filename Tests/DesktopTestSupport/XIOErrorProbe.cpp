// The X server ending under two threads that are inside Xlib calls on one connection of ours, in a
// process of its own (a thread that hangs cannot be ended inside a test program).
//   XIOErrorProbe XSERVER_PID      (with DISPLAY set)
// Opens the display with openDisplay, stops the X server (SIGSTOP), has two threads call XSync on
// the display (neither can get its answer), waits until both sleep inside their calls, then kills
// the server (SIGKILL). Each thread must come back from its call, see the connection lost and come
// back at once from one more call. Prints a line per step; exits 0 when all of that happened, 1
// when something else went wrong, 3 when a thread was still inside a call after 10 s.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <sys/syscall.h>
#include <thread>

#include "Platform/Linux/XConnection.hpp"

namespace lx = talkweft::platform::linuxdesktop;

namespace {

// The state letter of one of our threads ('S' while it sleeps in a call), '?' when unreadable.
char threadState(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

struct Caller {
    std::atomic<long> tid{0};  // set just before the first call
    std::promise<std::string> done;
};

}  // namespace

int main(int argc, char** argv) {
    const char* name = std::getenv("DISPLAY");
    if (argc != 2 || name == nullptr) {
        std::fprintf(stderr, "usage: XIOErrorProbe XSERVER_PID (with DISPLAY set)\n");
        return 1;
    }
    const pid_t server = static_cast<pid_t>(std::atol(argv[1]));
    Display* display = lx::openDisplay(name);
    if (display == nullptr) {
        std::printf("no display\n");
        return 1;
    }
    XSync(display, False);
    if (::kill(server, SIGSTOP) != 0) {
        std::printf("cannot stop the X server\n");
        return 1;
    }
    std::printf("server stopped\n");
    std::fflush(stdout);

    Caller callers[2];
    std::thread threads[2];
    std::future<std::string> results[2];
    for (int i = 0; i < 2; ++i) {
        results[i] = callers[i].done.get_future();
        threads[i] = std::thread([display, &caller = callers[i]] {
            caller.tid = static_cast<long>(::syscall(SYS_gettid));
            XSync(display, False);  // returns once the I/O error has been met
            const bool lost = lx::connectionLost(display);
            XSync(display, False);  // a call on a lost display comes back at once
            caller.done.set_value(lost ? "lost" : "not lost");
        });
    }
    // Both threads asleep inside their calls: the server cannot answer them.
    const auto inCall = [&](const Caller& c) { return c.tid.load() != 0 && threadState(c.tid.load()) == 'S'; };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(inCall(callers[0]) && inCall(callers[1])) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!(inCall(callers[0]) && inCall(callers[1]))) {
        std::printf("the threads did not block in their calls\n");
        std::fflush(stdout);
        ::_exit(1);
    }
    std::printf("both threads inside XSync\n");
    std::fflush(stdout);
    ::kill(server, SIGKILL);

    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        if (results[i].wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::printf("thread %d is still inside an Xlib call 10 s after the X server ended\n", i + 1);
            std::fflush(stdout);
            ::_exit(3);  // the stuck thread cannot be joined
        }
        const std::string result = results[i].get();
        std::printf("thread %d came back: %s\n", i + 1, result.c_str());
        ok = ok && result == "lost";
    }
    for (auto& t : threads) t.join();
    lx::closeDisplay(display);  // a lost display is left as it is
    std::printf("%s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}

#include "DaroriCore/External/Hub/Broadcaster.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>

using darori::Broadcaster;

namespace {

// Runs `body` in a child process and gives its exit code, or nothing when it has not ended within
// `bound` (the child is then killed and reaped). A call that hangs thus fails the test instead of
// hanging the suite, and leaves no thread behind.
std::optional<int> exitCodeWithin(const std::function<int()>& body, std::chrono::milliseconds bound) {
    int ends[2];
    if (pipe(ends) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        _exit(body());  // the write end closes with the child: the parent sees end of file
    }
    close(ends[1]);
    pollfd watch{ends[0], POLLIN, 0};
    const int ready = pid > 0 ? poll(&watch, 1, static_cast<int>(bound.count())) : -1;
    close(ends[0]);
    if (pid < 0) return std::nullopt;
    if (ready <= 0) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (ready <= 0 || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(BroadcasterTests, NextIsAbsentOnceStopIsRequested) {
    auto broadcaster = Broadcaster<int>::make([] { return std::optional<int>(7); });

    // Requested before the call: absent at once, although the replayed initial state is queued.
    const auto code = exitCodeWithin(
        [&] {
            auto subscription = broadcaster->subscribe();
            std::stop_source stop;
            stop.request_stop();
            return subscription->next(stop.get_token()) ? 1 : 0;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value()) << "next() with a stop already requested did not return within 30 s";
    EXPECT_EQ(*code, 0) << "next() with a stop already requested returned a state";

    // Requested while the call waits on an empty queue: the waiter wakes and gets nothing.
    auto subscription = broadcaster->subscribe();
    ASSERT_EQ(subscription->next(), 7);
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return subscription->next(stop.get_token()); });
    stop.request_stop();
    if (waiting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        broadcaster->broadcast(8);  // releases the waiter so that it can be joined
        ADD_FAILURE() << "next() did not wake within 30 s when its stop was requested";
    }
    EXPECT_EQ(waiting.get(), std::nullopt);
}

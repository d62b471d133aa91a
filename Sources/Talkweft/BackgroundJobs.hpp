// Work the main thread hands to other threads: each job runs on a thread of its own with a stop
// token as its current cancellation token, and its completion is posted back to the main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "Platform/MainLoop.hpp"

namespace talkweft {

class BackgroundJobs {
public:
    explicit BackgroundJobs(platform::MainLoop& loop);
    // Asks every job to stop and waits for their threads; completions not yet run never run.
    ~BackgroundJobs();
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    // Runs `body` on a new thread; cancelling `token` (or destroying this object) cancels the job's
    // current task (checkCancellation() throws inside it). `done` then runs on the main loop. Main
    // thread.
    void run(std::stop_token token, std::function<void()> body, std::function<void()> done);

    // Main thread: waits until every job started so far has ended and its completion has run.
    void waitAll();

    // Main thread, without running the main loop (at the program's end, when it can no longer
    // run): waits until every job started so far has ended, until `deadline` or until `stop` is
    // requested. Their completions are not run. True when every job has ended.
    bool waitEnded(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

    // Any thread, for an end that cannot wait for the main thread: waits until every job started
    // so far has ended, or until `deadline`, without joining any. True when every job has ended.
    bool waitRunningEnded(std::chrono::steady_clock::time_point deadline);

private:
    struct Job {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    // The threads still running, counted down as each ends.
    struct Running {
        std::mutex mutex;
        std::condition_variable_any ended;
        int count = 0;  // guarded by mutex
    };
    void reap();

    platform::MainLoop& loop_;
    std::shared_ptr<std::atomic<bool>> alive_;
    std::vector<Job> jobs_;  // main thread only
    std::shared_ptr<std::atomic<int>> pending_;  // completions not yet run
    std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace talkweft

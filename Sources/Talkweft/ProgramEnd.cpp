#include "Talkweft/ProgramEnd.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>

#include "Talkweft/Clipboard.hpp"
#include "Talkweft/Controller.hpp"
#include "Talkweft/Log.hpp"
#include "TalkweftCore/ChildProcess.hpp"

namespace talkweft {

namespace {

using Clock = std::chrono::steady_clock;

// How long the watch's end writes the history entries still owed before it cuts their git.
constexpr std::chrono::milliseconds HELD_WRITES{500};

struct StepBound {
    const char* name;                  // for the watch's log line
    std::chrono::milliseconds grace;   // what the step still gets from its start after a second quit
};

// By ProgramEnd::Step.
constexpr StepBound STEPS[] = {
    {"the launch", std::chrono::milliseconds(0)},
    {"the return of the main loop", std::chrono::milliseconds(0)},
    {"the stop of the work", std::chrono::milliseconds(0)},
    {"the field reads of the history entries", std::chrono::milliseconds(0)},
    {"the restore of the user's clipboard", std::chrono::milliseconds(0)},
    {"the handover to the clipboard manager", HANDOVER_GRACE},
    {"the history writes", HISTORY_GRACE},
    {"the teardown", std::chrono::milliseconds(0)},
};

// The program's process and its main thread, from main()'s first line on (0 and no thread before).
std::atomic<pid_t> g_program{0};
std::atomic<std::thread::id> g_mainThread{};

// The application's end, for exit(): set for the object's whole life, from before the launch to
// after the teardown.
std::mutex g_instanceMutex;
ProgramEnd* g_instance = nullptr;  // guarded by g_instanceMutex

}  // namespace

// Cuts each step once a second quit allows it, and ends the program when a step is held past its cut.
class ProgramEnd::Watch {
public:
    explicit Watch(std::function<void(const char* step, std::chrono::milliseconds after)> held)
        : held_(std::move(held)), thread_([this] { watch(); }) {}
    ~Watch() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // `step` begins now; its cut is requested once a second quit allows it. `afterCut`: how long
    // the step may still take, by its own bound, once cut; it holds the end only past that. Any thread.
    std::stop_token begin(Step step, std::chrono::milliseconds afterCut = std::chrono::milliseconds(0)) {
        std::lock_guard lock(mutex_);
        step_ = step;
        afterCut_ = afterCut;
        started_ = Clock::now();
        cut_ = std::stop_source();
        changed_.notify_all();
        return cut_.get_token();
    }

    // Any thread; the first call counts.
    void secondQuit() {
        std::lock_guard lock(mutex_);
        if (!secondQuit_) secondQuit_ = Clock::now();
        changed_.notify_all();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (done_) return;
            if (!secondQuit_ || !step_) {
                changed_.wait(lock);
                continue;
            }
            const StepBound& bound = STEPS[static_cast<int>(*step_)];
            const Clock::time_point cutAt = std::max(started_ + bound.grace, *secondQuit_);
            const Clock::time_point heldAt = cutAt + afterCut_ + HELD_AFTER;
            const Clock::time_point now = Clock::now();
            if (now >= heldAt) {
                const auto after = afterCut_ + HELD_AFTER;
                lock.unlock();
                held_(bound.name, after);  // never returns
            }
            if (now >= cutAt && !cut_.stop_requested()) {
                // Outside the lock: the cut's callbacks are the step's own.
                std::stop_source cut = cut_;
                lock.unlock();
                cut.request_stop();
                lock.lock();
                continue;
            }
            changed_.wait_until(lock, now >= cutAt ? heldAt : cutAt);
        }
    }

    std::function<void(const char*, std::chrono::milliseconds)> held_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Step> step_;                    // guarded by mutex_
    Clock::time_point started_{};                 // guarded by mutex_
    std::chrono::milliseconds afterCut_{0};       // guarded by mutex_
    std::stop_source cut_;                        // guarded by mutex_
    std::optional<Clock::time_point> secondQuit_; // guarded by mutex_
    bool done_ = false;                           // guarded by mutex_
    std::thread thread_;
};

ProgramEnd::ProgramEnd()
    : watch_(std::make_unique<Watch>([this](const char* step, std::chrono::milliseconds after) { endHeld(step, after); })) {
    watch_->begin(Step::launch);
    std::lock_guard lock(g_instanceMutex);
    g_instance = this;
}

ProgramEnd::~ProgramEnd() {
    {
        std::lock_guard lock(g_instanceMutex);
        g_instance = nullptr;
    }
    watch_.reset();
}

ProgramEnd::Attached::Attached(ProgramEnd& end, platform::MainLoop& loop, Controller& controller,
                               platform::URLCommandSource* urls, platform::Pasteboard* pasteboard)
    : end_(end) {
    std::lock_guard lock(end.mutex_);
    end.loop_ = &loop;
    end.controller_ = &controller;
    end.urls_ = urls;
    end.pasteboard_ = pasteboard;
    // A quit during the launch: the main loop returns as soon as it runs.
    if (end.begun_) end.beginLocked(true);
}

ProgramEnd::Attached::~Attached() {
    std::lock_guard lock(end_.mutex_);
    end_.detached_ = true;
    end_.loop_ = nullptr;
    end_.controller_ = nullptr;
    end_.urls_ = nullptr;
    end_.pasteboard_ = nullptr;
}

bool ProgramEnd::begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
}

int ProgramEnd::exitStatus() const {
    std::lock_guard lock(mutex_);
    return exitStatus_.value_or(0);
}

void ProgramEnd::noteExitReason(std::string why) {
    std::lock_guard lock(mutex_);
    exitReason_ = std::move(why);
}

void ProgramEnd::quit() {
    std::lock_guard lock(mutex_);
    if (!begun_) return beginLocked(true);
    watch_->secondQuit();
}

void ProgramEnd::displayLost() {
    Log::write("quit: the X server ended");
    displayLost_ = true;
    std::lock_guard lock(mutex_);
    if (!begun_) beginLocked(true);
}

void ProgramEnd::beginLocked(bool quitLoop) {
    begun_ = true;
    if (!loop_) return;  // the launch is not done: Attached takes it
    // First what must not wait for the main loop: nothing new starts, the work stops (an agent's
    // process tree ends), and a URL command is told why nothing happens.
    controller_->beginEnd();
    if (urls_) urls_->refuseFromNowOn(QUITTING);
    watch_->begin(Step::loopReturn);
    // Never once the loop has returned: a quit left pending would end the nested waits of the end.
    if (quitLoop) loop_->quit();
}

void ProgramEnd::run() {
    {
        // The main loop returned without a quit of ours (a test's, a library's): the end begins here.
        std::lock_guard lock(mutex_);
        if (!begun_) beginLocked(false);
    }
    runSteps();
    watch_->begin(Step::teardown);
}

void ProgramEnd::runSteps() {
    // Read on the main thread, which alone changes them.
    Controller* controller = controller_;
    platform::MainLoop* loop = loop_;
    platform::Pasteboard* pasteboard = pasteboard_;
    if (!controller || !loop) return;

    // 1. The work.
    watch_->begin(Step::work);
    controller->stopAll(loopRuns());

    // 2. The history entries owed: the field reads (with the main loop), then the writes handed over.
    const Clock::time_point historyDeadline = Clock::now() + END_BOUND;
    const std::stop_token reads = watch_->begin(Step::fieldReads);
    if (loopRuns())
        controller->awaitFieldReads([&] { return reads.stop_requested() || !loopRuns(); }, loop->now() + END_BOUND);
    controller->writeOwedRecords();

    // 3. The user's clipboard.
    Clipboard::quit(watch_->begin(Step::clipboard), loopRuns());

    // 4. The handover to the clipboard manager. The history's commits go on meanwhile on their own
    // threads: their entries are on disk already, and an X server that ends while they run would
    // take the user's clipboard with it.
    const std::stop_token handover = watch_->begin(Step::handover, pasteboard ? pasteboard->handoverAfterStop() : std::chrono::milliseconds(0));
    if (pasteboard) {
        // The line of a handover taken is the sign that the user's clipboard is the manager's now.
        const auto handed = pasteboard->handOverToManager(handover);
        if (!handed.note.empty()) Log::write(handed.note);
        else if (handed.taken) Log::write("clipboard: the clipboard manager took the clipboard");
    }

    // 5. The history writes.
    controller->finishHistoryWrites(watch_->begin(Step::historyWrites), historyDeadline);
}

void ProgramEnd::programStarts() {
    g_mainThread = std::this_thread::get_id();
    g_program = ::getpid();
}

void ProgramEnd::exitCalled(int status) {
    const pid_t program = g_program.load();
    if (program == 0) return;  // before main(): the C library's exit
    // A child that a library forked without exec has only the thread that forked: the parent's
    // exit handlers may wait for threads it does not have, and a lock that another thread held at
    // the fork stays held in it. It ends at once with its status, before it takes any lock.
    if (::getpid() != program) ::_exit(status);
    const bool onMainThread = std::this_thread::get_id() == g_mainThread.load();
    std::unique_lock lock(g_instanceMutex);
    ProgramEnd* end = g_instance;
    if (!end) {
        lock.unlock();
        // No end of the application to take it: before its end's object is made, after it is gone,
        // or another mode of main(). The main thread's exit is the C library's. On another thread
        // the exit handlers would tear down what the main thread is using: the process ends at
        // once with what it printed.
        if (onMainThread) return;
        std::fflush(nullptr);
        ::_exit(status);
    }
    if (onMainThread) {
        // The object lives on this thread's stack, below this call.
        lock.unlock();
        end->endByExitOnMainThread(status);
    }
    end->exitOffMainThread(status);
    lock.unlock();
    // exit() does not return: this thread waits for the process to end.
    for (;;) ::pause();
}

void ProgramEnd::endByExitOnMainThread(int status) {
    noLoop_ = true;
    bool running;
    {
        std::lock_guard lock(mutex_);
        Log::write("quit: ended by exit() while running" + exitReason_);
        running = !detached_;
        if (running && !begun_) beginLocked(false);
    }
    // The steps again from the first, without the main loop: also from inside one of them (the
    // toolkit's exit() in a nested loop of the end), whose waits then end here.
    if (running) runSteps();
    Log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void ProgramEnd::exitOffMainThread(int status) {
    std::lock_guard lock(mutex_);
    if (!exitStatus_) {
        exitStatus_ = status;
        Log::write("quit: ended by exit() while running, on a thread other than the main one" + exitReason_);
    }
    if (!begun_) beginLocked(true);
    watch_->secondQuit();
}

void ProgramEnd::endHeld(const char* step, std::chrono::milliseconds after) {
    Log::write(std::string("quit: the end is held by ") + step + ": it did not finish within " + std::to_string(after.count()) +
               " ms of its cut by the second quit; the program ends at once");
    int status = 1;
    {
        std::lock_guard lock(mutex_);
        if (exitStatus_) status = *exitStatus_;
        // The main thread is held: the entries it owes are written from here.
        if (controller_) controller_->writeOwedRecordsAtOnce(HELD_WRITES);
    }
    endAllChildren();
    endDescendantRunsForExit();
    Log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace talkweft

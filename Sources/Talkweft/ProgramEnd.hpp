// The program's end, from the first quit to the teardown, in the order it runs.
//
// What ends the program, and how the end begins:
//   - A quit: SIGINT or SIGTERM (main.cpp's signal thread) or "Quit Talkweft" (the menu, on the main
//     thread) call quit(). The first quit begins the end at once on the thread that hears it, since
//     the main loop may be held (a frozen X server blocks the toolkit's drawing): nothing new starts
//     from then on (a recording, a dictation, an agent, a model's preparation or download), a URL
//     command is answered "refused: talkweft is quitting", the work under way stops (an agent's
//     process tree ends) though text already posted to a field keeps its history entry, and the
//     main loop is told to return.
//   - The X server's end (a logout): displayLost() begins the end as a quit does. From then on the
//     end never runs the main loop (the toolkit would end the process from inside it) and draws
//     nothing; every wait on the X server ends with it. It is not a second quit.
//   - exit() called by a library while the end's object lives, from before the launch to after the
//     teardown (the toolkit's when its own X connection breaks; any library's, on any thread):
//     main.cpp's exit() hands it to exitCalled() before any exit handler runs, since the handlers
//     registered after the program's would tear down what its threads still use. On the main
//     thread the end's steps run at once without the main loop (none during the launch: nothing is
//     attached yet), then the process ends (_exit) with the status asked for. On another thread it
//     is a first and a second quit at once: the main thread ends the program as for a double quit
//     (a launch under way finishes first, as for any quit during it), and the program's exit
//     status is the one asked for; the calling thread waits meanwhile and never returns.
//   - exit() on another thread outside the end's object's life (main()'s first steps before it, its
//     last after it, main()'s other modes such as --import-model): the main thread is at work and
//     no end takes the exit, so the process ends at once (_exit) with the status asked for, its
//     output flushed and no exit handler run. On the main thread there it is the C library's exit.
//   - exit() in a child that a library forked without exec (from main()'s first line on) is not
//     the program's end: the child ends at once with the status asked for, running none of the
//     parent's exit handlers and taking none of its locks (a child of a threaded process has only
//     the thread that forked; a handler that waits for another thread, or a lock that one held at
//     the fork, would hold it forever).
//
// Once the main loop has returned, run() takes the steps, the user's data first and durably, then
// what is slow. Each says what it settles, what it waits for, its bound, and what a second quit
// does to it:
//   1. The work: a recording dropped, the work and the speech model's preparation stopped. Waits
//      for nothing.
//   2. The history entries owed (a paste's keystroke was posted): their field reads, each 0.25 s
//      after its paste (with the main loop only, END_BOUND at most), then their writes handed to the
//      history store, which puts each entry on disk before anything slow. A second quit (or the X
//      server's end) gives up the reads: the entries are written without them.
//   3. The user's clipboard: the field's read of the last paste's text, then the user's items back
//      (Clipboard::quit, within the restore's own bound, about 3.6 s after the paste). A second
//      quit puts the items back at once.
//   4. The handover: what this process owns of the clipboard goes to the desktop's clipboard manager
//      (Pasteboard::handOverToManager, within its own bound). The history's commits go on meanwhile
//      on their own threads: the entries are on disk already, and an X server that ends while they
//      run would take the user's clipboard with it. A second quit leaves the handover
//      HANDOVER_GRACE from this step's start, so that a manager can begin to read; one that reads
//      is then let finish within the pasteboard's short bound.
//   5. The history writes finish (their commits), END_BOUND from step 2 at most; those still under
//      way then are cut (their git ended; the context's next write or the next start commits what
//      they put on disk). A second quit leaves them HISTORY_GRACE from this step's start.
//   6. The teardown: the caller's scope ends (the delegate with the controller, the desktop).
//
// The watch: once a second quit has come, each step is cut at the latest of the second quit and
// its grace from its start, and a step still running HELD_AFTER past its cut (and past what its own
// bound lets it take once cut: a manager reading in the handover) holds the end: something
// that answers nothing holds the main thread (a frozen X server: the toolkit's drawing waits on it).
// The watch then logs which step held the end, writes the history entries still owed at once, ends
// the children and then the process (_exit, status 1, or the one an exit() asked for). Without a
// second quit every step keeps its own bound.
//
// The launch, from the end's object to the Attached, is watched as such a step ("the launch", no
// grace): a quit during it lets the launch finish, and the end then begins; a second quit gives it
// HELD_AFTER more, past which the watch ends the program the same way (the tray's first request
// on a frozen X server holds the launch). main.cpp's signal thread starts right after the end's
// object, so that quits during the launch are heard.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "Platform/MainLoop.hpp"
#include "Platform/Pasteboard.hpp"
#include "Platform/URLCommand.hpp"

namespace talkweft {

class Controller;

// How long the history entries owed may take to be read and written: from step 2's start to the end
// of step 5.
inline constexpr std::chrono::seconds END_BOUND{4};
// After a second quit: what the history writes still get from their step's start, and the
// handover to the clipboard manager.
inline constexpr std::chrono::milliseconds HISTORY_GRACE{500};
inline constexpr std::chrono::milliseconds HANDOVER_GRACE{250};
// After its cut, how long a step may still run before the end counts as held.
inline constexpr std::chrono::milliseconds HELD_AFTER{1000};
// What a URL command is answered once the end has begun.
inline constexpr const char* QUITTING = "talkweft is quitting";

class ProgramEnd {
public:
    // Main thread (the one that will run the main loop). Starts the watch, which lives until the
    // object goes and watches the launch from now on: make it before the desktop, so that the watch
    // covers the desktop's making and its teardown too.
    // From here to the object's end an exit() is the end's (exitCalled).
    ProgramEnd();
    ~ProgramEnd();
    ProgramEnd(const ProgramEnd&) = delete;
    ProgramEnd& operator=(const ProgramEnd&) = delete;

    // What the end works on while the application runs, from its launch to the teardown: attached
    // by the constructor, detached by the destructor. A quit that came before is taken now.
    // Main thread; all of it outlives the Attached.
    class Attached {
    public:
        Attached(ProgramEnd& end, platform::MainLoop& loop, Controller& controller, platform::URLCommandSource* urls,
                 platform::Pasteboard* pasteboard);
        ~Attached();
        Attached(const Attached&) = delete;
        Attached& operator=(const Attached&) = delete;

    private:
        ProgramEnd& end_;
    };

    // A quit (a signal, Quit in the menu): the first begins the end, a further one is the second
    // quit. Any thread.
    void quit();

    // The X server has ended: begins the end as a quit does, if it has not begun; from then on the
    // end does not run the main loop. Any thread.
    void displayLost();

    // Main thread, once the main loop has returned: steps 1 to 5 in order, then the teardown (step
    // 6) begins: the caller's scope ends next.
    void run();

    // main()'s first line: this process is the program and this thread its main thread. Before it
    // exitCalled() leaves every exit to the C library.
    static void programStarts();

    // What main.cpp's exit() calls first. Returns (exit goes on as the C library's) before
    // programStarts, and on the main thread while no end's object lives. Otherwise never returns
    // (see the top of this file): in a child forked without exec, and on another thread while no
    // end's object lives, the process ends at once (_exit) with `status`; while one lives, the end
    // takes it. Any thread.
    static void exitCalled(int status);

    // Says why an exit() may come next, for its log line (" (the toolkit's X connection broke)").
    // Any thread.
    void noteExitReason(std::string why);

    // The status an exit() on another thread asked for, else 0: what the program exits with. Any
    // thread.
    int exitStatus() const;

    // True once the end has begun. Any thread.
    bool begun() const;

private:
    enum class Step { launch, loopReturn, work, fieldReads, clipboard, handover, historyWrites, teardown };
    class Watch;

    // mutex_ held: the end's first act (see quit). `quitLoop`: the main loop is told to return.
    void beginLocked(bool quitLoop);
    // Steps 1 to 5, each without the main loop once it must not run (the X server's end, an exit()).
    void runSteps();
    bool loopRuns() const { return !displayLost_.load() && !noLoop_.load(); }
    [[noreturn]] void endByExitOnMainThread(int status);
    void exitOffMainThread(int status);
    [[noreturn]] void endHeld(const char* step, std::chrono::milliseconds after);

    std::unique_ptr<Watch> watch_;
    std::atomic<bool> displayLost_{false};
    std::atomic<bool> noLoop_{false};  // an exit() on the main thread: its steps run without the loop
    mutable std::mutex mutex_;
    bool begun_ = false;                 // guarded by mutex_
    bool detached_ = false;              // guarded by mutex_: the teardown has begun
    std::optional<int> exitStatus_;      // guarded by mutex_
    std::string exitReason_;             // guarded by mutex_
    platform::MainLoop* loop_ = nullptr;            // guarded by mutex_ (read without it on the main thread)
    Controller* controller_ = nullptr;              // ditto
    platform::URLCommandSource* urls_ = nullptr;    // ditto
    platform::Pasteboard* pasteboard_ = nullptr;    // ditto
};

}  // namespace talkweft

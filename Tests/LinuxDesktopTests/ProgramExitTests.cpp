// What an exit() that a library calls does to the real talkweft program outside its running main
// loop: in a child that a library forked without exec, and during the launch.
// Each test starts a desktop session of its own (Tests/DesktopTestSupport) with the program in it,
// the exit probe preloaded.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "DesktopSession.hpp"
#include "ProcessStatus.hpp"
#include "ProgramInSession.hpp"

namespace desktoptest::programexit {
namespace {

using namespace std::chrono_literals;
using namespace programrun;

// A library forks a helper without exec (the exit probe's "fork-exit"), and the helper calls
// exit(7) when its work is done: it ends by itself with that status, running none of the parent's
// exit handlers (which wait for threads the child does not have), while the program runs on.
TEST(ProgramExit, AChildForkedWithoutExecEndsByItsExitWithItsStatus) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    const ExitProbe probe(run.session);
    ASSERT_TRUE(run.start(probe.launcher()));

    ASSERT_TRUE(probe.send("fork-exit")) << "the exit probe is not in the program\n" << run.output();
    // The probe notes the child's end, or that it still ran 20 s on.
    ASSERT_TRUE(DesktopSession::waitFor([&] { return probe.notes().find("child ") != std::string::npos; }, 60s)) << probe.notes();
    EXPECT_NE(probe.notes().find("child exited with status 7\n"), std::string::npos) << probe.notes();
    EXPECT_FALSE(run.session.waitForExit(run.program, 0ms).has_value()) << "the program ended with its child\n" << run.appLog();

    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    const auto status = run.session.waitForExit(run.program, 30s);
    ASSERT_TRUE(status.has_value()) << "the program still runs 30 s after SIGTERM\n" << run.appLog();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(*status) << "\n" << run.output();
    EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
}

// A library calls exit(7) at a moment of the program's launch (the exit probe, at the main
// thread's first call of one of the launch's calls): on a thread of its own while the main thread
// goes on launching, or on the main thread. The program ends with that status, without a crash or
// a hang, and no exit handler runs while another thread may still use what it tears down (one
// registered by then, as a library's cleanup, ran on the calling thread and tore down what the
// launch used; on the main thread none runs, as while the application runs).
TEST(ProgramExit, AnExitDuringTheLaunchEndsTheProgramWithItsStatus) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const struct {
        const char* call;
        bool onMainThread;
        const char* moment;
    } moments[] = {
        {"prctl", false, "before the end's object is made (the subreaper switch)"},
        {"XOpenDisplay", false, "the end's object made, the X display looked for"},
        {"pa_threaded_mainloop_new", false, "the X11 desktop up, the sound server's connection"},
        {"listen", false, "the application's launch steps, the socket of the URL commands"},
        {"pa_threaded_mainloop_new", true, "the X11 desktop up, the sound server's connection"},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(std::string("exit() on ") + (m.onMainThread ? "the main thread" : "another thread") + " at " + m.call + ": " +
                     m.moment);
        ProgramInSession run;
        const ExitProbe probe(run.session);
        // A launch slower than the second quit allows ends at once (_exit).
        const std::string at = std::string(m.call) + (m.onMainThread ? ":exit-on-main" : ":exit");
        ASSERT_TRUE(run.launch(unjoinedThreadsAllowed(probe.launcher(at))));
        const auto status = run.session.waitForExit(run.program, 30s);
        if (!status) run.session.stop(run.program);
        ASSERT_TRUE(status.has_value()) << "the program still ran 30 s after the exit()\n" << probe.notes() << run.output() << run.appLog();
        EXPECT_NE(probe.notes().find(std::string("at ") + m.call + "\nexiting\n"), std::string::npos) << probe.notes();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << describeStatus(*status) << "\n" << run.output() << run.appLog();
        EXPECT_EQ(probe.notes().find(m.onMainThread ? "late exit handler ran" : "late exit handler ran on another thread"), std::string::npos)
            << probe.notes();
        EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
    }
}

}  // namespace
}  // namespace desktoptest::programexit

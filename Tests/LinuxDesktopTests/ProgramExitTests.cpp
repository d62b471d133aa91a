// What an exit() that a library calls does to the real talkweft program outside its running main
// loop: in a child that a library forked without exec, and on another thread during the launch.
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

// A library calls exit(7) on a thread of its own at a moment of the program's launch (the exit
// probe, at the main thread's first call of one of the launch's calls), while the main thread goes
// on launching: the program ends with that status, without a crash or a hang, and no exit handler
// runs on the calling thread (one registered by then, as a library's cleanup, ran there and tore
// down what the launch still used).
TEST(ProgramExit, AnExitOnAnotherThreadDuringTheLaunchEndsTheProgramWithItsStatus) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const struct {
        const char* call;
        const char* moment;
    } moments[] = {
        {"prctl", "before the end's object is made (the subreaper switch)"},
        {"XOpenDisplay", "the end's object made, the X display looked for"},
        {"pa_threaded_mainloop_new", "the X11 desktop up, the sound server's connection"},
        {"listen", "the application's launch steps, the socket of the URL commands"},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(std::string("exit() at ") + m.call + ": " + m.moment);
        ProgramInSession run;
        const ExitProbe probe(run.session);
        // A launch slower than the second quit allows ends at once (_exit).
        ASSERT_TRUE(run.launch(unjoinedThreadsAllowed(probe.launcher(std::string(m.call) + ":exit"))));
        const auto status = run.session.waitForExit(run.program, 30s);
        if (!status) run.session.stop(run.program);
        ASSERT_TRUE(status.has_value()) << "the program still ran 30 s after the exit()\n" << probe.notes() << run.output() << run.appLog();
        EXPECT_NE(probe.notes().find(std::string("at ") + m.call + "\nexiting\n"), std::string::npos) << probe.notes();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << describeStatus(*status) << "\n" << run.output() << run.appLog();
        EXPECT_EQ(probe.notes().find("late exit handler ran on another thread"), std::string::npos) << probe.notes();
        EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
    }
}

}  // namespace
}  // namespace desktoptest::programexit

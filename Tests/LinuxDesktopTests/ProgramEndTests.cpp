// The end of the real talkweft program on a desktop: the X server ending under it, and a quit that
// hands the user's clipboard to the desktop's clipboard manager. Each test starts desktop sessions
// of its own (one of them loses its X server), the program in them, and a GTK field to paste into.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "DesktopSession.hpp"
#include "FieldApps.hpp"

namespace desktoptest::programend {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string PROGRAM = TALKWEFT_BINARY_DIR "/Sources/Talkweft/talkweft";

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
    return "status " + std::to_string(status);
}

// The program in a session, with a GTK entry in front that one dictation (a URL command with the
// text) has pasted into.
struct ProgramWithAPaste {
    DesktopSession& session;
    std::unique_ptr<FieldApp> field;
    pid_t program = -1;
    bool pasted = false;

    ProgramWithAPaste(DesktopSession& s, const std::string& text) : session(s) {
        field = std::make_unique<FieldApp>(session, "gtk_fields.py", std::vector<std::string>{"--title", "Paste here"}, "field");
        if (!field->waitReady() || !field->waitInFront()) {
            ADD_FAILURE() << "the field app did not come up";
            return;
        }
        program = session.spawn({PROGRAM}, "talkweft");
        if (!DesktopSession::waitFor([&] { return readAll(session.runFolder() / "logs/talkweft.log").find("listening for URL commands") != std::string::npos; }, 60s)) {
            ADD_FAILURE() << "the program did not start: " << readAll(session.runFolder() / "logs/talkweft.log");
            return;
        }
        const auto sent = session.run({PROGRAM, "talkweft://run?mode=dictate&text=" + text});
        EXPECT_EQ(sent.status, 0) << sent.out;
        pasted = DesktopSession::waitFor([&] { return field->lastText("entry") == text; }, 60s);
        EXPECT_TRUE(pasted) << field->lastText("entry").value_or("(no text)");
    }
    std::string appLog() const { return readAll(fs::path(session.environment().at("XDG_STATE_HOME")) / "talkweft/talkweft.log"); }
};

// The X server ends under the running program (a logout, a display manager's restart, the server
// killed): the program ends by itself within seconds, by its own exit rather than a signal, with
// its log written, round after round. (Qt ends the process when its own connection breaks, on the
// main thread while our threads run; our event thread may notice first.)
TEST(ProgramEnd, TheProgramEndsByItselfWhenTheXServerEnds) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const int signals[] = {SIGTERM, SIGKILL, SIGTERM, SIGKILL};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        SessionOptions options;
        options.environment = false;
        options.trayHost = true;
        DesktopSession session(options);
        ProgramWithAPaste run(session, "before-the-end");
        ASSERT_TRUE(run.pasted);

        ASSERT_EQ(kill(session.xServer(), signals[round]), 0);
        const auto status = session.waitForExit(run.program, 10s);
        ASSERT_TRUE(status.has_value()) << "the program still runs 10 s after the X server ended";
        EXPECT_TRUE(WIFEXITED(*status)) << describe(*status);
        // Its last words reached the log file.
        EXPECT_NE(run.appLog().find(" quit: "), std::string::npos) << run.appLog();
    }
}

}  // namespace
}  // namespace desktoptest::programend

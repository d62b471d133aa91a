// The real talkweft program in a desktop session of its own (Tests/DesktopTestSupport) with a GTK
// field in front, for the tests of its end; and an agent that runs long.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "ProcessStatus.hpp"

namespace desktoptest::programrun {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string PROGRAM = TALKWEFT_BINARY_DIR "/Sources/Talkweft/talkweft";

// True once the process is gone or has exited (a zombie not yet reaped by whoever inherited it).
inline bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // Read with read(2): a stream's read of a process that goes meanwhile throws (ESRCH).
    char buffer[512] = {};
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return true;
    std::istringstream stat(std::string(buffer, static_cast<std::size_t>(got)));
    std::string skip, state;
    std::getline(stat, skip, ')');
    stat >> state;
    return state.empty() || state == "Z";
}

// The program in its own session with a GTK entry in front.
struct ProgramInSession {
    DesktopSession session;
    std::unique_ptr<FieldApp> field;
    pid_t program = -1;

    explicit ProgramInSession(const std::vector<std::string>& fieldArgs = {}) : session(options()) {
        std::vector<std::string> args = {"--title", "End of the program"};
        args.insert(args.end(), fieldArgs.begin(), fieldArgs.end());
        field = std::make_unique<FieldApp>(session, "gtk_fields.py", args, "field");
    }
    static SessionOptions options() {
        SessionOptions o;
        o.environment = false;
        return o;
    }
    fs::path home() const { return session.environment().at("HOME"); }
    fs::path history() const { return fs::path(session.environment().at("XDG_DATA_HOME")) / "talkweft" / "History"; }
    std::string output() const { return readWholeFile(session.runFolder() / "logs/talkweft.log"); }
    std::string appLog() const { return readWholeFile(fs::path(session.environment().at("XDG_STATE_HOME")) / "talkweft/talkweft.log"); }

    // Starts the program (through `launcher`, a command that runs it) once the field is in front;
    // false (with the reason added) when either did not come up.
    bool start(std::vector<std::string> launcher = {}) {
        if (!field->waitReady() || !field->waitInFront()) {
            ADD_FAILURE() << "the field app did not come up";
            return false;
        }
        launcher.push_back(PROGRAM);
        program = session.spawn(launcher, "talkweft");
        if (!DesktopSession::waitFor([&] { return output().find("listening for URL commands") != std::string::npos; })) {
            ADD_FAILURE() << "the program did not start: " << output();
            return false;
        }
        return true;
    }
    bool command(const std::string& url) {
        const auto sent = session.run({PROGRAM, url});
        EXPECT_EQ(sent.status, 0) << sent.out;
        return sent.status == 0;
    }
    // Probes (a probe writes what the program reads of the focused field to its log) until the
    // program reads `text` in the field, so that a command that acts on the field finds it: on a
    // loaded machine the field's app can answer the first calls after their timeout, and a capture
    // then has no field. False (with the log added) when it never does.
    bool waitUntilItReadsTheField(const std::string& text) {
        const std::string read = "\"fieldText\": \"" + text + "\"";
        const bool reads = DesktopSession::waitFor([&] {
            const std::size_t from = appLog().size();
            return command("talkweft://probe") && DesktopSession::waitFor([&] { return appLog().find(read, from) != std::string::npos; }, 5s);
        });
        if (!reads) ADD_FAILURE() << "the program never read \"" << text << "\" in the field\n" << appLog();
        return reads;
    }
};

// The one context folder (the folder of a repository) below the history `root`; empty when there
// is none or more.
inline fs::path contextFolder(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == ".git") {
            found.push_back(it->path().parent_path());
            it.disable_recursion_pending();
        }
    return found.size() == 1 ? found.front() : fs::path();
}

// Puts the default agent in place under HOME: a shell that starts a long child, writes both pids
// to `pids` and waits for the child.
inline void placeSlowAgent(const ProgramInSession& run, const fs::path& pids) {
    const fs::path agent = run.home() / ".local/bin/claude";
    fs::create_directories(agent.parent_path());
    std::ofstream(agent) << "#!/bin/sh\nsleep 30 &\necho $$ $! > '" << pids.string() << ".new'\nmv '" << pids.string()
                         << ".new' '" << pids.string() << "'\nwait\n";
    fs::permissions(agent, fs::perms::owner_all);
}

// Runs an agent (placeSlowAgent) in the started program; its shell's and child's pids once both run.
inline std::pair<pid_t, pid_t> startSlowAgent(ProgramInSession& run, const fs::path& pids) {
    pid_t shell = 0, child = 0;
    if (!run.command("talkweft://run?mode=agent&text=take%20your%20time")) return {shell, child};
    if (!DesktopSession::waitFor([&] { return fs::exists(pids); }, 30s)) {
        ADD_FAILURE() << "the agent did not start\n" << run.appLog();
        return {shell, child};
    }
    std::ifstream(pids) >> shell >> child;
    return {shell, child};
}

// Puts the default agent under the run's HOME (before run.start()): it answers at once with a
// replace of three edits, "start" -> "finish", "one" -> "ONE", "two" -> "TWO".
inline void installThreeEditAgent(const ProgramInSession& run) {
    const fs::path agent = run.home() / ".local/bin/claude";
    fs::create_directories(agent.parent_path());
    std::ofstream(agent) << "#!/bin/sh\ncat <<'JSON'\n"
                         << R"({"type":"result","is_error":false,"structured_output":{"action":"replace","edits":[)"
                         << R"({"find":"start","replace":"finish"},{"find":"one","replace":"ONE"},{"find":"two","replace":"TWO"}]}})"
                         << "\nJSON\n";
    fs::permissions(agent, fs::perms::owner_all);
}

}  // namespace desktoptest::programrun

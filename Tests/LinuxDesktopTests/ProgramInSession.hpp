// The real talkweft program in a desktop session of its own (Tests/DesktopTestSupport) with a GTK
// field in front, for the tests of its end; and an agent that runs long.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

    // Launches the program (through `launcher`, a command that runs it) once the field is in
    // front; false (with the reason added) when the field did not come up.
    bool launch(std::vector<std::string> launcher = {}) {
        if (!field->waitReady() || !field->waitInFront()) {
            ADD_FAILURE() << "the field app did not come up";
            return false;
        }
        launcher.push_back(PROGRAM);
        program = session.spawn(launcher, "talkweft");
        return true;
    }
    // Launches the program and waits until its launch is done; false (with the reason added) when
    // the field or the program did not come up.
    bool start(std::vector<std::string> launcher = {}) {
        if (!launch(std::move(launcher))) return false;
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

// The session's X server frozen for the object's life (SIGSTOP: its socket open and nothing
// answered, as a remote display whose link dropped), then thawed so the session can end.
struct FrozenXServer {
    pid_t server;
    explicit FrozenXServer(const DesktopSession& session) : server(session.xServer()) {
        EXPECT_EQ(::kill(server, SIGSTOP), 0) << "the X server could not be frozen";
    }
    ~FrozenXServer() { thaw(); }
    FrozenXServer(const FrozenXServer&) = delete;
    FrozenXServer& operator=(const FrozenXServer&) = delete;
    void thaw() const { ::kill(server, SIGCONT); }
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

// `launcher` (a command that runs the program, empty for none) for an end that may be immediate
// (_exit) with the program's threads as they are, by design: under ThreadSanitizer a finished
// thread not joined then is no fault, and only that report is left out.
inline std::vector<std::string> unjoinedThreadsAllowed(std::vector<std::string> launcher = {}) {
    const char* tsan = std::getenv("TSAN_OPTIONS");
    if (tsan == nullptr) return launcher;
    if (launcher.empty()) launcher.push_back("/usr/bin/env");
    launcher.push_back(std::string("TSAN_OPTIONS=") + tsan + ":report_thread_leaks=0");
    return launcher;
}

// The exit probe (Tests/DesktopTestSupport/ExitProbe.cpp) preloaded into the program: commands go
// through a FIFO in the run folder, its notes come back in FIFO.out.
struct ExitProbe {
    fs::path fifo;
    explicit ExitProbe(const DesktopSession& session) : fifo(session.runFolder() / "exit-probe") {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    }
    // The command that starts the program with the probe in it; `at`, when given, is the moment of
    // the launch the probe acts at ("CALL:exit" or "CALL:hold", see the probe).
    std::vector<std::string> launcher(const std::string& at = {}) const {
        std::vector<std::string> argv{"/usr/bin/env", std::string("LD_PRELOAD=") + EXIT_PROBE, "TALKWEFT_EXIT_PROBE=" + fifo.string()};
        if (!at.empty()) argv.push_back("TALKWEFT_EXIT_PROBE_AT=" + at);
        // AddressSanitizer's runtime would otherwise have to come before any preloaded library.
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            argv.push_back(std::string("ASAN_OPTIONS=") + asan + ":verify_asan_link_order=0");
        return argv;
    }
    std::string notes() const { return readWholeFile(fifo.string() + ".out"); }
    // Sends one command once the probe reads the FIFO; false when it does not within seconds.
    bool send(const std::string& command) const {
        int fd = -1;
        DesktopSession::waitFor([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 10s);
        if (fd < 0) return false;
        const std::string line = command + "\n";
        const bool sent = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        return sent;
    }
};

}  // namespace desktoptest::programrun

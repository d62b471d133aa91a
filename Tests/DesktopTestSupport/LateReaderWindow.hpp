// The late reader (LateClipboardReader) in a desktop session as a paste's target: a window in front
// whose app reads the clipboard a set time after each Ctrl+V, and what it printed. Test programs
// that use it define LATE_CLIPBOARD_READER (the program's path).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "DesktopSession.hpp"

namespace desktoptest {

class LateReaderWindow {
public:
    // Who reads the clipboard for the window's app (LateClipboardReader's options).
    enum class Reader {
        window,                     // its window's connection
        otherConnection,            // a second connection of its process
        helperProcess,              // another process of the app, with CurrentTime
        helperProcessAtKeystroke,   // another process of the app, with the keystroke's time
    };
    // Starts the reader (its output in logs/<name>.log). Ended with the session at the latest.
    LateReaderWindow(DesktopSession& session, const std::string& name, std::chrono::milliseconds delay, Reader reader = Reader::window)
        : session_(session), log_(session.runFolder() / "logs" / (name + ".log")) {
        std::vector<std::string> argv{LATE_CLIPBOARD_READER};
        if (reader == Reader::otherConnection) argv.push_back("--other-connection");
        if (reader == Reader::helperProcess) argv.push_back("--helper-process");
        if (reader == Reader::helperProcessAtKeystroke) argv.push_back("--helper-process-at-keystroke");
        argv.push_back("Late reader " + name);
        argv.push_back(std::to_string(delay.count()));
        pid_ = session.spawn(argv, name);
    }
    ~LateReaderWindow() { close(); }
    LateReaderWindow(const LateReaderWindow&) = delete;
    LateReaderWindow& operator=(const LateReaderWindow&) = delete;

    pid_t pid() const { return pid_; }
    // Everything it printed so far.
    std::string output() const {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // True once it has the focus and the window manager names its window active.
    bool waitInFront() const {
        return DesktopSession::waitFor([&] {
            if (output().find("ready\n") == std::string::npos) return false;
            const auto front = session_.run({"xdotool", "getactivewindow", "getwindowpid"});
            return front.status == 0 && front.out.substr(0, front.out.find('\n')) == std::to_string(pid_);
        });
    }
    // True once it has begun to read the clipboard after a keystroke (not before its conversion).
    bool reading() const { return output().find("reading\n") != std::string::npos; }
    bool waitForKeystroke(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return DesktopSession::waitFor([&] { return output().find("keystroke\n") != std::string::npos; }, timeout);
    }
    // What its first paste got: the text, "" for "pasted nothing"; nothing before it has pasted.
    std::optional<std::string> pasted() const {
        const std::string out = output();
        const auto at = out.find("pasted");
        const auto end = out.find('\n', at);
        if (at == std::string::npos || end == std::string::npos) return std::nullopt;
        if (out.compare(at, 8, "pasted: ") != 0) return std::string();
        return out.substr(at + 8, end - at - 8);
    }
    bool waitForPaste(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return DesktopSession::waitFor([&] { return pasted().has_value(); }, timeout);
    }
    // Ends it: its window goes with its connection.
    void close() {
        if (pid_ > 0) session_.stop(pid_);
        pid_ = -1;
    }

private:
    DesktopSession& session_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace desktoptest

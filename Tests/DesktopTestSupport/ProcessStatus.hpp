// Small helpers of the tests that run the whole program: how long its end is waited for, a file read
// whole (its logs), a process's wait status in words (and what is wrong with it after a second quit),
// and the first sanitizer report in what a process printed.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace desktoptest {

// How long a test waits for the end of a program that nothing outside holds any more (its own waits
// are bounded, or the X server has ended): only a hung program takes longer, while a loaded machine
// or a sanitizer's build may take tens of seconds over the rest of its end.
inline constexpr std::chrono::seconds PROGRAM_END_WAIT{60};

// The whole file; empty when it cannot be read.
inline std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "exit N", "signal NAME" (with "(core dumped)" when a core was written) or the raw status.
inline std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
    return "status " + std::to_string(status);
}

// What is wrong with the wait status of a program whose end a second quit cut (`appLog`: its log):
// empty when it ended by its own end (exit 0), or by the end's watch (exit 1), which ends the program
// once a step runs past its cut by the second quit (a loaded machine, a sanitizer's build) and logs
// the step that held the end.
inline std::string secondQuitEndProblem(int status, const std::string& appLog) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    const bool held = appLog.find("quit: the end is held by ") != std::string::npos;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && held) return "";
    return describeStatus(status) + (held ? "" : ", and the log names no step that held the end") + "\n" + appLog;
}

// The line where a sanitizer's report begins in `printed` (a process's standard error), with the
// lines after it; empty when there is none. Any report counts, also one made as the process ends
// (at _exit: leaks, threads not joined).
inline std::string sanitizerReport(const std::string& printed) {
    std::size_t first = std::string::npos;
    // Every report names its sanitizer (AddressSanitizer, LeakSanitizer, ThreadSanitizer, its
    // SUMMARY line) except UndefinedBehaviorSanitizer's, which says "runtime error:".
    for (const char* mark : {"Sanitizer", "runtime error:"}) first = std::min(first, printed.find(mark));
    if (first == std::string::npos) return "";
    const std::size_t line = printed.rfind('\n', first);
    return printed.substr(line == std::string::npos ? 0 : line + 1, 8000);
}

}  // namespace desktoptest

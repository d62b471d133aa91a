// Small helpers of the tests that run the whole program: a file read whole (its logs), a process's
// wait status in words, and the first sanitizer report in what a process printed.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace desktoptest {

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

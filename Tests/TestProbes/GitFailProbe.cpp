// Preloaded into the git that a test's history writes run (LD_PRELOAD in the test's environment,
// which the history passes on to git), it makes the git commands named in TALKWEFT_FAIL_GIT
// (separated by blanks, e.g. "init commit") fail at once, as git fails on a fault it meets before it
// touches anything: "fatal: ..." on standard error, status 128. Other programs, and git's other
// commands, run as usual.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The process's arguments, NUL-separated, as /proc holds them; empty when they cannot be read.
int readArguments(char* buffer, int size) {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int got = 0;
    for (ssize_t n; got < size - 1 && (n = ::read(fd, buffer + got, static_cast<size_t>(size - 1 - got))) > 0;) got += static_cast<int>(n);
    ::close(fd);
    buffer[got] = '\0';
    return got;
}

// Whether `word` is one of the blank-separated words of `list`.
bool listed(const char* list, const char* word) {
    const std::size_t n = std::strlen(word);
    for (const char* at = list; *at != '\0';) {
        while (*at == ' ') ++at;
        const char* end = at;
        while (*end != '\0' && *end != ' ') ++end;
        if (static_cast<std::size_t>(end - at) == n && n > 0 && std::strncmp(at, word, n) == 0) return true;
        at = end;
    }
    return false;
}

__attribute__((constructor)) void failListedGitCommands() {
    const char* failing = std::getenv("TALKWEFT_FAIL_GIT");
    if (failing == nullptr) return;
    static char args[65536];
    const int size = readArguments(args, sizeof args);
    if (size == 0) return;
    // The program: git, by whatever path it was started.
    const char* program = std::strrchr(args, '/');
    program = program ? program + 1 : args;
    if (std::strcmp(program, "git") != 0) return;
    // Its command: the first argument that is not an option.
    for (const char* arg = args + std::strlen(args) + 1; arg < args + size; arg += std::strlen(arg) + 1) {
        if (arg[0] == '-') continue;
        if (!listed(failing, arg)) return;
        static const char said[] = "fatal: the test's probe fails this git command\n";
        [[maybe_unused]] const auto n = ::write(2, said, sizeof said - 1);
        ::_exit(128);
    }
}

}  // namespace

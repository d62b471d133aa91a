// A library the desktop tests preload into the talkweft program (LD_PRELOAD), to do what a library
// of the process might do at a moment the test chooses, without any hook in the program:
//   TALKWEFT_EXIT_PROBE=FIFO   a thread of the probe reads commands from FIFO, one a line:
//     atexit   registers an exit handler now (after the program's own), as a library that makes
//              its statics or its cleanup on first use does; when it runs it appends
//              "late exit handler ran" to FIFO.out
//     exit     calls exit(3) on the probe's thread, off the program's main thread
//     fork-exit  forks, as a library does that runs a helper without exec; the child calls exit(7)
//              at once. The probe waits for the child (20 s at most, then kills it) and notes how
//              it ended: "child exited with status N", "child ended by signal N", "child still ran
//              after 20 s" or "child was reaped elsewhere"
// Each command is acknowledged in FIFO.out ("registered", "exiting", the child's end). The probe acts only in the
// talkweft executable and takes its variables (LD_PRELOAD included) out of the environment, so the
// processes the program starts do not load it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plain characters: the constructor below may run before the library's own static initialisers.
char g_fifo[4096];
char g_notes[4100];

void note(const char* line) {
    const int fd = ::open(g_notes, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto n = ::write(fd, line, std::strlen(line));
    ::close(fd);
}

void lateExitHandler() { note("late exit handler ran\n"); }

// A child forked from this thread ends by exit(); how it ended is noted.
void forkExit() {
    const pid_t child = ::fork();
    if (child == 0) std::exit(7);
    if (child < 0) {
        note("fork failed\n");
        return;
    }
    // Polled, so that a child that never ends cannot hold the probe.
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 200 && (got = ::waitpid(child, &status, WNOHANG)) == 0; ++i) ::usleep(100 * 1000);
    char line[64];
    if (got == child && WIFEXITED(status)) {
        std::snprintf(line, sizeof line, "child exited with status %d\n", WEXITSTATUS(status));
    } else if (got == child && WIFSIGNALED(status)) {
        std::snprintf(line, sizeof line, "child ended by signal %d\n", WTERMSIG(status));
    } else if (got == 0) {
        std::snprintf(line, sizeof line, "child still ran after 20 s\n");
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    } else {
        std::snprintf(line, sizeof line, "child was reaped elsewhere\n");
    }
    note(line);
}

// Each writer that opens the FIFO sends some lines; the next one opens it again.
void* readCommands(void*) {
    for (;;) {
        FILE* in = std::fopen(g_fifo, "r");
        if (in == nullptr) return nullptr;
        char line[64];
        while (std::fgets(line, sizeof line, in)) {
            if (std::strcmp(line, "atexit\n") == 0) {
                std::atexit(lateExitHandler);
                note("registered\n");
            } else if (std::strcmp(line, "exit\n") == 0) {
                note("exiting\n");
                std::exit(3);
            } else if (std::strcmp(line, "fork-exit\n") == 0) {
                forkExit();
            }
        }
        std::fclose(in);
    }
}

bool inTalkweft() {
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    const char* slash = std::strrchr(exe, '/');
    return std::strcmp(slash ? slash + 1 : exe, "talkweft") == 0;
}

__attribute__((constructor)) void startProbe() {
    const char* fifo = std::getenv("TALKWEFT_EXIT_PROBE");
    if (fifo == nullptr || std::strlen(fifo) >= sizeof g_fifo || !inTalkweft()) return;
    std::snprintf(g_fifo, sizeof g_fifo, "%s", fifo);
    std::snprintf(g_notes, sizeof g_notes, "%s.out", fifo);
    ::unsetenv("TALKWEFT_EXIT_PROBE");
    ::unsetenv("LD_PRELOAD");
    // Lives as long as the process: the program ends it with its own end.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, readCommands, nullptr) == 0) pthread_detach(thread);
}

}  // namespace

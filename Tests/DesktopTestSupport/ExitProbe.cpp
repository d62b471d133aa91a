// A library the desktop tests preload into the talkweft program (LD_PRELOAD), to do what a library
// of the process might do at a moment the test chooses, without any hook in the program:
//   TALKWEFT_EXIT_PROBE=FIFO   a thread of the probe reads commands from FIFO, one a line:
//     atexit   registers an exit handler now (after the program's own), as a library that makes
//              its statics or its cleanup on first use does; when it runs it appends "late exit
//              handler ran on the main thread" (or "on another thread") to FIFO.out
//     exit     calls exit(3) on the probe's thread, off the program's main thread
//     fork-exit  forks, as a library does that runs a helper without exec; the child calls exit(7)
//              at once. The probe waits for the child (20 s at most, then kills it) and notes how
//              it ended: "child exited with status N", "child ended by signal N", "child still ran
//              after 20 s" or "child was reaped elsewhere"
//     go       lets the main thread go on from the moment it is held at (below)
//   TALKWEFT_EXIT_PROBE_AT=CALL:ACTION   a moment of the launch: the main thread's first call of
//     CALL, one of the calls of the program's launch that the probe wraps (in their order:
//     prctl of PR_SET_CHILD_SUBREAPER, XOpenDisplay, pa_threaded_mainloop_new, listen). There the
//     probe notes "at CALL", then
//     exit     registers the exit handler of "atexit" and calls exit(7) on a thread of its own; the
//              main thread goes on once that thread is about to call it
//     exit-on-main  registers that exit handler and calls exit(7) on the main thread
//     hold     waits for "go"
// Each command is acknowledged in FIFO.out ("registered", "exiting", the child's end). The probe
// acts only in the talkweft executable and takes its variables (LD_PRELOAD included) out of the
// environment, so the processes the program starts do not load it.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/prctl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plain characters: the constructor below may run before the library's own static initialisers.
char g_fifo[4096];
char g_notes[4100];
char g_atCall[64];  // the moment's call, empty when none
char g_atAction[16];  // what the probe does there
std::atomic<bool> g_atReached{false};
std::atomic<bool> g_exitCalling{false};
std::atomic<bool> g_go{false};

void note(const char* line) {
    const int fd = ::open(g_notes, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto n = ::write(fd, line, std::strlen(line));
    ::close(fd);
}

bool onMainThread() { return ::gettid() == ::getpid(); }

void lateExitHandler() {
    note(onMainThread() ? "late exit handler ran on the main thread\n" : "late exit handler ran on another thread\n");
}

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
            } else if (std::strcmp(line, "go\n") == 0) {
                g_go = true;
            }
        }
        std::fclose(in);
    }
}

// Starts a thread of the probe that takes no signal: the program's threads take them. (Under
// ThreadSanitizer a signal taken by a thread that waits outside its interceptors, as this one in
// the open() of the FIFO, waits for that thread.)
bool startThread(void* (*run)(void*)) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const bool started = pthread_create(&thread, nullptr, run, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started) pthread_detach(thread);
    return started;
}

void* exitAtTheMoment(void*) {
    note("exiting\n");
    g_exitCalling = true;
    std::exit(7);
}

// Called by each wrapped call of the launch before the real one.
void atCall(const char* call) {
    if (std::strcmp(call, g_atCall) != 0 || !onMainThread() || g_atReached.exchange(true)) return;
    char line[96];
    std::snprintf(line, sizeof line, "at %s\n", call);
    note(line);
    if (std::strcmp(g_atAction, "exit-on-main") == 0) {
        std::atexit(lateExitHandler);
        note("exiting\n");
        std::exit(7);
    } else if (std::strcmp(g_atAction, "exit") == 0) {
        std::atexit(lateExitHandler);
        if (!startThread(exitAtTheMoment)) {
            note("no thread for the exit\n");
            return;
        }
        while (!g_exitCalling) ::usleep(1000);
    } else {
        while (!g_go) ::usleep(10 * 1000);
    }
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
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
    if (const char* at = std::getenv("TALKWEFT_EXIT_PROBE_AT")) {
        const char* colon = std::strchr(at, ':');
        if (colon != nullptr && static_cast<std::size_t>(colon - at) < sizeof g_atCall) {
            std::snprintf(g_atCall, sizeof g_atCall, "%.*s", static_cast<int>(colon - at), at);
            std::snprintf(g_atAction, sizeof g_atAction, "%s", colon + 1);
        }
    }
    ::unsetenv("TALKWEFT_EXIT_PROBE");
    ::unsetenv("TALKWEFT_EXIT_PROBE_AT");
    ::unsetenv("LD_PRELOAD");
    // Lives as long as the process: the program ends it with its own end.
    startThread(readCommands);
}

}  // namespace

// The calls of the launch, each passed on to the library that has it. prctl reads its four further
// arguments whatever the option, as the C library's does.
extern "C" int prctl(int option, ...) {
    va_list args;
    va_start(args, option);
    const unsigned long a2 = va_arg(args, unsigned long), a3 = va_arg(args, unsigned long);
    const unsigned long a4 = va_arg(args, unsigned long), a5 = va_arg(args, unsigned long);
    va_end(args);
    if (option == PR_SET_CHILD_SUBREAPER) atCall("prctl");
    static const auto real = next<int (*)(int, ...)>("prctl");
    return real(option, a2, a3, a4, a5);
}

extern "C" void* XOpenDisplay(const char* name) {
    atCall("XOpenDisplay");
    static const auto real = next<void* (*)(const char*)>("XOpenDisplay");
    return real(name);
}

extern "C" void* pa_threaded_mainloop_new() {
    atCall("pa_threaded_mainloop_new");
    static const auto real = next<void* (*)()>("pa_threaded_mainloop_new");
    return real();
}

extern "C" int listen(int fd, int backlog) {
    atCall("listen");
    static const auto real = next<int (*)(int, int)>("listen");
    return real(fd, backlog);
}

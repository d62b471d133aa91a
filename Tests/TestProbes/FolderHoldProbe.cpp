// Preloaded into a writer of the history, it holds the writer where a file is about to be written
// into a folder:
//   TALKWEFT_HOLD_FOLDER=F TALKWEFT_HOLD_FLAG=X
// the first folder the process makes directly in F whose name begins with ".tmp-" (the file
// writer's private folder, where the file fills before it is renamed into F) is made only once X no
// longer exists; while the writer waits there, X.held holds "held". The probe takes its variables
// (LD_PRELOAD included) out of the environment, so the processes the writer starts do not load it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plain characters: the constructor below may run before the library's own static initialisers.
char g_folder[4096];
char g_flag[4096];
char g_held[4104];
std::atomic<bool> g_held_once{false};

bool isHeldFolder(const char* path) {
    const std::size_t n = std::strlen(g_folder);
    if (n == 0 || std::strncmp(path, g_folder, n) != 0 || path[n] != '/') return false;
    const char* name = path + n + 1;
    return std::strncmp(name, ".tmp-", 5) == 0 && std::strchr(name, '/') == nullptr;
}

__attribute__((constructor)) void startProbe() {
    const char* folder = std::getenv("TALKWEFT_HOLD_FOLDER");
    const char* flag = std::getenv("TALKWEFT_HOLD_FLAG");
    if (folder == nullptr || flag == nullptr || std::strlen(folder) >= sizeof g_folder || std::strlen(flag) >= sizeof g_flag) return;
    std::snprintf(g_folder, sizeof g_folder, "%s", folder);
    std::snprintf(g_flag, sizeof g_flag, "%s", flag);
    std::snprintf(g_held, sizeof g_held, "%s.held", flag);
    ::unsetenv("TALKWEFT_HOLD_FOLDER");
    ::unsetenv("TALKWEFT_HOLD_FLAG");
    ::unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
    using Mkdir = int (*)(const char*, mode_t);
    static const Mkdir real = reinterpret_cast<Mkdir>(::dlsym(RTLD_NEXT, "mkdir"));
    if (isHeldFolder(path) && !g_held_once.exchange(true)) {
        const int fd = ::open(g_held, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const auto n = ::write(fd, "held\n", 5);
            ::close(fd);
        }
        // Two minutes at most: a test that fails before it lets go does not leave the writer behind.
        for (int i = 0; i < 12000 && ::access(g_flag, F_OK) == 0; ++i) ::usleep(10000);
    }
    return real(path, mode);
}

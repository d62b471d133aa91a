#include "TalkweftCore/HistoryFolder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "Cancellation/Cancellation.hpp"
#include "Files/AtomicFile.hpp"
#include "TalkweftCore/History.hpp"
#include "TalkweftCore/HistoryPending.hpp"
#include "TalkweftCore/ProcessTree.hpp"

namespace fs = std::filesystem;

namespace talkweft {

namespace {

constexpr const char* LOCK_FILE = "lock";
// How often a waiting write looks whether the lock is free.
constexpr std::chrono::milliseconds LOCK_LOOK_EVERY{10};

[[noreturn]] void throwFolderError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a process other than ours has its working folder in `dir` or below it.
bool someoneWorksIn(const fs::path& dir) {
    const fs::path folder = resolvedPath(dir);
    const pid_t self = ::getpid();
    for (const auto& process : listProcesses()) {
        if (process.pid == self) continue;
        std::error_code ec;
        const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(process.pid) + "/cwd", ec);
        if (!ec && (cwd == folder || isStrictlyInside(cwd, folder))) return true;
    }
    return false;
}

// Takes the flock of `fd` (the file `locked`, the lock of `of`), looking again every few
// milliseconds while another holds it, until `stop` is requested (throws CancellationError) or
// `giveUp` has passed (throws HistoryError naming `bound`).
void lockWaiting(int fd, const fs::path& locked, const fs::path& of, std::stop_token stop, std::chrono::steady_clock::time_point giveUp,
                 std::chrono::steady_clock::duration bound) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throwFolderError("cannot lock", locked, errno);
        if (stop.stop_requested()) throw cancellation::CancellationError();
        if (std::chrono::steady_clock::now() >= giveUp)
            throw HistoryError("another write of " + of.string() + " held its lock for longer than " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s");
        cancellation::sleepUnlessStopped(stop, LOCK_LOOK_EVERY);
    }
}

}  // namespace

std::optional<HistoryFolderLock> HistoryFolderLock::take(const fs::path& dir, bool make, std::stop_token stop,
                                                         std::chrono::steady_clock::duration bound) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    const fs::path folder = dir / PENDING_FOLDER;
    const fs::path file = folder / LOCK_FILE;
    for (;;) {
        if (stop.stop_requested()) throw cancellation::CancellationError();
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, files::PRIVATE_FILE_MODE);
        if (fd < 0) {
            const int error = errno;
            if (error != ENOENT && error != ENOTDIR) throwFolderError("cannot open the lock", file, error);
            if (!make) return std::nullopt;
            // Only the pending folder is made: a context folder cleared meanwhile stays cleared.
            if (::mkdir(folder.c_str(), files::PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) {
                if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
                throwFolderError("cannot create", folder, errno);
            }
            continue;
        }
        HistoryFolderLock lock(dir, fd);
        lockWaiting(fd, file, dir, stop, giveUp, bound);
        // The holder before may have removed the file (a tidied or cleared folder): the lock is
        // then on a file no one else takes, and the name is opened again.
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && sameFile(held, named)) return lock;
    }
}

bool landInPendingFolder(const fs::path& folder, std::stop_token stop, std::chrono::steady_clock::duration bound,
                         const std::function<void()>& land) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throwFolderError("cannot open", folder, errno);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        // A free lock is taken even once a stop was asked for: only the wait for another holder is cut.
        try {
            lockWaiting(fd, folder, folder, stop, giveUp, bound);
        } catch (const cancellation::CancellationError&) {
            land();
            return false;
        } catch (const HistoryError&) {
            land();
            return false;
        }
        // A folder tidied away meanwhile (and perhaps made again): the lock is then on a folder no
        // one else takes.
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(folder.c_str(), &named) == 0 && sameFile(held, named)) {
            land();
            return true;
        }
    }
}

void throwErrno(const std::string& what, const fs::path& path) { throwFolderError(what.c_str(), path, errno); }

HistoryFolderLock::HistoryFolderLock(HistoryFolderLock&& other) noexcept : dir_(std::move(other.dir_)), fd_(other.fd_) {
    other.fd_ = -1;
}

HistoryFolderLock::~HistoryFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

void HistoryFolderLock::releaseTidily() {
    if (fd_ < 0) return;
    const fs::path folder = dir_ / PENDING_FOLDER;
    bool onlyTheLock = true;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != LOCK_FILE) onlyTheLock = false;
    // Removed while held: whoever waits for it then finds it gone and opens the name again.
    if (!ec && onlyTheLock && ::unlink((folder / LOCK_FILE).c_str()) == 0) ::rmdir(folder.c_str());
    ::close(fd_);
    fd_ = -1;
}

void removeStaleIndexLock(const fs::path& dir) {
    const fs::path lock = dir / ".git" / "index.lock";
    struct stat seen {};
    if (::lstat(lock.c_str(), &seen) != 0 || someoneWorksIn(dir)) return;
    struct stat now {};
    if (::lstat(lock.c_str(), &now) == 0 && sameFile(now, seen)) ::unlink(lock.c_str());
}

void excludeFromCommits(const fs::path& dir) {
    const std::vector<std::string> patterns = {"/" + std::string(files::TEMPORARY_FOLDER_PREFIX) + "*/",
                                               "/" + std::string(PENDING_FOLDER) + "/",
                                               "/" + std::string(UNUSABLE_REPOSITORY_PREFIX) + "*/"};
    std::error_code ec;
    if (!fs::is_directory(dir / ".git", ec)) return;
    const fs::path exclude = dir / ".git" / "info" / "exclude";
    std::set<std::string> present;
    {
        std::ifstream in(exclude, std::ios::binary);
        for (std::string line; std::getline(in, line);) present.insert(line);
    }
    std::string missing;
    for (const auto& pattern : patterns)
        if (!present.count(pattern)) missing += (missing.empty() ? "" : "\n") + pattern;
    if (missing.empty()) return;
    files::createPrivateFolders(exclude.parent_path());
    appendLine(missing + "\n", exclude);
}

fs::path resolvedPath(const fs::path& p) {
    fs::path r = fs::weakly_canonical(fs::absolute(p)).lexically_normal();
    if (r.has_parent_path() && !r.has_filename()) r = r.parent_path();
    return r;
}

bool isStrictlyInside(const fs::path& path, const fs::path& root) {
    std::string prefix = root.string();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    const std::string s = path.string();
    return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace talkweft

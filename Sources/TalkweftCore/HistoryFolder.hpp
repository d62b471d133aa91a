// One context folder of the history: the lock its writes take turns under, shared by every
// program of the user (two X sessions of one user write one history), and the clean-up of what
// writes cut short leave in it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace talkweft {

// How long a write waits for another write of its context to finish before it gives up (its
// pending record stays for a later write).
inline constexpr std::chrono::seconds HISTORY_LOCK_WAIT{240};

// The lock of one context folder: flock on the file "lock" of its ".pending" folder, so that it
// ends with its holder, whatever ends it. Threads of one process take turns too (each take opens
// the file anew). Move-only; released when destroyed.
class HistoryFolderLock {
public:
    // Takes the lock of the context folder `dir`. With `make`, a missing ".pending" folder is made
    // (`dir` itself is not); without, a missing one means that there is nothing to lock. Returns
    // absent when there is nothing to lock (no `dir`, or no ".pending" without `make`). While
    // another holds the lock it waits, looking again every few milliseconds, until `stop` is
    // requested (throws CancellationError) or `bound` has passed (throws HistoryError). A lock file
    // removed or replaced while it waited is opened again. Throws std::filesystem::filesystem_error
    // when the lock file cannot be made, opened or locked. Blocks; thread-safe.
    static std::optional<HistoryFolderLock> take(const std::filesystem::path& dir, bool make, std::stop_token stop,
                                                 std::chrono::steady_clock::duration bound);

    HistoryFolderLock(HistoryFolderLock&& other) noexcept;
    HistoryFolderLock& operator=(HistoryFolderLock&&) = delete;
    HistoryFolderLock(const HistoryFolderLock&) = delete;
    ~HistoryFolderLock();

    // Releases the lock, removing first the lock file and the ".pending" folder when the folder
    // holds nothing else (no pending record, no record being written), so that a context folder
    // whose entries are all committed holds no more than its files and its repository. Failures
    // leave them in place. Nothing to do once released.
    void releaseTidily();

private:
    HistoryFolderLock(std::filesystem::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}

    std::filesystem::path dir_;
    int fd_ = -1;
};

// Runs `land` under the landing lock of the pending folder `folder` (flock on the folder itself),
// which a record holds only while it takes its name and is renamed into place, so that the names of
// the records in the folder sort in the order they landed. A free lock is taken at once, also once
// `stop` is requested. Only the wait for another holder is cut, by `stop` or once `bound` has
// passed: `land` then runs without the lock, so that what was written is kept (its name is still
// later than every record's there; only a holder stalled between its naming and its rename can
// land after it with an earlier name). Returns whether `land` ran under the lock. Throws
// std::filesystem::filesystem_error when the folder cannot be opened or locked (ENOENT when it is
// gone), and what `land` throws. A folder removed or made anew while it waited is opened again.
// Blocks; thread-safe.
bool landInPendingFolder(const std::filesystem::path& folder, std::stop_token stop, std::chrono::steady_clock::duration bound,
                         const std::function<void()>& land);

// Throws std::filesystem::filesystem_error saying `what` of `path`, with errno's error.
[[noreturn]] void throwErrno(const std::string& what, const std::filesystem::path& path);

// Removes git's index lock of the context folder `dir` when no git can hold it: its folder lock is
// held (no write of any program runs git there) and no other process has its working folder in
// `dir` (a git the user or the agent runs there). A git ended by SIGKILL leaves its lock, which
// would fail every later write of the context.
void removeStaleIndexLock(const std::filesystem::path& dir);

// The folders of a context folder that hold a repository set aside because git could not use it
// ("<prefix>XXXXXX/.git").
inline constexpr const char* UNUSABLE_REPOSITORY_PREFIX = ".unusable-repository-";

// Keeps the file writer's temporary folders, the pending folder and the repositories set aside out
// of every commit of the repository in `dir` (its info/exclude, also in a repository made by an
// earlier version). Nothing to do when "dir/.git" is not a folder (git then refuses the commit
// itself). Throws std::filesystem::filesystem_error when the patterns are missing and cannot be
// added: a commit would otherwise take the pending records in.
void excludeFromCommits(const std::filesystem::path& dir);

// A path with symbolic links resolved, "." and ".." removed and no trailing separator.
std::filesystem::path resolvedPath(const std::filesystem::path& p);
// Whether `path` lies strictly below `root` (both resolved).
bool isStrictlyInside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace talkweft

#include "TalkweftCore/History.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "Cancellation/Cancellation.hpp"
#include "Files/AtomicFile.hpp"
#include "TalkweftCore/AgentResult.hpp"
#include "TalkweftCore/ProcessTree.hpp"
#include "TalkweftCore/Shell.hpp"
#include "Unicode/Unicode.hpp"

namespace fs = std::filesystem;

namespace talkweft {

namespace {

constexpr const char* COMMIT_EMAIL = "talkweft@localhost";
constexpr std::size_t SUBJECT_CHARS = 120;

// Variables that point git at another repository, index, work tree or object store, or inject
// configuration (git's own list of repository-local variables, plus the quarantine and namespace
// of a receiving repository). Git sets them for its hooks, so a Talkweft started from one would
// otherwise record into the wrong repository; every git command of the store runs without them.
const std::vector<std::string> GIT_REPOSITORY_VARIABLES = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR", "GIT_QUARANTINE_PATH", "GIT_NAMESPACE",
};

// One mutex per context folder, shared by every store in this process while someone holds it.
class FolderLocks {
public:
    // `dir` must be resolved, so that every spelling of one folder shares a lock.
    static std::shared_ptr<std::mutex> forFolder(const fs::path& dir) {
        // Never destroyed: a history write may still run while the process exits.
        static FolderLocks& registry = *new FolderLocks;
        const std::string& key = dir.string();
        std::lock_guard guard(registry.mutex_);
        for (auto it = registry.locksByFolder_.begin(); it != registry.locksByFolder_.end();)
            it = it->second.expired() ? registry.locksByFolder_.erase(it) : std::next(it);
        auto& weak = registry.locksByFolder_[key];
        auto lock = weak.lock();
        if (!lock) {
            lock = std::make_shared<std::mutex>();
            weak = lock;
        }
        return lock;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> locksByFolder_;  // guarded by mutex_
};

// The file's content when it can be read and is valid UTF-8 text.
std::optional<std::string> readText(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(f)), {});
    if (f.bad() || !unicode::isValidUTF8(text)) return std::nullopt;
    return text;
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Writes every byte, retrying short writes and interruptions; false with errno set on failure.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The history's files and folders are for the user alone: every edit's text is in them.
void writePrivately(const fs::path& path, const std::string& bytes) {
    files::writeFileAtomically(path, bytes, files::FileMode::exactly(files::PRIVATE_FILE_MODE));
}

std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A path with symbolic links resolved, "." and ".." removed and no trailing separator.
fs::path resolved(const fs::path& p) {
    fs::path r = fs::weakly_canonical(fs::absolute(p)).lexically_normal();
    if (r.has_parent_path() && !r.has_filename()) r = r.parent_path();
    return r;
}

bool strictlyInside(const fs::path& path, const fs::path& root) {
    std::string prefix = root.string();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    const std::string s = path.string();
    return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::optional<ContextRecord> readRecord(const fs::path& file) {
    auto text = readText(file);
    if (!text) return std::nullopt;
    try {
        return ContextRecord::fromJSON(jsoncoding::parse(*text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The records under way in this process, so that the program's end can cut them.
class WritesUnderWay {
    struct State {
        std::stop_source source;
        bool whole = false;  // guarded by the registry's mutex
    };

public:
    static WritesUnderWay& shared() {
        // Never destroyed: a history write may still run while the process exits.
        static WritesUnderWay& writes = *new WritesUnderWay;
        return writes;
    }

    // One record, known from its start to its end.
    class Write {
    public:
        Write() { shared().add(state_); }
        ~Write() { shared().remove(state_); }
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;
        std::stop_token token() const { return state_->source.get_token(); }
        // Its last step has been taken.
        void done() { shared().markWhole(state_); }

    private:
        std::shared_ptr<State> state_ = std::make_shared<State>();
    };

    // Asks every record under way to stop, waits until each of them has ended, and returns how
    // many of them ended before their last step.
    std::size_t cut() {
        std::unique_lock lock(mutex_);
        const auto cut = underWay_;
        for (const auto& state : cut) state->source.request_stop();
        ended_.wait(lock, [&] {
            return std::none_of(cut.begin(), cut.end(), [&](const auto& state) { return underWay_.count(state) != 0; });
        });
        return static_cast<std::size_t>(std::count_if(cut.begin(), cut.end(), [](const auto& state) { return !state->whole; }));
    }

private:
    void add(const std::shared_ptr<State>& state) {
        std::lock_guard lock(mutex_);
        underWay_.insert(state);
    }
    void markWhole(const std::shared_ptr<State>& state) {
        std::lock_guard lock(mutex_);
        state->whole = true;
    }
    void remove(const std::shared_ptr<State>& state) {
        {
            std::lock_guard lock(mutex_);
            underWay_.erase(state);
        }
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::set<std::shared_ptr<State>> underWay_;  // guarded by mutex_
};

// A repository is made in a folder named ".new-repository-<our pid>-XXXXXX" beside its context
// folder. The names of those this process is making now; the lock is held while one is made or
// while a bundle folder's leftovers are removed, so a folder in the making is never taken for one.
constexpr std::string_view STAGING_PREFIX = ".new-repository-";

class StagingFolders {
public:
    static StagingFolders& shared() {
        static StagingFolders& folders = *new StagingFolders;  // never destroyed, as above
        return folders;
    }
    std::mutex mutex;
    std::set<std::string> making;  // folder names; guarded by mutex
};

// Whether `path` (an entry of a bundle folder) is a repository folder a cut-short write left: one
// of this process no longer in the making, one of a process that has ended, or one of an earlier
// version (no pid in its name). StagingFolders' lock held.
bool isLeftStaging(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.rfind(STAGING_PREFIX, 0) != 0) return false;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return false;
    const std::string rest = name.substr(STAGING_PREFIX.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 9 ||
        !std::all_of(rest.begin(), rest.begin() + static_cast<long>(dash), [](unsigned char c) { return std::isdigit(c); }))
        return true;
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    if (pid == ::getpid()) return StagingFolders::shared().making.count(name) == 0;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the repository folders cut-short writes left in `folder`.
void removeLeftStaging(const fs::path& folder) {
    std::lock_guard lock(StagingFolders::shared().mutex);
    std::error_code ec;
    std::vector<fs::path> left;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (isLeftStaging(it->path())) left.push_back(it->path());
    for (const auto& path : left) fs::remove_all(path, ec);
}

// Whether `path` (an entry of a context folder) is a temporary folder of the file writer: ".tmp-"
// and eight letters or digits, a folder holding nothing or only the file that was filling.
bool isFileWriterFolder(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.size() != 13 || name.rfind(".tmp-", 0) != 0 ||
        !std::all_of(name.begin() + 5, name.end(), [](unsigned char c) { return std::isalnum(c); }))
        return false;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return false;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != "file") return false;
    return !ec;
}

// Removes what writes cut short left of the file writer in the context folder `dir`. The folder's
// lock is held: no write of this process fills one now.
void removeFileWriterLeftovers(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> left;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (isFileWriterFolder(it->path())) left.push_back(it->path());
    for (const auto& path : left) fs::remove_all(path, ec);
}

// The pattern that keeps the file writer's temporary folders out of every commit.
constexpr std::string_view EXCLUDE_PATTERN = "/.tmp-*/";

// Adds EXCLUDE_PATTERN to the repository's info/exclude when it lacks it (a repository of an
// earlier version). Without it the leftovers are still removed before each commit: a failure here
// is not the record's.
void excludeFileWriterFolders(const fs::path& dir) {
    const fs::path exclude = dir / ".git" / "info" / "exclude";
    std::ifstream in(exclude, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (line == EXCLUDE_PATTERN) return;
    in.close();
    std::error_code ec;
    if (!files::createPrivateFolders(exclude.parent_path(), ec)) return;
    try {
        appendLine(std::string(EXCLUDE_PATTERN) + "\n", exclude);
    } catch (const std::exception&) {
    }
}

// Whether a process other than ours has its working folder in `dir` or below it: git works in the
// context folder, so a git of another process (or one the user runs there) may hold the lock.
bool someoneWorksIn(const fs::path& dir) {
    const fs::path folder = resolved(dir);
    const pid_t self = ::getpid();
    for (const auto& process : listProcesses()) {
        if (process.pid == self) continue;
        std::error_code ec;
        const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(process.pid) + "/cwd", ec);
        if (!ec && (cwd == folder || strictlyInside(cwd, folder))) return true;
    }
    return false;
}

// Removes git's index lock when no git can hold it: none of this process works on the folder (its
// lock is held), and no other process works in it. A git ended by SIGKILL leaves its lock, which
// would fail every later write of the context.
void removeStaleIndexLock(const fs::path& dir) {
    const fs::path lock = dir / ".git" / "index.lock";
    struct stat seen {};
    if (::lstat(lock.c_str(), &seen) != 0 || someoneWorksIn(dir)) return;
    struct stat now {};
    if (::lstat(lock.c_str(), &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino) ::unlink(lock.c_str());
}

}  // namespace

nlohmann::json ContextRecord::toJSON() const {
    nlohmann::json j;
    j["key"] = nlohmann::json(key.toJSON());  // not through text: a broken byte in the key must not throw
    j["appName"] = appName;
    if (windowTitle) j["windowTitle"] = *windowTitle;
    if (url) j["url"] = *url;
    if (documentPath) j["documentPath"] = *documentPath;
    j["firstSeen"] = formatISO8601(firstSeen);
    j["lastSeen"] = formatISO8601(lastSeen);
    j["editCount"] = editCount;
    return j;
}

ContextRecord ContextRecord::fromJSON(const nlohmann::ordered_json& j) {
    using namespace jsoncoding;
    requireObject(j, "ContextRecord");
    ContextRecord r;
    r.key = ContextKey::fromJSON(require(j, "key"));
    r.appName = requireString(j, "appName");
    r.windowTitle = optionalString(j, "windowTitle");
    r.url = optionalString(j, "url");
    r.documentPath = optionalString(j, "documentPath");
    r.firstSeen = requireDate(j, "firstSeen");
    r.lastSeen = requireDate(j, "lastSeen");
    r.editCount = requireInt64(j, "editCount");
    return r;
}

std::string calcCommitMessage(const AppContext& ctx, const HistoryEntry& entry) {
    std::string subject = std::string(entry.mode == Mode::agent ? "agent" : "dictate") + ": " + oneLine(entry.instruction);
    std::vector<std::string> lines;
    lines.push_back(unicode::prefixCharacters(subject, SUBJECT_CHARS));
    lines.push_back("");
    lines.push_back("Action: " + std::string(agentActionRawValue(entry.action)) + (entry.applied ? "" : " (not applied)"));
    lines.push_back("App: " + ctx.appName + " (" + ctx.bundleID + ")");
    lines.push_back("User: " + ctx.user);
    if (ctx.windowTitle) lines.push_back("Window: " + *ctx.windowTitle);
    if (ctx.url) lines.push_back("URL: " + *ctx.url);
    if (ctx.documentPath) lines.push_back("Document: " + *ctx.documentPath);
    if (entry.message) lines.push_back("Message: " + oneLine(*entry.message));
    for (const auto& item : entry.external) lines.push_back("External: " + item);
    std::string message;
    for (const auto& line : lines) message += line + "\n";
    return message;
}

void appendLine(const std::string& line, const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, files::PRIVATE_FILE_MODE);
    if (fd < 0) throwErrno("cannot open", file);
    ::fchmod(fd, files::PRIVATE_FILE_MODE);  // a failure leaves the mode as it was: the folder keeps others out
    // A line cut short by an earlier crash must not swallow this one.
    std::string bytes = line;
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        bytes.insert(bytes.begin(), '\n');
    if (!writeAll(fd, bytes)) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        throwErrno("cannot append to", file);
    }
    ::close(fd);
}

fs::path HistoryStore::calcDir(const ContextKey& key) const {
    // Appended as a relative path: the empty user component of "/bundle/slug" must not make it
    // replace the root.
    return root / fs::path(key.relativePath()).relative_path();
}

void HistoryStore::git(const fs::path& dir, const std::vector<std::string>& args, std::stop_token stop,
                       const std::optional<std::string>& stdinText) const {
    ShellResult r = runShell(GIT, args, dir.string(), stdinText, SHELL_TIMEOUT_SECONDS, GIT_REPOSITORY_VARIABLES, stop);
    if (r.status != 0) throw AgentError::failed("git " + (args.empty() ? std::string() : args[0]) + ": " + r.err);
}

bool HistoryStore::makeRootPrivate() const {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return errno == ENOENT;
    return (st.st_mode & 07777) == files::PRIVATE_FOLDER_MODE || ::chmod(root.c_str(), files::PRIVATE_FOLDER_MODE) == 0;
}

// The repository is made whole in a private folder beside the context's and then moved into place
// with one rename: a run cut short (the program ended under it) leaves no ".git" that git cannot
// use or that lacks the store's identity, only that temporary folder, which the next write beside
// it removes.
void HistoryStore::ensureRepo(const fs::path& dir, std::stop_token stop) const {
    if (fs::exists(dir / ".git")) return;
    files::createPrivateFolders(dir.parent_path());
    StagingFolders& folders = StagingFolders::shared();
    std::string pattern = (dir.parent_path() / (std::string(STAGING_PREFIX) + std::to_string(::getpid()) + "-XXXXXX")).string();
    {
        std::lock_guard lock(folders.mutex);
        if (::mkdtemp(pattern.data()) == nullptr) throwErrno("cannot create", pattern);
        folders.making.insert(fs::path(pattern).filename().string());
    }
    const fs::path staging = pattern;
    struct Made {
        StagingFolders& folders;
        std::string name;
        ~Made() {
            std::lock_guard lock(folders.mutex);
            folders.making.erase(name);
        }
    } made{folders, staging.filename().string()};
    try {
        git(staging, {"init", "-q"}, stop);
        git(staging, {"config", "user.name", "Talkweft"}, stop);
        git(staging, {"config", "user.email", COMMIT_EMAIL}, stop);
        git(staging, {"config", "commit.gpgsign", "false"}, stop);
        // A missing (or empty) context folder becomes the new one; one with files in it gets the
        // repository alone.
        if (::rename(staging.c_str(), dir.c_str()) == 0) return;
        if (::rename((staging / ".git").c_str(), (dir / ".git").c_str()) != 0) throwErrno("cannot move the repository into", dir);
        fs::remove(staging);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        throw;
    }
}

void HistoryStore::writeRecord(const fs::path& dir, const AppContext& ctx, const ContextKey& key, bool bump) const {
    auto previous = readRecord(dir / "context.json");
    ContextRecord r;
    r.key = key;
    r.appName = ctx.appName;
    r.windowTitle = ctx.windowTitle;
    r.url = ctx.url;
    r.documentPath = ctx.documentPath;
    r.firstSeen = previous ? previous->firstSeen : ctx.capturedAt;
    r.lastSeen = std::chrono::system_clock::now();
    r.editCount = previous ? previous->editCount : 0;
    if (bump && r.editCount < std::numeric_limits<std::int64_t>::max()) ++r.editCount;  // a damaged count must not overflow
    writePrivately(dir / "context.json", r.toJSON().dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void HistoryStore::record(const AppContext& ctx, const HistoryEntry& entry, const std::optional<std::string>& before,
                          const std::optional<std::string>& after) const {
    WritesUnderWay::Write write;
    const std::stop_token stop = write.token();
    // Between steps: a cut record stops where it stands; what it wrote goes into the next commit.
    const auto goOn = [&] {
        if (stop.stop_requested()) throw cancellation::CancellationError();
    };
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = calcDir(key);
    auto folderLock = FolderLocks::forFolder(resolved(dir));
    std::lock_guard guard(*folderLock);

    goOn();
    removeLeftStaging(dir.parent_path());
    ensureRepo(dir, stop);
    removeFileWriterLeftovers(dir);
    excludeFileWriterFolders(dir);
    removeStaleIndexLock(dir);
    const fs::path textFile = dir / "text.txt";
    if (before) {
        auto stored = readText(textFile);
        std::optional<std::string> message;
        if (!stored) message = "observe: initial field text";
        else if (!unicode::canonicallyEqual(*stored, *before)) message = "observe: field changed outside Talkweft";
        if (message) {
            goOn();
            writePrivately(textFile, *before);
            goOn();
            writeRecord(dir, ctx, key, false);
            git(dir, {"add", "-A"}, stop);
            git(dir, {"commit", "-q", "--allow-empty", "-F", "-"}, stop, *message);
        }
    }
    goOn();
    if (after) writePrivately(textFile, *after);
    goOn();
    appendLine(entry.toJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
               dir / "log.jsonl");
    goOn();
    writeRecord(dir, ctx, key, true);
    git(dir, {"add", "-A"}, stop);
    git(dir, {"commit", "-q", "--allow-empty", "-F", "-"}, stop, calcCommitMessage(ctx, entry));
    write.done();
}

std::vector<HistoryEntry> HistoryStore::recent(const ContextKey& key, std::int64_t limit) const {
    std::vector<HistoryEntry> entries;
    if (limit <= 0) return entries;
    auto text = readText(calcDir(key) / "log.jsonl");
    if (!text) return entries;
    std::vector<std::string_view> lines;
    std::string_view rest(*text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::size_t take = std::min<std::size_t>(lines.size(), static_cast<std::uint64_t>(limit));
    for (std::size_t i = lines.size() - take; i < lines.size(); ++i) {
        try {
            entries.push_back(HistoryEntry::fromJSON(jsoncoding::parse(lines[i])));
        } catch (const std::exception&) {
            // A damaged line is skipped.
        }
    }
    return entries;
}

std::vector<StoredContext> HistoryStore::list() const {
    std::vector<StoredContext> found;
    // A folder that cannot be listed (or vanished meanwhile: git removes some of its own) is skipped
    // alone; the walk goes on with the others. Links to folders are not followed.
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            std::error_code typeError;
            if (it->is_directory(typeError) && !it->is_symlink(typeError)) pending.push_back(p);
            else if (p.filename() == "context.json")
                if (auto record = readRecord(p)) found.push_back(StoredContext{std::move(*record), p.parent_path()});
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const StoredContext& a, const StoredContext& b) { return a.record.lastSeen > b.record.lastSeen; });
    return found;
}

void HistoryStore::clear(const fs::path& dir) const {
    const fs::path target = resolved(dir);
    const fs::path base = resolved(root);
    if (!strictlyInside(target, base))
        throw HistoryError("refusing to clear " + dir.string() + ": not inside the history folder " + root.string());
    {
        auto folderLock = FolderLocks::forFolder(target);
        std::lock_guard guard(*folderLock);
        fs::remove_all(target);
    }
    pruneEmptyParents(target, base);
}

// Folders are removed one by one, never with their contents: a folder that could not be listed, or
// that a concurrent record filled after the listing, stays with everything in it.
void HistoryStore::pruneEmptyParents(const fs::path& dir, const fs::path& root) {
    for (fs::path cur = dir.parent_path(); strictlyInside(cur, root); cur = cur.parent_path()) {
        // A repository a cut-short write left half-made must not keep its bundle folder.
        removeLeftStaging(cur);
        std::error_code ec;
        bool othersRemain = false;
        for (fs::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() != ".DS_Store") {
                othersRemain = true;
                break;
            }
        if (othersRemain) return;
        fs::remove(cur / ".DS_Store", ec);
        if (!fs::remove(cur, ec) && ec) {
            if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) return;
            throw fs::filesystem_error("cannot remove", cur, ec);
        }
    }
}

std::size_t HistoryStore::cutWritesUnderWay() { return WritesUnderWay::shared().cut(); }

void HistoryStore::clearAll() const {
    std::error_code ec;
    if (fs::symlink_status(root, ec).type() == fs::file_type::not_found) return;
    fs::remove_all(root);
}

}  // namespace talkweft

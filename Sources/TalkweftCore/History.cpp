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
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "Cancellation/Cancellation.hpp"
#include "Files/AtomicFile.hpp"
#include "TalkweftCore/AgentResult.hpp"
#include "TalkweftCore/HistoryFolder.hpp"
#include "TalkweftCore/HistoryPending.hpp"
#include "TalkweftCore/HistoryRepository.hpp"
#include "Unicode/Unicode.hpp"

namespace fs = std::filesystem;

namespace talkweft {

namespace {

// A commit of the history: its message kept exactly as given (not cleaned up as the user's git
// configuration may say), so that a record knows its own commits again.
const std::vector<std::string> COMMIT = {"commit", "-q", "--allow-empty", "--cleanup=verbatim", "-F", "-"};
constexpr std::size_t SUBJECT_CHARS = 120;

// The file's content when it can be read and is valid UTF-8 text.
std::optional<std::string> readText(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(f)), {});
    if (f.bad() || !unicode::isValidUTF8(text)) return std::nullopt;
    return text;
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

std::optional<ContextRecord> readRecord(const fs::path& file) {
    auto text = readText(file);
    if (!text) return std::nullopt;
    try {
        return ContextRecord::fromJSON(jsoncoding::parse(*text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The records (and passes over pending records) under way in this process, so that the program's
// end can cut them.
class WritesUnderWay {
    struct State {
        std::stop_source source;
        bool isRecord = false;
        // Guarded by the registry's mutex:
        std::optional<fs::path> pending;  // the record's pending file, once stored
        bool whole = false;
    };

public:
    static WritesUnderWay& shared() {
        // Never destroyed: a history write may still run while the process exits.
        static WritesUnderWay& writes = *new WritesUnderWay;
        return writes;
    }

    // One record or pass, known from its start to its end.
    class Write {
    public:
        explicit Write(bool isRecord) {
            state_->isRecord = isRecord;
            shared().add(state_);
        }
        ~Write() { shared().remove(state_); }
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;
        std::stop_token token() const { return state_->source.get_token(); }
        // The record's entry is stored as `pending`.
        void stored(const fs::path& pending) { shared().update(state_, [&](State& s) { s.pending = pending; }); }
        // Its last step has been taken.
        void done() { shared().update(state_, [](State& s) { s.whole = true; }); }

    private:
        std::shared_ptr<State> state_ = std::make_shared<State>();
    };

    // Asks every write under way to stop, waits until each of them has ended, and counts the
    // records among them that ended before their last step.
    HistoryStore::CutWrites cut() {
        std::unique_lock lock(mutex_);
        const auto cut = underWay_;
        for (const auto& state : cut) state->source.request_stop();
        ended_.wait(lock, [&] {
            return std::none_of(cut.begin(), cut.end(), [&](const auto& state) { return underWay_.count(state) != 0; });
        });
        HistoryStore::CutWrites counted;
        for (const auto& state : cut) {
            if (!state->isRecord || state->whole) continue;
            std::error_code ec;
            if (!state->pending) ++counted.lost;
            else if (fs::exists(*state->pending, ec) || ec) ++counted.kept;  // else another write committed it
        }
        return counted;
    }

private:
    void add(const std::shared_ptr<State>& state) {
        std::lock_guard lock(mutex_);
        underWay_.insert(state);
    }
    template <typename Change>
    void update(const std::shared_ptr<State>& state, Change change) {
        std::lock_guard lock(mutex_);
        change(*state);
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

// Walks the folders below `root`, links not followed: `visit(path, isFolder)` sees each entry and
// says, for a folder, whether to walk into it. A folder that cannot be listed (or vanished
// meanwhile: git removes some of its own) is skipped alone; the walk goes on with the others.
template <typename Visit>
void walkFolders(const fs::path& root, Visit visit) {
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            const bool isFolder = it->is_directory(typeError) && !it->is_symlink(typeError);
            if (visit(it->path(), isFolder) && isFolder) folders.push_back(it->path());
        }
    }
}

// The names of the pending records in `folder`, oldest first.
std::vector<std::string> pendingRecordNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (isPendingRecordName(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Puts a pending record that cannot be read back out of the way of later writes, keeping it beside
// the others as "damaged-<name>" (removed only when even that fails). Returns what was done.
std::string setAsideDamaged(const fs::path& file, const std::string& why) {
    const fs::path aside = file.parent_path() / ("damaged-" + file.filename().string());
    if (::rename(file.c_str(), aside.c_str()) == 0)
        return "set aside a damaged pending entry as " + aside.string() + " (" + why + ")";
    std::error_code ec;
    fs::remove_all(file, ec);
    return "removed a damaged pending entry " + file.string() + " (" + why + ")";
}

// The size of `file`, 0 when it does not exist.
std::int64_t sizeOfFile(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return static_cast<std::int64_t>(st.st_size);
    if (errno == ENOENT) return 0;
    throwErrno("cannot read the size of", file);
}

// Appends a record's `line` (its line feed included) to the log `file` unless a commit of the record
// that was cut short appended it already: looked for among the lines from `from` on (the log's size
// when the record's commit began). A part of it that such a commit left at the log's end is cut
// first; the lines of other entries are never cut.
void appendOwnLine(const fs::path& file, const std::string& line, std::int64_t from) {
    const std::int64_t size = sizeOfFile(file);
    if (size > from) {
        std::ifstream in(file, std::ios::binary);
        in.seekg(from);
        std::string tail(static_cast<std::size_t>(size - from), '\0');
        if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) throwErrno("cannot read", file);
        for (std::size_t at = 0; at < tail.size();) {
            if (tail.compare(at, line.size(), line) == 0) return;
            const std::size_t end = tail.find('\n', at);
            if (end == std::string::npos) {
                if (line.compare(0, tail.size() - at, tail, at) == 0 && ::truncate(file.c_str(), static_cast<off_t>(from + at)) != 0)
                    throwErrno("cannot cut back", file);
                break;
            }
            at = end + 1;
        }
    }
    appendLine(line, file);
}

// What git's default clean-up of a commit message leaves of `message` (earlier versions committed
// so): each line's trailing blanks gone, empty lines at the start and the end gone and runs of them
// made one, a line feed after the last line.
std::string cleanedUpMessage(std::string_view message) {
    std::string out;
    bool blank = false;
    while (!message.empty()) {
        const std::size_t end = std::min(message.find('\n'), message.size());
        std::string_view line = message.substr(0, end);
        message.remove_prefix(std::min(end + 1, message.size()));
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        if (line.empty()) {
            blank = !out.empty();
            continue;
        }
        if (blank) out += '\n';
        blank = false;
        out.append(line);
        out += '\n';
    }
    return out;
}

// Whether the pending record `file` has begun its commit; a record that cannot be read has not.
bool hasBegun(const fs::path& file) {
    try {
        const auto record = readPendingRecord(file);
        return record && record->progress;
    } catch (const DecodingError&) {
        return false;
    }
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

bool HistoryStore::makeRootPrivate() const {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return errno == ENOENT;
    return (st.st_mode & 07777) == files::PRIVATE_FOLDER_MODE || ::chmod(root.c_str(), files::PRIVATE_FOLDER_MODE) == 0;
}

void HistoryStore::writeRecord(const fs::path& dir, const AppContext& ctx, const ContextKey& key, std::int64_t editCount) const {
    auto previous = readRecord(dir / "context.json");
    ContextRecord r;
    r.key = key;
    r.appName = ctx.appName;
    r.windowTitle = ctx.windowTitle;
    r.url = ctx.url;
    r.documentPath = ctx.documentPath;
    r.firstSeen = previous ? previous->firstSeen : ctx.capturedAt;
    r.lastSeen = std::chrono::system_clock::now();
    r.editCount = editCount;
    writePrivately(dir / "context.json", r.toJSON().dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void HistoryStore::record(const AppContext& ctx, const HistoryEntry& entry, const std::optional<std::string>& before,
                          const std::optional<std::string>& after) const {
    WritesUnderWay::Write write(true);
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = calcDir(key);
    // The entry is on the disk before anything that can be slow or cut.
    const fs::path own = storePendingRecord(dir, PendingRecord{key, ctx, entry, before, after, std::nullopt}, write.token());
    write.stored(own);
    std::vector<std::string> setAside;
    const auto joined = [&] {
        std::string lines;
        for (const auto& line : setAside) lines += (lines.empty() ? "" : "; ") + line;
        return lines;
    };
    try {
        commitPending(dir, write.token(), &own, setAside);
    } catch (const cancellation::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        // What was set aside before the failure is told with it: the next write has nothing to tell.
        if (setAside.empty()) throw;
        const auto* gitFailure = dynamic_cast<const AgentError*>(&e);
        throw HistoryError(joined() + "; " + (gitFailure ? gitFailure->message() : std::string(e.what())));
    }
    write.done();
    if (!setAside.empty()) throw HistoryError(joined());
}

void HistoryStore::commitPending(const fs::path& dir, std::stop_token stop, const fs::path* own,
                                 std::vector<std::string>& setAside) const {
    auto lock = HistoryFolderLock::take(dir, false, stop, HISTORY_LOCK_WAIT);
    // No pending folder: every record was committed (or the context cleared) meanwhile.
    if (!lock) return;
    std::error_code ec;
    if (own && !fs::exists(*own, ec) && !ec) {
        lock->releaseTidily();
        return;
    }
    if (stop.stop_requested()) throw cancellation::CancellationError();
    const fs::path folder = dir / PENDING_FOLDER;
    removeLeftStaging(dir.parent_path());
    ensureRepo(dir, stop, setAside);
    // No write of this process fills a temporary folder in the context folder without the lock;
    // pending records are written without it.
    files::removeLeftTemporaryFolders(dir, true);
    files::removeLeftTemporaryFolders(folder, false);
    excludeFromCommits(dir);
    removeStaleIndexLock(dir);
    std::vector<std::string> names = pendingRecordNames(folder);
    // A record whose commit began goes first, as it landed before the others: records of an earlier
    // version were named before they landed, so one can sort before a record whose commit began.
    if (names.size() > 1)
        std::stable_partition(names.begin(), names.end(), [&](const std::string& name) { return hasBegun(folder / name); });
    for (const auto& name : names) {
        if (stop.stop_requested()) throw cancellation::CancellationError();
        const fs::path file = folder / name;
        std::optional<PendingRecord> record;
        try {
            record = readPendingRecord(file);
        } catch (const DecodingError& e) {
            setAside.push_back(setAsideDamaged(file, e.what()));
            continue;
        }
        if (record) commitRecord(dir, file, std::move(*record), stop);
    }
    lock->releaseTidily();
}

void HistoryStore::commitRecord(const fs::path& dir, const fs::path& file, PendingRecord record, std::stop_token stop) const {
    // Between steps: a cut commit stops where it stands; the record's progress finishes it later.
    const auto goOn = [&] {
        if (stop.stop_requested()) throw cancellation::CancellationError();
    };
    const fs::path textFile = dir / "text.txt";
    const fs::path logFile = dir / "log.jsonl";
    const std::string editMessage = calcCommitMessage(record.context, record.entry);
    bool observeDone = false, editDone = false;
    const bool resumed = record.progress.has_value();
    if (resumed) {
        // Begun before: which of its commits exist is told by its own, each on HEAD's chain right
        // after the one before it (from the HEAD it began on) with the record's own message.
        if (const auto after = commitsAfter(dir, record.progress->head, stop)) {
            std::size_t at = 0;
            const auto isOwn = [&](const std::string& message) {
                if (at >= after->size()) return false;
                const std::string stored = commitMessage(dir, (*after)[at], stop);
                if (stored != unicode::repairUTF8(message) && stored != unicode::repairUTF8(cleanedUpMessage(message))) return false;
                ++at;
                return true;
            };
            observeDone = !record.progress->observe || isOwn(*record.progress->observe + "\n");
            editDone = observeDone && isOwn(editMessage);
        } else {
            // A history that no longer holds its start (a repository made anew): its commits are
            // made on the HEAD there is now, with what the context held when it began.
            record.progress->head = headCommit(dir, stop);
            goOn();
            writePendingRecord(file, record);
        }
    }
    if (!record.progress) {
        PendingProgress progress;
        progress.logSize = sizeOfFile(logFile);
        const auto previous = readRecord(dir / "context.json");
        progress.editCount = previous ? previous->editCount : 0;
        if (record.before) {
            const auto stored = readText(textFile);
            if (!stored) progress.observe = OBSERVE_INITIAL;
            else if (!unicode::canonicallyEqual(*stored, *record.before)) progress.observe = OBSERVE_CHANGED;
        }
        progress.head = headCommit(dir, stop);
        record.progress = std::move(progress);
        goOn();
        writePendingRecord(file, record);
    }
    const PendingProgress& progress = *record.progress;
    // The count before the entry; for a record begun before, also what its HEAD holds now: a
    // record of an earlier version may have been committed on top of its start.
    std::int64_t count = progress.editCount;
    if (resumed && !editDone) count = std::max(count, committedEditCount(dir, stop).value_or(count));
    if (progress.observe && !observeDone) {
        goOn();
        writePrivately(textFile, *record.before);
        goOn();
        writeRecord(dir, record.context, record.key, count);
        git(dir, {"add", "-A"}, stop);
        git(dir, COMMIT, stop, *progress.observe + "\n");
    }
    if (!editDone) {
        goOn();
        if (record.after) writePrivately(textFile, *record.after);
        goOn();
        appendOwnLine(logFile, record.entry.toJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
                      progress.logSize);
        goOn();
        // A damaged count must not overflow.
        writeRecord(dir, record.context, record.key, count < std::numeric_limits<std::int64_t>::max() ? count + 1 : count);
        git(dir, {"add", "-A"}, stop);
        git(dir, COMMIT, stop, editMessage);
    }
    // Left in place by a failure, it is found committed by the next write.
    std::error_code ec;
    fs::remove(file, ec);
}

std::vector<std::string> HistoryStore::commitPendingRecords() const {
    WritesUnderWay::Write write(false);
    // The context folders holding a pending folder; repositories and pending folders are not walked.
    std::vector<fs::path> contexts;
    walkFolders(root, [&](const fs::path& path, bool isFolder) {
        if (!isFolder) return false;
        const fs::path name = path.filename();
        if (name == PENDING_FOLDER) contexts.push_back(path.parent_path());
        return name != PENDING_FOLDER && name != ".git";
    });
    std::sort(contexts.begin(), contexts.end());
    std::vector<std::string> problems;
    for (const auto& dir : contexts) {
        try {
            commitPending(dir, write.token(), nullptr, problems);
        } catch (const cancellation::CancellationError&) {
            throw;
        } catch (const AgentError& e) {
            problems.push_back(dir.string() + ": " + e.message());
        } catch (const std::exception& e) {
            problems.push_back(dir.string() + ": " + e.what());
        }
    }
    write.done();
    return problems;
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
    walkFolders(root, [&](const fs::path& p, bool isFolder) {
        if (!isFolder && p.filename() == "context.json")
            if (auto record = readRecord(p)) found.push_back(StoredContext{std::move(*record), p.parent_path()});
        return true;
    });
    std::stable_sort(found.begin(), found.end(),
                     [](const StoredContext& a, const StoredContext& b) { return a.record.lastSeen > b.record.lastSeen; });
    return found;
}

void HistoryStore::clear(const fs::path& dir) const {
    const fs::path target = resolvedPath(dir);
    const fs::path base = resolvedPath(root);
    if (!isStrictlyInside(target, base))
        throw HistoryError("refusing to clear " + dir.string() + ": not inside the history folder " + root.string());
    {
        // Under the folder's lock: no write of any program is between two of its steps there.
        auto lock = HistoryFolderLock::take(target, true, {}, HISTORY_LOCK_WAIT);
        fs::remove_all(target);
    }
    pruneEmptyParents(target, base);
}

// Folders are removed one by one, never with their contents: a folder that could not be listed, or
// that a concurrent record filled after the listing, stays with everything in it.
void HistoryStore::pruneEmptyParents(const fs::path& dir, const fs::path& root) {
    for (fs::path cur = dir.parent_path(); isStrictlyInside(cur, root); cur = cur.parent_path()) {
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

std::string HistoryStore::CutWrites::describe() const {
    if (total() == 0) return {};
    const auto writes = [](std::size_t n) { return n == 1 ? std::string("a history write") : std::to_string(n) + " history writes"; };
    const std::string cut = "the end's bound cut " + writes(total()) + " short";
    const std::string later = " committed at the context's next write or the next start";
    if (lost == 0) return cut + (kept == 1 ? "; its entry is kept and is" : "; their entries are kept and are") + later;
    if (kept == 0)
        return cut + (lost == 1 ? " before its entry was stored: the entry is lost" : " before their entries were stored: the entries are lost");
    return cut + "; " + std::to_string(kept) + (kept == 1 ? " entry is kept and is" : " entries are kept and are") + later + ", " +
           std::to_string(lost) + (lost == 1 ? " was cut before it was stored and is lost" : " were cut before they were stored and are lost");
}

HistoryStore::CutWrites HistoryStore::cutWritesUnderWay() { return WritesUnderWay::shared().cut(); }

void HistoryStore::clearAll() const {
    std::error_code ec;
    if (fs::symlink_status(root, ec).type() == fs::file_type::not_found) return;
    fs::remove_all(root);
}

}  // namespace talkweft

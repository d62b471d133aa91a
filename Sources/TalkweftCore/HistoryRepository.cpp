#include "TalkweftCore/HistoryRepository.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Files/AtomicFile.hpp"
#include "TalkweftCore/AgentResult.hpp"
#include "TalkweftCore/ChildProcess.hpp"
#include "TalkweftCore/History.hpp"
#include "TalkweftCore/HistoryFolder.hpp"
#include "TalkweftCore/HistoryPending.hpp"
#include "TalkweftCore/Shell.hpp"
#include "Unicode/Unicode.hpp"

namespace fs = std::filesystem;

namespace talkweft {

namespace {

constexpr const char* COMMIT_EMAIL = "talkweft@localhost";

// The history's repositories are the program's own store: what git stores or runs there is the
// program's alone. So git reads neither the user's nor the system's configuration (hooks, filters,
// excludes and attributes files, templates, identity, signing), nor the default excludes and
// attributes files of the user's configuration folder, nor any GIT_ variable of our environment
// (one names another repository, index or work tree, injects configuration or an identity; git
// sets some for its hooks, so a Talkweft started from one would otherwise record into the wrong
// repository). A repository's own configuration (the identity and settings ensureRepo gives it) is
// read as usual.
const std::map<std::string, std::string> OWN_GIT_SETTINGS = {
    {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"XDG_CONFIG_HOME", "/dev/null"}};

// The GIT_ variables of our environment.
std::vector<std::string> gitVariables() {
    std::vector<std::string> names;
    for (const auto& [name, value] : currentEnvironment())
        if (name.rfind("GIT_", 0) == 0) names.push_back(name);
    return names;
}

// Runs git on the repository of the folder `dir` alone: its ".git" and work tree are named, so git
// never looks for a repository above the folder (one of the user's, when the context's own cannot
// be used), and nothing of the user's git configuration or our environment changes what it does.
ShellResult runGit(const fs::path& dir, const std::vector<std::string>& args, std::stop_token stop,
                   const std::optional<std::string>& stdinText = std::nullopt) {
    const fs::path folder = fs::absolute(dir);
    std::vector<std::string> named = {"--git-dir=" + (folder / ".git").string(), "--work-tree=" + folder.string()};
    named.insert(named.end(), args.begin(), args.end());
    return runShell(GIT, named, folder.string(), stdinText, SHELL_TIMEOUT_SECONDS, gitVariables(), stop, OWN_GIT_SETTINGS);
}

// What git says of the repository of `dir` when it cannot use it (absent when it can).
std::optional<std::string> repositoryFault(const fs::path& dir, std::stop_token stop) {
    struct stat st {};
    if (::lstat((dir / ".git").c_str(), &st) != 0) throwErrno("cannot look at", dir / ".git");
    if (!S_ISDIR(st.st_mode)) return std::string(S_ISLNK(st.st_mode) ? "its .git is a link" : "its .git is not a folder");
    const ShellResult r = runGit(dir, {"rev-parse", "--git-dir"}, stop);
    if (r.status == 0) return std::nullopt;
    std::string said = unicode::trimWhitespace(r.err);
    std::replace(said.begin(), said.end(), '\n', ' ');
    return said.empty() ? "git rev-parse ended with " + std::to_string(r.status) : said;
}

// Moves the repository of `dir` into a new folder of its own there (UNUSABLE_REPOSITORY_PREFIX,
// kept out of every commit), where it is kept for the user; returns that folder.
fs::path setAsideRepository(const fs::path& dir) {
    std::string pattern = (dir / (std::string(UNUSABLE_REPOSITORY_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throwErrno("cannot create", pattern);
    const fs::path aside = pattern;
    if (::rename((dir / ".git").c_str(), (aside / ".git").c_str()) != 0) {
        const int error = errno;
        ::rmdir(aside.c_str());
        errno = error;
        throwErrno("cannot set aside", dir / ".git");
    }
    return aside;
}

// A repository is made in a folder named ".new-repository-<our pid>-XXXXXX" beside its context
// folder. The names of those this process is making now; the lock is held while one is made or
// while a bundle folder's leftovers are removed, so a folder in the making is never taken for one.
constexpr std::string_view STAGING_PREFIX = ".new-repository-";

class StagingFolders {
public:
    static StagingFolders& shared() {
        // Never destroyed: a history write may still run while the process exits.
        static StagingFolders& folders = *new StagingFolders;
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
    const long pid = std::stol(rest.substr(0, dash));
    if (pid == ::getpid()) return StagingFolders::shared().making.count(name) == 0;
    return files::processEnded(pid);
}

}  // namespace

void removeLeftStaging(const fs::path& folder) {
    std::lock_guard lock(StagingFolders::shared().mutex);
    files::removeEntriesWhere(folder, isLeftStaging);
}

void HistoryStore::git(const fs::path& dir, const std::vector<std::string>& args, std::stop_token stop,
                       const std::optional<std::string>& stdinText) const {
    ShellResult r = runGit(dir, args, stop, stdinText);
    if (r.status != 0) throw AgentError::failed("git " + (args.empty() ? std::string() : args[0]) + ": " + r.err);
}

std::string HistoryStore::headCommit(const fs::path& dir, std::stop_token stop) const {
    const ShellResult r = runGit(dir, {"rev-parse", "-q", "--verify", "HEAD"}, stop);
    const std::string head = unicode::trimWhitespace(r.out);
    if (r.status == 1 && head.empty()) return {};  // no commit yet
    if (r.status != 0 || !isCommitName(head)) throw AgentError::failed("git rev-parse: " + (r.err.empty() ? r.out : r.err));
    return head;
}

std::optional<std::vector<std::string>> HistoryStore::commitsAfter(const fs::path& dir, const std::string& head,
                                                                   std::stop_token stop) const {
    if (headCommit(dir, stop).empty()) return head.empty() ? std::optional(std::vector<std::string>{}) : std::nullopt;
    // Each line: a commit and its parents, oldest first.
    const std::string range = head.empty() ? "HEAD" : head + "..HEAD";
    const ShellResult r = runGit(dir, {"rev-list", "--first-parent", "--reverse", "--parents", range}, stop);
    // The repository works (headCommit said so) but does not hold `head`.
    if (r.status != 0) return std::nullopt;
    std::vector<std::string> commits;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream names(line);
        std::string commit, parent;
        names >> commit;
        if (!isCommitName(commit)) throw AgentError::failed("git rev-list: " + r.out);
        // The chain must go on from `head`, not merely leave it out (a history replaced).
        if (commits.empty() && !(names >> parent ? parent == head : head.empty())) return std::nullopt;
        commits.push_back(commit);
    }
    return commits;
}

std::optional<std::int64_t> HistoryStore::committedEditCount(const fs::path& dir, std::stop_token stop) const {
    const ShellResult r = runGit(dir, {"show", "HEAD:context.json"}, stop);
    if (r.status != 0) return std::nullopt;
    try {
        return ContextRecord::fromJSON(jsoncoding::parse(r.out)).editCount;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string HistoryStore::commitMessage(const fs::path& dir, const std::string& commit, std::stop_token stop) const {
    const ShellResult r = runGit(dir, {"cat-file", "commit", commit}, stop);
    const auto body = r.out.find("\n\n");
    if (r.status != 0 || body == std::string::npos) throw AgentError::failed("git cat-file: " + (r.err.empty() ? r.out : r.err));
    return r.out.substr(body + 2);
}

// The repository is made whole in a private folder beside the context's and then moved into place
// with one rename: a run cut short (the program ended under it) leaves no ".git" that git cannot
// use or that lacks the store's identity, only that temporary folder, which the next write beside
// it removes. One that git cannot use all the same (a power cut can empty its HEAD) is set aside
// and made anew: the entries are in the folder's files and pending records, and the old commits
// stay in the folder for the user.
void HistoryStore::ensureRepo(const fs::path& dir, std::stop_token stop, std::vector<std::string>& setAside) const {
    struct stat st {};
    if (::lstat((dir / ".git").c_str(), &st) == 0) {
        const auto fault = repositoryFault(dir, stop);
        if (!fault) return;
        const fs::path aside = setAsideRepository(dir);
        setAside.push_back("set aside the repository of " + dir.string() + ", which git cannot use (" + *fault + "), as " +
                           aside.string() + "; a new one holds the history from now on");
    } else if (errno != ENOENT && errno != ENOTDIR) {
        throwErrno("cannot look at", dir / ".git");
    }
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
        // No template: a template folder's hooks would run at every commit.
        git(staging, {"init", "-q", "--template="}, stop);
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

}  // namespace talkweft

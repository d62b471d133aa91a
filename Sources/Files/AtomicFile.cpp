#include "Files/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace files {

namespace fs = std::filesystem;

namespace {

// Whether the link `link` (lstat'ed as `st`) may be followed by a write to `file`, as the kernel
// decides for links in shared folders: in a sticky world-writable folder only a link of the user
// who writes or of the folder's owner is followed, so that a link another user planted there
// cannot choose which of the writer's files is replaced.
bool mayFollow(const fs::path& file, const fs::path& link, const struct stat& st) {
    struct stat folder {};
    const fs::path parent = link.has_parent_path() ? link.parent_path() : fs::path(".");
    if (::stat(parent.c_str(), &folder) != 0) {
        throw fs::filesystem_error("cannot write", file, std::error_code(errno, std::generic_category()));
    }
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || st.st_uid == ::geteuid() || st.st_uid == folder.st_uid;
}

// The file a write to `file` replaces: `file` itself, or where its chain of links ends. A link that
// may not be followed is refused with EPERM, as the replacing of another user's link in a sticky
// folder is.
fs::path writeTarget(const fs::path& file) {
    fs::path at = file;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (hops == 40) throw fs::filesystem_error("cannot write", file, std::error_code(ELOOP, std::generic_category()));
        if (!mayFollow(file, at, st)) throw fs::filesystem_error("cannot write", file, std::error_code(EPERM, std::generic_category()));
        std::error_code ec;
        const fs::path link = fs::read_symlink(at, ec);
        if (ec) throw fs::filesystem_error("cannot write", file, ec);
        at = link.is_absolute() ? link : at.parent_path() / link;
    }
}

// The name of the file that fills inside its private folder.
constexpr char STAGED_NAME[] = "file";

// Whether a mode change refused with `error` on an entry the user just made may show a filesystem
// that keeps no Unix modes: FAT refuses a change of the bits it shows (EPERM) and others refuse any
// (EOPNOTSUPP). A sandbox's policy or a FUSE layer refuses the same way where modes are kept, so
// what the entry then shows is looked at before it is used.
bool mayKeepNoModes(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP; }

// The permission bits that `mode` gives group or others beyond `wanted`.
unsigned widened(mode_t mode, unsigned wanted) { return static_cast<unsigned>(mode) & 077 & ~wanted; }

// The error of one step of a write: what failed, with the system's error unchanged.
struct Failure {
    const char* what = "cannot write";
    int error = 0;
};

// How many random letters or digits end a temporary folder's name.
constexpr int RANDOM_LETTERS = 8;

// Makes a folder with a short random hidden name in `folder` where a file can fill unseen, and
// returns a descriptor of it (O_PATH), setting `made` to its path; -1 with `failure` set on failure.
// mkdir gives it 0700 less the umask, or the folder's default ACL with its user, mask and other
// entries cut to 0700: nothing for anyone else either way (with an ACL the mask is 0, so named
// entries get nothing). It inherits the folder's default ACL as its own default, so a file
// created in it gets what it would get in the folder itself. On a filesystem that keeps no modes
// (exFAT, FAT, NTFS without permissions, SMB without Unix extensions, FUSE with fixed modes) every
// entry shows the mount's mode, the written file too: there is nothing a private folder could keep
// out, and it is used as it is.
int createPrivateFolder(const fs::path& folder, std::string& made, Failure& failure) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    struct stat parent {};
    if (::stat(folder.c_str(), &parent) != 0) {
        failure.error = errno;
        return -1;
    }
    std::random_device random;
    // The maker's pid in the name tells a folder left by a write cut short (its maker gone) from
    // one that is filling now in another program (isLeftTemporaryFolder).
    const std::string stem = std::string(TEMPORARY_FOLDER_PREFIX) + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        for (int i = 0; i < RANDOM_LETTERS; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
        made = (folder / name).string();
        if (::mkdir(made.c_str(), static_cast<mode_t>(PRIVATE_FOLDER_MODE)) != 0) {
            if (errno == EEXIST) continue;
            failure.error = errno;
            return -1;
        }
        // From here on the folder is reached through its descriptor, so that whoever may rename
        // entries of `folder` cannot slip a folder of theirs in its place: one that belongs to
        // neither the user nor the owner of `folder` is refused. (The owner of `folder` has it in
        // hand anyway, and is the owner of every entry where owners come from the mount.)
        const int fd = ::open(made.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        failure.error = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : 0;
        if (failure.error == 0 && st.st_uid != ::geteuid() && st.st_uid != parent.st_uid) {
            failure = {"cannot write: its temporary folder belongs to another user", EPERM};
        }
        // A umask or default ACL that leaves the user less than all three bits is made up for,
        // keeping the set-group-id bit that gives new files the folder's group. The owner's chmod
        // takes effect wherever modes are kept; where it is refused or has no effect, none are.
        // (Made by mkdir with 0700, the folder gives no one else anything where modes are kept, so
        // a refusal there only leaves the user short.)
        if (failure.error == 0 && (st.st_mode & 0777) != PRIVATE_FOLDER_MODE &&
            ::chmod(made.c_str(), (st.st_mode & S_ISGID) | PRIVATE_FOLDER_MODE) != 0 && !mayKeepNoModes(errno)) {
            failure = {"cannot write: its temporary folder cannot be made private", errno};
        }
        if (failure.error == 0) return fd;
        if (fd >= 0) ::close(fd);
        ::rmdir(made.c_str());
        return -1;
    }
    failure.error = EEXIST;
    return -1;
}

int writeAll(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

StagedFile::StagedFile(const fs::path& folder, std::string_view bytes, FileMode mode)
    : StagedFile(folder, bytes, mode.bits, mode.keepsReplaced ? std::nullopt : std::optional<unsigned>(mode.bits), folder) {}

StagedFile::StagedFile(const fs::path& folder, std::string_view bytes, unsigned createBits, std::optional<unsigned> finalMode,
                       const fs::path& named) {
    // The bytes fill a file in a private folder in `folder`, so no one else can open it whatever
    // mode it is created with, and it is renamed into place once complete.
    Failure failure;
    folderFd_ = createPrivateFolder(folder, privateFolder_, failure);
    if (folderFd_ < 0) throw fs::filesystem_error(failure.what, named, std::error_code(failure.error, std::generic_category()));
    // A new file gets from open what the kernel gives any program's new file in the folder: the
    // folder's default ACL cut to the mode asked, else the mode asked less the umask. A replaced
    // file keeps its mode, and an exact mode is given as it is, once the bytes are all there.
    int error = 0;
    const int fd = ::openat(folderFd_, STAGED_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(createBits));
    if (fd < 0) error = errno;
    if (error == 0) error = writeAll(fd, bytes);
    // Where the filesystem keeps no modes the file shows the mount's, whatever it is given, as
    // every entry there does: the private folder, made 0700, then shows group or other bits too.
    // Where modes are kept and the change is refused all the same (a sandbox's policy, a FUSE
    // layer), the file keeps the mode open gave it: when that gives group or others more than the
    // mode it is to get (a private file made readable by all) the write is refused; a file left
    // narrower than asked is written.
    const char* what = "cannot write";
    if (error == 0 && finalMode && ::fchmod(fd, static_cast<mode_t>(*finalMode)) != 0) {
        error = errno;
        struct stat staged {}, stagedIn {};
        if (mayKeepNoModes(error) && ::fstat(fd, &staged) == 0 && ::fstat(folderFd_, &stagedIn) == 0 &&
            (widened(staged.st_mode, *finalMode) == 0 || widened(stagedIn.st_mode, PRIVATE_FOLDER_MODE) != 0)) {
            error = 0;
        } else {
            what = "cannot write: the file cannot be given its mode";
        }
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        if (fd >= 0) ::unlinkat(folderFd_, STAGED_NAME, 0);
        release();
        throw fs::filesystem_error(what, named, std::error_code(error, std::generic_category()));
    }
    staged_ = true;
}

StagedFile::~StagedFile() {
    if (staged_) ::unlinkat(folderFd_, STAGED_NAME, 0);
    release();
}

void StagedFile::release() {
    if (folderFd_ < 0) return;
    ::close(folderFd_);
    folderFd_ = -1;
    ::rmdir(privateFolder_.c_str());
}

void StagedFile::moveTo(const fs::path& file) {
    if (!staged_) throw fs::filesystem_error("cannot write: nothing staged", file, std::make_error_code(std::errc::invalid_argument));
    if (::renameat(folderFd_, STAGED_NAME, AT_FDCWD, file.c_str()) != 0)
        throw fs::filesystem_error("cannot write", file, std::error_code(errno, std::generic_category()));
    staged_ = false;
    release();
}

void writeFileAtomically(const fs::path& file, std::string_view bytes, FileMode mode) {
    const fs::path target = writeTarget(file);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::optional<unsigned> finalMode;
    if (!mode.keepsReplaced) {
        finalMode = mode.bits;
    } else if (struct stat replaced {}; ::stat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
        finalMode = replaced.st_mode & 07777;
    }
    StagedFile staged(folder, bytes, mode.bits, finalMode, file);
    try {
        staged.moveTo(target);
    } catch (const fs::filesystem_error& e) {
        throw fs::filesystem_error("cannot write", file, e.code());
    }
}

bool isLeftTemporaryFolder(const fs::path& path, bool ownToo) {
    const std::string name = path.filename().string();
    if (name.rfind(TEMPORARY_FOLDER_PREFIX, 0) != 0) return false;
    const std::string_view rest = std::string_view(name).substr(TEMPORARY_FOLDER_PREFIX.size());
    const auto isRandomPart = [](std::string_view part) {
        return part.size() == RANDOM_LETTERS && std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isalnum(c); });
    };
    bool makerGone = false;
    if (isRandomPart(rest)) {
        makerGone = true;  // an earlier version's name, without its maker's pid
    } else {
        const std::size_t dash = rest.find('-');
        if (dash == std::string_view::npos || !isRandomPart(rest.substr(dash + 1))) return false;
        long long pid = 0;
        const char* end = rest.data() + dash;
        const auto [at, error] = std::from_chars(rest.data(), end, pid);
        if (error != std::errc() || at != end || pid <= 0 || pid > INT32_MAX) return false;
        makerGone = pid == ::getpid() ? ownToo : processEnded(static_cast<long>(pid));
    }
    if (!makerGone) return false;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return false;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != STAGED_NAME) return false;
    return !ec;
}

bool processEnded(long pid) {
    // EPERM: another user's process has the pid.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::size_t removeEntriesWhere(const fs::path& folder, const std::function<bool(const fs::path&)>& left) {
    // Listed first, then removed: removing while listing may skip entries.
    std::error_code ec;
    std::vector<fs::path> picked;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (left(it->path())) picked.push_back(it->path());
    std::size_t removed = 0;
    for (const auto& path : picked) {
        fs::remove_all(path, ec);
        if (!ec) ++removed;
    }
    return removed;
}

std::size_t removeLeftTemporaryFolders(const fs::path& folder, bool ownToo) {
    return removeEntriesWhere(folder, [ownToo](const fs::path& path) { return isLeftTemporaryFolder(path, ownToo); });
}

void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("cannot open to sync", folder, std::error_code(errno, std::generic_category()));
    int error = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EROFS) error = errno;
        break;
    }
    ::close(fd);
    if (error != 0) throw fs::filesystem_error("cannot sync", folder, std::error_code(error, std::generic_category()));
}

bool createPrivateFolders(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    std::vector<fs::path> missing;
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) break;
            ec = std::make_error_code(std::errc::not_a_directory);
            return false;
        }
        if (errno != ENOENT) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        missing.push_back(at);
        if (at == at.parent_path() || !at.has_relative_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), static_cast<mode_t>(PRIVATE_FOLDER_MODE)) != 0 && errno != EEXIST) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
    }
    return true;
}

void createPrivateFolders(const fs::path& dir) {
    std::error_code ec;
    if (!createPrivateFolders(dir, ec)) throw fs::filesystem_error("cannot create folder", dir, ec);
}

}  // namespace files

#include "Files/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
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

// The umask the process started with. umask() can only be read by setting it, for every thread at
// once, so it is read here, while the program starts and no other thread can be creating a file.
const mode_t STARTING_UMASK = [] {
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}();

// The process's umask now, read without changing it: from the kernel's status of the process, else
// (no /proc) the one it started with.
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        char* end = nullptr;
        const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
        if (end != line.c_str() + 6 && mask <= 0777) return static_cast<mode_t>(mask);
        break;
    }
    return STARTING_UMASK;
}

// A new hidden file with a short random name in `folder`, created private (0600 less the umask) so
// that no one else can open it while it fills; `temp` is set to its path. -1 with errno set on
// failure.
int createTemporary(const fs::path& folder, std::string& temp) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".tmp-";
        for (int i = 0; i < 8; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
        temp = (folder / name).string();
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(PRIVATE_FILE_MODE));
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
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

void writeFileAtomically(const fs::path& file, std::string_view bytes, FileMode mode) {
    const fs::path target = writeTarget(file);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp;
    const int fd = createTemporary(folder, temp);
    if (fd < 0) throw fs::filesystem_error("cannot write", file, std::error_code(errno, std::generic_category()));
    // A replaced file keeps its mode; a new one gets what the umask leaves of the mode asked, as any
    // file the user's programs make.
    unsigned finalMode = mode.bits;
    if (mode.keepsReplaced) {
        struct stat replaced {};
        finalMode = ::stat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode) ? replaced.st_mode & 07777
                                                                                          : mode.bits & ~currentUmask();
    }
    // The final mode is given once the bytes are all there.
    int error = writeAll(fd, bytes);
    if (error == 0 && ::fchmod(fd, static_cast<mode_t>(finalMode)) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        throw fs::filesystem_error("cannot write", file, std::error_code(error, std::generic_category()));
    }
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

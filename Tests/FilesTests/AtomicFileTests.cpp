// The one writer that replaces a file whole: which file a link at the written name leads it to,
// and the modes of its temporary file and of what it writes.
#include "Files/AtomicFile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A user id no account of the test machine has.
constexpr uid_t OTHER_USER = 54321;

class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "filestests-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

unsigned modeOf(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// What a traced write did: whether it succeeded, and for each hidden temporary entry of the folder
// every permission bit it had at any time.
struct TracedWrite {
    bool succeeded = false;
    pid_t writer = -1;  // the process that wrote
    std::map<std::string, unsigned> temporaryModes;
};

// Runs `write` in a child process with umask `mask`, stopping it at the entry and the exit of
// each of its system calls to look at `folder`. Every change to a temporary entry is made by a
// system call, so every mode it had is seen, from the one it was created with to the last before
// it was renamed or removed.
TracedWrite traceWrite(const fs::path& folder, mode_t mask, const std::function<void()>& write) {
    TracedWrite traced;
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        ::umask(mask);
        ::raise(SIGSTOP);
        try {
            write();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    const auto wait = [child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
        return status;
    };
    traced.writer = child;
    int status = wait();
    if (!WIFSTOPPED(status)) {
        ADD_FAILURE() << "the child did not stop to be traced (status " << status << ")";
        return traced;
    }
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int signal = 0;  // the signal that stopped the child, passed on as it goes on
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, child, nullptr, signal) != 0) throw std::runtime_error(std::string("ptrace: ") + std::strerror(errno));
        status = wait();
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        signal = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);
            continue;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".tmp-", 0) == 0) traced.temporaryModes[name] |= modeOf(entry.path());
        }
    }
    traced.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return traced;
}

// What a write in a child process did: "written", "refused: " and the error, or why the child
// could not try; `skipped` where the kernel does not filter system calls.
struct ChildWrite {
    bool written = false;
    std::string report;
    std::string skipped;
};

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t NATIVE_ARCH = 0;  // a filter for this machine is not written here
#endif

// Makes every later mode change of this process (chmod, fchmod, fchmodat) fail with `error`, as a
// sandbox's policy may; false with errno set where the filter cannot be installed.
bool refuseModeChanges(int error) {
    if (NATIVE_ARCH == 0) {
        errno = ENOSYS;
        return false;
    }
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    const std::vector<long> calls = {
#ifdef SYS_chmod
        SYS_chmod,
#endif
#ifdef __NR_fchmodat2
        __NR_fchmodat2,
#endif
        SYS_fchmod, SYS_fchmodat,
    };
    for (const long call : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Runs `write` in a child process with umask `mask` where every mode change is refused with
// `error`; the child first checks that a chmod of `probe` (to the mode it has) is refused.
ChildWrite writeWithModeChangesRefused(int error, mode_t mask, const fs::path& probe, const std::function<void()>& write) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        ::close(out[0]);
        std::string report;
        int status = 0;
        ::umask(mask);
        if (!refuseModeChanges(error)) {
            report = std::string("the filter cannot be installed: ") + std::strerror(errno);
            status = 3;
        } else if (::chmod(probe.c_str(), modeOf(probe)) == 0 || errno != error) {
            report = "the filter did not refuse a chmod with " + std::string(std::strerror(error));
            status = 2;
        } else {
            try {
                write();
                report = "written";
            } catch (const std::exception& e) {
                report = std::string("refused: ") + e.what();
                status = 1;
            }
        }
        for (std::size_t done = 0; done < report.size();) {
            const ssize_t n = ::write(out[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(status);
    }
    ::close(out[1]);
    ChildWrite result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 3) result.skipped = result.report;
    else if (code != 0 && code != 1) ADD_FAILURE() << "the child ended with status " << status << ": " << result.report;
    result.written = code == 0;
    return result;
}

// One entry of a POSIX ACL as the kernel keeps it in the system.posix_acl_* attributes.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id = UINT32_MAX;  // a user or group id for named entries, else none
};
constexpr std::uint16_t USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;

// Sets `entries` (in the kernel's order: by tag, then id) as the default ACL of `folder`; false
// where the filesystem keeps no ACLs.
bool setDefaultAcl(const fs::path& folder, const std::vector<AclEntry>& entries) {
    std::string value;
    const auto put = [&value](std::uint32_t n, int bytes) {
        for (int i = 0; i < bytes; ++i) value += static_cast<char>((n >> (8 * i)) & 0xff);
    };
    put(2, 4);  // the format's version
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    if (::setxattr(folder.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOTSUP) return false;
    throw std::runtime_error(std::string("setting a default ACL: ") + std::strerror(errno));
}

// The access ACL of `file` as text ("u::rw-,u:54321:rw-,g::r--,m::rw-,o::---"); empty where it has
// none beyond its mode.
std::string accessAcl(const fs::path& file) {
    char value[1024];
    const ssize_t size = ::getxattr(file.c_str(), "system.posix_acl_access", value, sizeof value);
    if (size < 0) return errno == ENODATA || errno == EOPNOTSUPP ? "" : std::string("unreadable: ") + std::strerror(errno);
    const auto get = [&value](ssize_t at, int bytes) {
        std::uint32_t n = 0;
        for (int i = bytes - 1; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(value[at + i]);
        return n;
    };
    std::string text;
    for (ssize_t at = 4; at + 8 <= size; at += 8) {
        const std::uint32_t tag = get(at, 2), perm = get(at + 2, 2), id = get(at + 4, 4);
        const char* kind = tag == USER_OBJ || tag == USER ? "u" : tag == GROUP_OBJ || tag == GROUP ? "g" : tag == MASK ? "m" : "o";
        if (!text.empty()) text += ',';
        text += kind;
        text += ':' + (tag == USER || tag == GROUP ? std::to_string(id) : "") + ':';
        text += perm & 4 ? 'r' : '-';
        text += perm & 2 ? 'w' : '-';
        text += perm & 1 ? 'x' : '-';
    }
    return text;
}


// Runs `command` through the shell; its exit status and what it printed (standard error too).
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// An exFAT image mounted through FUSE (exfat-fuse) on a loop device: a filesystem that keeps no
// Unix modes, where every entry shows the mount's mode and a chmod is accepted and ignored.
// `skipped` says why where the machine does not allow it (not root, no FUSE, no loop device).
class ExfatMount {
public:
    ExfatMount() {
        if (::geteuid() != 0) {
            skipped = "mounting an image on a loop device needs root";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            skipped = std::string("/dev/fuse: ") + std::strerror(errno);
            return;
        }
        for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fusermount"}) {
            if (run(std::string("command -v ") + tool).status != 0) {
                skipped = std::string(tool) + " is not installed (exfatprogs, exfat-fuse)";
                return;
            }
        }
        const fs::path image = folder_.path() / "exfat.img";
        mountPoint = folder_.path() / "mnt";
        fs::create_directory(mountPoint);
        writeFile(image, "");
        if (::truncate(image.c_str(), 16 << 20) != 0) throw std::runtime_error(std::string("truncate: ") + std::strerror(errno));
        if (const CommandResult r = run("mkfs.exfat '" + image.string() + "'"); r.status != 0) {
            throw std::runtime_error("mkfs.exfat failed: " + r.output);
        }
        // exfat-fuse run by root wants a block device.
        const CommandResult loop = run("losetup --find --show '" + image.string() + "'");
        if (loop.status != 0) {
            skipped = "no loop device: " + loop.output;
            return;
        }
        const std::string device = loop.output.substr(0, loop.output.find('\n'));
        const CommandResult mount = run("mount.exfat-fuse '" + device + "' '" + mountPoint.string() + "'");
        // Detached at once: the kernel keeps a device in use until the mount lets it go.
        if (const CommandResult r = run("losetup -d '" + device + "'"); r.status != 0) {
            ADD_FAILURE() << "detaching " << device << ": " << r.output;
        }
        if (mount.status != 0) {
            skipped = "mount.exfat-fuse failed: " + mount.output;
            return;
        }
        mounted_ = true;
    }
    ~ExfatMount() {
        if (!mounted_) return;
        const CommandResult r = run("fusermount -u '" + mountPoint.string() + "' || umount -l '" + mountPoint.string() + "'");
        if (r.status != 0) ADD_FAILURE() << "unmounting " << mountPoint << ": " << r.output;
    }
    ExfatMount(const ExfatMount&) = delete;
    ExfatMount& operator=(const ExfatMount&) = delete;

    std::string skipped;
    fs::path mountPoint;

private:
    Folder folder_;
    bool mounted_ = false;
};
}  // namespace

// What is temporary never gives anyone but the user a permission, so that no one else can open the
// file while it fills, whatever the umask and whatever file it replaces; the written file then gets
// the replaced file's mode, else what the umask leaves of 0666 (or the exact mode asked).
TEST(AtomicFile, TheTemporaryFileIsPrivateAndTheWrittenFileGetsItsMode) {
    struct Case {
        const char* what;
        mode_t umask;
        std::optional<unsigned> replaced;  // the mode of the file replaced; none: a new file
        files::FileMode mode;
        unsigned written;
    };
    const Case cases[] = {
        {"a new file, umask 022", 022, std::nullopt, files::FileMode::likeUserFile(), 0644},
        {"a new file, umask 000", 0, std::nullopt, files::FileMode::likeUserFile(), 0666},
        {"a new file, umask 077", 077, std::nullopt, files::FileMode::likeUserFile(), 0600},
        {"replacing a private file, umask 022", 022, 0600, files::FileMode::likeUserFile(), 0600},
        {"replacing a private file, umask 000", 0, 0600, files::FileMode::likeUserFile(), 0600},
        {"replacing a readable file, umask 022", 022, 0644, files::FileMode::likeUserFile(), 0644},
        {"replacing a file others may write, umask 000", 0, 0666, files::FileMode::likeUserFile(), 0666},
        {"an exact mode, umask 000", 0, 0644, files::FileMode::exactly(files::PRIVATE_FILE_MODE), 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        const fs::path file = folder.path() / "notes.txt";
        if (c.replaced) {
            writeFile(file, "the old notes\n");
            ASSERT_EQ(::chmod(file.c_str(), *c.replaced), 0);
        }
        const TracedWrite traced = traceWrite(folder.path(), c.umask, [&] {
            files::writeFileAtomically(file, "the new notes\n", c.mode);
        });
        EXPECT_TRUE(traced.succeeded);
        ASSERT_EQ(traced.temporaryModes.size(), 1u);
        const unsigned temporary = traced.temporaryModes.begin()->second;
        EXPECT_EQ(temporary & 077, 0u) << "temporary entry with mode " << std::oct << temporary;
        // Its name tells its maker, so that a later clean-up can tell a live write's folder.
        EXPECT_EQ(traced.temporaryModes.begin()->first.rfind(".tmp-" + std::to_string(traced.writer) + "-", 0), 0u)
            << traced.temporaryModes.begin()->first;
        EXPECT_EQ(modeOf(file), c.written) << std::oct << modeOf(file);
        EXPECT_EQ(readFile(file), "the new notes\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 1) << "a temporary file was left behind";
    }
}

// In a folder with a default ACL the kernel gives a new file the ACL's entries cut to the mode
// asked, whatever the umask: a new user file gets exactly that, as a file any program creates
// there with open(2) (so a collaborator named read-write keeps it, and others get what the ACL
// gives them, not what the umask would). An exact mode stays exact. All the while the file fills,
// the temporary entry beside it lets no one else in: its group bits are its ACL's mask, so with
// them clear no named entry gives anything either.
TEST(AtomicFile, ANewFileInAFolderWithADefaultAclGetsWhatOpenGivesThere) {
    struct Case {
        const char* what;
        mode_t umask;
        std::vector<AclEntry> defaults;
        files::FileMode mode;
        unsigned written;  // the mode the written file gets
    };
    const Case cases[] = {
        {"others nothing and a collaborator read-write, umask 022", 022,
         {{USER_OBJ, 6}, {USER, 6, OTHER_USER}, {GROUP_OBJ, 4}, {MASK, 6}, {OTHER, 0}},
         files::FileMode::likeUserFile(), 0660},
        {"no named entries, the group nothing, umask 000", 0,
         {{USER_OBJ, 6}, {GROUP_OBJ, 0}, {OTHER, 0}},
         files::FileMode::likeUserFile(), 0600},
        {"a mask of read alone over a named user and group, umask 077", 077,
         {{USER_OBJ, 7}, {USER, 7, OTHER_USER}, {GROUP_OBJ, 5}, {GROUP, 6, OTHER_USER}, {MASK, 4}, {OTHER, 4}},
         files::FileMode::likeUserFile(), 0644},
        {"an exact mode where the ACL gives the user read alone", 022,
         {{USER_OBJ, 4}, {USER, 6, OTHER_USER}, {GROUP_OBJ, 4}, {MASK, 6}, {OTHER, 4}},
         files::FileMode::exactly(files::PRIVATE_FILE_MODE), 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        if (!setDefaultAcl(folder.path(), c.defaults)) GTEST_SKIP() << "the filesystem of " << folder.path() << " keeps no ACLs";
        const fs::path byOpen = folder.path() / "by-open.txt";
        const fs::path file = folder.path() / "notes.txt";
        const TracedWrite traced = traceWrite(folder.path(), c.umask, [&] {
            const int fd = ::open(byOpen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(c.mode.bits));
            if (fd < 0 || ::close(fd) != 0) throw std::runtime_error("open failed");
            files::writeFileAtomically(file, "the notes\n", c.mode);
        });
        EXPECT_TRUE(traced.succeeded);
        ASSERT_EQ(traced.temporaryModes.size(), 1u);
        const unsigned temporary = traced.temporaryModes.begin()->second;
        EXPECT_EQ(temporary & 077, 0u) << "temporary entry with mode " << std::oct << temporary;
        // Its name tells its maker, so that a later clean-up can tell a live write's folder.
        EXPECT_EQ(traced.temporaryModes.begin()->first.rfind(".tmp-" + std::to_string(traced.writer) + "-", 0), 0u)
            << traced.temporaryModes.begin()->first;

        EXPECT_EQ(octal(modeOf(file)), octal(c.written));
        EXPECT_EQ(readFile(file), "the notes\n");
        if (c.mode.keepsReplaced) {
            EXPECT_EQ(octal(modeOf(file)), octal(modeOf(byOpen))) << "the mode open(2) gives there";
            EXPECT_EQ(accessAcl(file), accessAcl(byOpen)) << "the ACL open(2) gives there";
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 2) << "a temporary entry was left behind";
    }
}

// A filesystem that keeps no Unix modes (a USB stick's exFAT) shows every entry with the mount's
// mode and ignores a chmod (exfat-fuse) or refuses it (the kernel's FAT and exFAT drivers, EPERM):
// the private folder cannot be made private there, nor the file given an exact mode, and with
// nothing to protect the write goes on, new file or replaced, whatever mode is asked.
TEST(AtomicFile, AFilesystemWithoutUnixModesIsWrittenAllTheSame) {
    const ExfatMount exfat;
    if (!exfat.skipped.empty()) GTEST_SKIP() << exfat.skipped;
    struct Case {
        const char* what;
        const char* name;
        bool replaces;
        files::FileMode mode;
    };
    const Case cases[] = {
        {"a new user file", "transcript.srt", false, files::FileMode::likeUserFile()},
        {"a user file replaced", "transcript.vtt", true, files::FileMode::likeUserFile()},
        {"a new private file", "settings.json", false, files::FileMode::exactly(files::PRIVATE_FILE_MODE)},
        {"a private file replaced", "talkweft.log", true, files::FileMode::exactly(files::PRIVATE_FILE_MODE)},
    };
    for (const bool chmodRefused : {false, true}) {
        SCOPED_TRACE(chmodRefused ? "chmod refused" : "chmod ignored");
        const fs::path folder = exfat.mountPoint / (chmodRefused ? "refused" : "ignored");
        fs::create_directory(folder);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const fs::path file = folder / c.name;
            if (c.replaces) writeFile(file, "the old content\n");
            const auto write = [&] { files::writeFileAtomically(file, "the new content\n", c.mode); };
            if (chmodRefused) {
                const ChildWrite child = writeWithModeChangesRefused(EPERM, 022, folder, write);
                if (!child.skipped.empty()) GTEST_SKIP() << child.skipped;
                EXPECT_TRUE(child.written) << child.report << " (the file shows " << octal(modeOf(file)) << ")";
            } else {
                try {
                    write();
                } catch (const fs::filesystem_error& e) {
                    ADD_FAILURE() << e.what();
                }
            }
            EXPECT_EQ(readFile(file), "the new content\n");
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "talkweft.log", "transcript.srt", "transcript.vtt"}))
            << "the written files alone";
    }
}

// Where modes are kept a mode change may still be refused (a sandbox's policy, a FUSE layer): the
// written file then has the mode open gave it, which must not give group or others more than the
// mode it was to get. A private file is not made readable by everyone: the write is refused and
// the file stays as it was. A file that ends narrower than asked widens nothing and is written.
TEST(AtomicFile, AModeChangeRefusedWhereModesAreKeptNeverWidensTheFile) {
    struct Case {
        const char* what;
        int error;  // what the mode change is refused with
        mode_t umask;
        unsigned replaced;
        bool written;
        unsigned mode;  // the file's mode afterwards
    };
    const Case cases[] = {
        {"a private file replaced, EPERM, umask 022", EPERM, 022, 0600, false, 0600},
        {"a private file replaced, EOPNOTSUPP, umask 000", EOPNOTSUPP, 0, 0600, false, 0600},
        {"a readable file replaced, EPERM, umask 077", EPERM, 077, 0644, true, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        const fs::path file = folder.path() / "notes.txt";
        writeFile(file, "the old notes\n");
        ASSERT_EQ(::chmod(file.c_str(), c.replaced), 0);
        const ChildWrite child = writeWithModeChangesRefused(c.error, c.umask, folder.path(), [&] {
            files::writeFileAtomically(file, "the new notes\n", files::FileMode::likeUserFile());
        });
        if (!child.skipped.empty()) GTEST_SKIP() << child.skipped;
        EXPECT_EQ(octal(modeOf(file)), octal(c.mode)) << "the child: " << child.report;
        EXPECT_EQ(child.written, c.written) << "the child: " << child.report;
        EXPECT_EQ(readFile(file), c.written ? "the new notes\n" : "the old notes\n") << "the child: " << child.report;
        if (!c.written) {
            EXPECT_NE(child.report.find(std::strerror(c.error)), std::string::npos) << "the child: " << child.report;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 1) << "a temporary entry was left behind";
    }
}

// A write that fails once the bytes are staged (here the rename, over a folder) leaves the name as
// it was and nothing temporary behind: neither the file that filled nor its private folder.
TEST(AtomicFile, AFailedWriteLeavesNothingBehind) {
    Folder folder;
    const fs::path file = folder.path() / "notes.txt";
    fs::create_directory(file);
    writeFile(file / "inside", "kept\n");
    std::error_code failure;
    try {
        files::writeFileAtomically(file, "the notes\n", files::FileMode::likeUserFile());
    } catch (const fs::filesystem_error& e) {
        failure = e.code();
    }
    EXPECT_EQ(failure, std::error_code(EISDIR, std::generic_category())) << failure.message();
    EXPECT_EQ(readFile(file / "inside"), "kept\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 1) << "something temporary was left behind";
}

// A staged file has no name in its folder until it is moved to one, and then holds the bytes with
// the mode asked; one never moved leaves nothing behind.
TEST(AtomicFile, AStagedFileIsSeenOnlyOnceMovedAndLeavesNothingWhenNotMoved) {
    Folder folder;
    const auto entries = [&] { return std::distance(fs::directory_iterator(folder.path()), {}); };
    {
        files::StagedFile staged(folder.path(), "never named\n", files::FileMode::exactly(0600));
        EXPECT_EQ(entries(), 1) << "only its private folder";
    }
    EXPECT_EQ(entries(), 0) << "something temporary was left behind";
    files::StagedFile staged(folder.path(), "the notes\n", files::FileMode::exactly(0640));
    const fs::path file = folder.path() / "notes.txt";
    EXPECT_FALSE(fs::exists(file));
    staged.moveTo(file);
    EXPECT_EQ(readFile(file), "the notes\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), 1) << "its private folder was left behind";
}

// What a write cut short leaves (its private folder, maybe with the file that was filling) is taken
// for left behind only once its maker has ended: a folder of a live program stays (so does one of
// this process unless the caller knows none of its writes runs there), and so does anything that is
// not such a folder. A folder of an earlier version, whose name carries no pid, counts as left.
TEST(AtomicFile, ATemporaryFolderIsRemovedOnlyOnceItsMakerHasEnded) {
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string dead = ".tmp-" + std::to_string(ended) + "-";
    enum class Kind { folder, link, file };
    const struct {
        std::string name;
        Kind kind;
        const char* inside;  // the name of a file in the folder, or none
        bool leftForOthers;  // removed when this process may be writing there
        bool leftForOwn;     // removed when none of its writes runs there
    } cases[] = {
        {dead + "Ab12Cd34", Kind::folder, nullptr, true, true},
        {dead + "Ef56Gh78", Kind::folder, "file", true, true},
        {".tmp-Ij90Kl12", Kind::folder, "file", true, true},  // an earlier version's
        {".tmp-" + std::to_string(::getppid()) + "-Mn34Op56", Kind::folder, "file", false, false},
        {".tmp-" + std::to_string(::getpid()) + "-Qr78St90", Kind::folder, "file", false, true},
        {dead + "Uv12Wx34", Kind::folder, "notes.txt", false, false},  // not what the writer leaves
        {dead + "Yz56Ab78", Kind::link, nullptr, false, false},
        {dead + "Cd90Ef12", Kind::file, nullptr, false, false},
        {dead + "Gh34Ij5", Kind::folder, nullptr, false, false},  // seven letters
        {".tmp--Kl78Mn90", Kind::folder, nullptr, false, false},
        {".tmp-0-Op12Qr34", Kind::folder, nullptr, false, false},
        {"tmp-" + std::to_string(ended) + "-St56Uv78", Kind::folder, nullptr, false, false},
    };
    for (const bool ownToo : {false, true}) {
        SCOPED_TRACE(ownToo ? "none of this process's writes runs there" : "this process may be writing there");
        Folder folder;
        const fs::path target = folder.path() / "target";
        fs::create_directory(target);
        for (const auto& c : cases) {
            const fs::path at = folder.path() / c.name;
            if (c.kind == Kind::link) fs::create_directory_symlink(target, at);
            else if (c.kind == Kind::file) writeFile(at, "a file\n");
            else fs::create_directory(at);
            if (c.inside) writeFile(at / c.inside, "filling\n");
        }
        std::size_t expected = 0;
        for (const auto& c : cases) expected += (ownToo ? c.leftForOwn : c.leftForOthers) ? 1 : 0;
        EXPECT_EQ(files::removeLeftTemporaryFolders(folder.path(), ownToo), expected);
        for (const auto& c : cases) {
            std::error_code ec;
            const bool exists = fs::symlink_status(folder.path() / c.name, ec).type() != fs::file_type::not_found;
            EXPECT_EQ(exists, !(ownToo ? c.leftForOwn : c.leftForOthers)) << c.name;
        }
        EXPECT_TRUE(fs::is_directory(target)) << "a link's target went with it";
    }
}

// In a sticky world-writable folder (such as /tmp) a link is followed only when it belongs to the
// user who writes or to the folder's owner; another user's link there would otherwise choose what
// is replaced (their link to the writer's own files). Elsewhere every link is followed.
TEST(AtomicFile, ALinkInASharedFolderIsFollowedOnlyWhenTheKernelWouldFollowIt) {
    struct Case {
        const char* what;
        unsigned folderMode;
        bool folderOfOther;  // the folder holding the link belongs to the other user
        bool linkOfOther;    // the link belongs to the other user
        bool throughOwnLink; // the name written is our own link (elsewhere) to the link in the folder
        bool followed;
    };
    const Case cases[] = {
        {"another's link in a sticky shared folder", 01777, false, true, false, false},
        {"another's link reached through our own link", 01777, false, true, true, false},
        {"our own link in a sticky shared folder", 01777, false, false, false, true},
        {"the folder owner's link in their sticky shared folder", 01777, true, true, false, true},
        {"another's link in a shared folder without the sticky bit", 0777, false, true, false, true},
        {"another's link in a sticky folder only its owner writes", 01755, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder root;
        const fs::path victim = root.path() / "home" / ".bashrc";
        const fs::path shared = root.path() / "shared";
        fs::create_directories(victim.parent_path());
        fs::create_directories(shared);
        writeFile(victim, "the victim's own\n");
        ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
        const fs::path link = shared / "out.json";
        fs::create_symlink(victim, link);
        if (c.linkOfOther && ::lchown(link.c_str(), OTHER_USER, OTHER_USER) != 0) {
            GTEST_SKIP() << "giving a link to another user needs root: " << std::strerror(errno);
        }
        if (c.folderOfOther) {
            ASSERT_EQ(::chown(shared.c_str(), OTHER_USER, OTHER_USER), 0) << std::strerror(errno);
        }
        fs::path written = link;
        if (c.throughOwnLink) {
            written = root.path() / "mine.json";
            fs::create_symlink(link, written);
        }

        std::error_code refusal;
        try {
            files::writeFileAtomically(written, "written\n", files::FileMode::likeUserFile());
        } catch (const fs::filesystem_error& e) {
            refusal = e.code();
        }
        if (c.followed) {
            EXPECT_FALSE(refusal) << refusal.message();
            EXPECT_EQ(readFile(victim), "written\n");
        } else {
            EXPECT_EQ(refusal, std::error_code(EPERM, std::generic_category())) << refusal.message();
            EXPECT_EQ(readFile(victim), "the victim's own\n");
        }
        // The link itself stays either way, and nothing else is left in the folder.
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), victim);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(shared)) ++entries;
        EXPECT_EQ(entries, 1u);
        std::size_t homeEntries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(victim.parent_path())) ++homeEntries;
        EXPECT_EQ(homeEntries, 1u) << "a temporary file was left beside the victim";
    }
}

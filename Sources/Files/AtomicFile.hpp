// Writing a file whole, and making folders private: the one writer of every library, so the mode of
// what Talkweft writes is decided here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace files {

// Permission bits of what only the user may read: the application's data (history, settings, log).
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
inline constexpr unsigned PRIVATE_FOLDER_MODE = 0700;

// The mode a written file gets.
struct FileMode {
    // `bits` exactly, whatever the umask and the mode of the file replaced.
    static constexpr FileMode exactly(unsigned bits) { return FileMode{bits, false}; }
    // What a user's file gets from any program: the mode of the file replaced, else what the
    // kernel gives a new file of mode 0666 in its folder (the folder's default ACL cut to 0666, or
    // what the umask leaves of it).
    static constexpr FileMode likeUserFile() { return FileMode{0666, true}; }

    unsigned bits = PRIVATE_FILE_MODE;
    bool keepsReplaced = false;
};

// The name of writeFileAtomically's temporary folders begins with this.
inline constexpr std::string_view TEMPORARY_FOLDER_PREFIX = ".tmp-";

// Replaces `file` with `bytes` so that readers see the old or the new content, never a part: the
// bytes go to a file in a hidden private folder beside it (".tmp-<pid>-" and eight random letters
// or digits, so any name that fits the folder leaves room for it and the maker of a folder left
// behind can be told; 0700, so no one else can open the file while it fills), are flushed to the
// disk, given their mode and renamed over `file`; the private folder is then removed. (The rename
// itself is made durable by syncFolder on the file's folder.) On a filesystem that keeps no Unix modes (exFAT, FAT and the like) everything shows
// the mount's mode: the folder and the file are used with it. Where modes are kept but the file's
// mode change is refused (a sandbox's policy, a FUSE layer), the write is refused when the file
// would give group or others more than its mode. A symbolic link at `file` is followed: the file it
// leads to is replaced (in its own folder) and the link stays. In a sticky world-writable folder a
// link is followed only when it belongs to the user who writes or to the folder's owner; another's
// link there is refused (EPERM), as the kernel refuses to follow it. Throws
// std::filesystem::filesystem_error on failure, leaving `file` as it was and nothing temporary
// behind. Safe to call from any thread; two writes of one file at once leave one of the two.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, FileMode mode);

// Bytes written whole and flushed to the disk as writeFileAtomically writes them, in a private
// temporary folder of `folder`, but not yet given a name there: moveTo gives it one. Until then no
// one sees the file under any name of its own (a program that ends leaves the temporary folder,
// which removeLeftTemporaryFolders takes); one never moved is removed with its folder when
// destroyed. For a caller that must choose the name at the moment the file lands. Neither copied
// nor moved.
class StagedFile {
public:
    // Throws std::filesystem::filesystem_error (naming `folder`) on failure, leaving nothing
    // behind. With FileMode::likeUserFile the file gets what a new file gets in the folder.
    StagedFile(const std::filesystem::path& folder, std::string_view bytes, FileMode mode);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Renames the file to `file` (in the same filesystem as the folder; a file of that name is
    // replaced), once. Throws std::filesystem::filesystem_error on failure, the file still staged.
    void moveTo(const std::filesystem::path& file);

private:
    friend void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, FileMode mode);
    // `finalMode`, when given, is set once the bytes are written; errors name `named`.
    StagedFile(const std::filesystem::path& folder, std::string_view bytes, unsigned createBits, std::optional<unsigned> finalMode,
               const std::filesystem::path& named);
    void release();

    std::string privateFolder_;
    int folderFd_ = -1;
    bool staged_ = false;
};

// Whether `path` is a temporary folder of writeFileAtomically whose maker has ended, so that it can
// be removed: named ".tmp-<pid>-" and eight letters or digits with a pid no process has, or
// ".tmp-" and eight letters or digits (the form of earlier versions, whose maker cannot be told:
// taken for gone, as such folders were before), a folder (not a link) holding nothing or only the
// file that was filling. A folder of this process counts only with `ownToo` (the caller knows that
// none of its writes fills one there now). A folder whose pid another process has taken since (a
// reused pid) is kept until that process is gone too; so is one made by a program in another pid
// namespace whose pid is in use here. Any failure to look counts as not left. Thread-safe.
bool isLeftTemporaryFolder(const std::filesystem::path& path, bool ownToo);

// Removes the entries of `folder` that isLeftTemporaryFolder(entry, ownToo) judges left, with the
// file in each; failures are ignored (the folder stays for a later call). Returns how many went.
std::size_t removeLeftTemporaryFolders(const std::filesystem::path& folder, bool ownToo);

// Whether the process `pid` has ended (no process has the pid); one of another user lives.
bool processEnded(long pid);

// Removes the entries of `folder` that `left` picks, each with what it holds; failures are ignored
// (the entry stays for a later call). Returns how many went.
std::size_t removeEntriesWhere(const std::filesystem::path& folder, const std::function<bool(const std::filesystem::path&)>& left);

// Makes the entries of `folder` durable: what was renamed into it or made in it survives a crash
// of the system. A filesystem that cannot sync a folder (EINVAL, ENOTSUP) counts as done. Throws
// std::filesystem::filesystem_error on another failure. Thread-safe.
void syncFolder(const std::filesystem::path& folder);

// Creates `dir` and its missing parents, each new folder with PRIVATE_FOLDER_MODE; folders that
// exist keep their mode. Returns false with `ec` set on failure.
bool createPrivateFolders(const std::filesystem::path& dir, std::error_code& ec);
// The same, throwing std::filesystem::filesystem_error.
void createPrivateFolders(const std::filesystem::path& dir);

}  // namespace files

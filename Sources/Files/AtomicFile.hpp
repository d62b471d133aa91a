// Writing a file whole, and making folders private: the one writer of every library, so the mode of
// what Talkweft writes is decided here.
#pragma once

#include <filesystem>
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

// Replaces `file` with `bytes` so that readers see the old or the new content, never a part: the
// bytes go to a file in a hidden private folder beside it (".tmp-" and a short random name, so any
// name that fits the folder leaves room for it; 0700, so no one else can open the file while it
// fills), are flushed to the disk, given their mode and renamed over `file`; the private folder is
// then removed. On a filesystem that keeps no Unix modes (exFAT, FAT and the like) everything shows
// the mount's mode: the folder and the file are used with it. Where modes are kept but the file's
// mode change is refused (a sandbox's policy, a FUSE layer), the write is refused when the file
// would give group or others more than its mode. A symbolic link at `file` is followed: the file it
// leads to is replaced (in its own folder) and the link stays. In a sticky world-writable folder a
// link is followed only when it belongs to the user who writes or to the folder's owner; another's
// link there is refused (EPERM), as the kernel refuses to follow it. Throws
// std::filesystem::filesystem_error on failure, leaving `file` as it was and nothing temporary
// behind. Safe to call from any thread; two writes of one file at once leave one of the two.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, FileMode mode);

// Creates `dir` and its missing parents, each new folder with PRIVATE_FOLDER_MODE; folders that
// exist keep their mode. Returns false with `ec` set on failure.
bool createPrivateFolders(const std::filesystem::path& dir, std::error_code& ec);
// The same, throwing std::filesystem::filesystem_error.
void createPrivateFolders(const std::filesystem::path& dir);

}  // namespace files

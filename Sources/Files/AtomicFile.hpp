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
    // process's umask leaves of 0666.
    static constexpr FileMode likeUserFile() { return FileMode{0666, true}; }

    unsigned bits = PRIVATE_FILE_MODE;
    bool keepsReplaced = false;
};

// Replaces `file` with `bytes` so that readers see the old or the new content, never a part: the
// bytes go to a hidden temporary file beside it (".tmp-" and a short random name, so any name that
// fits the folder leaves room for it), created 0600 so no one else can open it while it fills, flushed
// to the disk, given its mode and renamed over `file`. A symbolic link at `file` is followed: the
// file it leads to is replaced (in its own folder) and the link stays. In a sticky world-writable
// folder a link is followed only when it belongs to the user who writes or to the folder's owner;
// another's link there is refused (EPERM), as the kernel refuses to follow it. Throws
// std::filesystem::filesystem_error on failure, leaving `file` as it was and no temporary file behind.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, FileMode mode);

// Creates `dir` and its missing parents, each new folder with PRIVATE_FOLDER_MODE; folders that
// exist keep their mode. Returns false with `ec` set on failure.
bool createPrivateFolders(const std::filesystem::path& dir, std::error_code& ec);
// The same, throwing std::filesystem::filesystem_error.
void createPrivateFolders(const std::filesystem::path& dir);

}  // namespace files

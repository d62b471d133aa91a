// The one writer that replaces a file whole: which file a link at the written name leads it to.
#include "Files/AtomicFile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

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

}  // namespace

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

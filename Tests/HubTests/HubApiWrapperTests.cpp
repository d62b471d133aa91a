#include "DaroriCore/HubApiWrapper.hpp"
#include "DaroriCore/DaroriCoreError.hpp"
#include "DaroriCore/External/Hub/HubError.hpp"
#include "DaroriCore/Logging.hpp"
#include "DaroriCore/UserDirs.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TempFolder.hpp"

using namespace darori;
using hubtests::TempFolder;
using hubtests::writeFile;

namespace {

// Sets (or, for nullptr, unsets) environment variables for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            value ? setenv(name, value, 1) : unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(HubEnvironment, TokenAndEndpointRules) {
    struct Case {
        const char* hub;
        const char* model;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"h", "m", "h"}, {"", "m", "m"}, {nullptr, "m", "m"}, {"", "", std::nullopt}, {nullptr, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv env{{"HUB_TOKEN", c.hub}, {"MODEL_HUB_TOKEN", c.model}};
        EXPECT_EQ(HubApi::hubTokenFromEnv(), c.token) << (c.hub ? c.hub : "unset") << " / " << (c.model ? c.model : "unset");
    }
    {
        ScopedEnv env{{"HUB_ENDPOINT", ""}};
        EXPECT_EQ(HubApi::hubEndpointFromEnv(), "");
    }
    ScopedEnv env{{"HUB_ENDPOINT", nullptr}};
    EXPECT_EQ(HubApi::hubEndpointFromEnv(), "") << "there is no built-in hub";
}

// Without a hub address every hub operation fails at once, before a request or a cache file, with
// an error that says how to give one and how to do without.
TEST(HubEnvironment, WithoutAnEndpointNothingIsSentOrCached) {
    TempFolder cache;
    ScopedEnv env{{"HUB_ENDPOINT", nullptr}, {"CI_DISABLE_NETWORK_MONITOR", "1"}};
    const std::string message =
        "No model hub address is set: set HUB_ENDPOINT to the model hub's address, or import a checkpoint already on "
        "disk with `talkweft --import-model`";
    const HubApiWrapper::Repo repo{"openai/whisper-tiny", HubApiWrapper::RepoType::models};
    for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const HubApiWrapper hub(cache.path(), std::nullopt, given);
        const std::function<void()> operations[] = {
            [&] { hub.getFilenames(repo); },
            [&] { hub.snapshot(repo, "main", {"config.json"}); },
            [&] { hub.snapshot(repo); },
        };
        for (const auto& operation : operations) {
            try {
                operation();
                ADD_FAILURE() << "succeeded without a hub";
            } catch (const Hub::HubClientError& e) {
                EXPECT_EQ(e.kind(), Hub::HubClientError::Kind::endpointMissing);
                EXPECT_EQ(std::string(e.what()), message);
            }
        }
        HubApi::HubFileDownloader downloader{std::make_shared<const HubApi>(hub.impl),
                                             {"openai/whisper-tiny", HubApi::RepoType::models}, "main", cache.path() / "r",
                                             cache.path() / "r/.cache", "config.json", std::nullopt, given, false};
        try {
            downloader.download();
            ADD_FAILURE() << "downloaded without a hub";
        } catch (const Hub::HubClientError& e) {
            EXPECT_EQ(e.kind(), Hub::HubClientError::Kind::endpointMissing);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache.path())) << "nothing is written";
}

TEST(HubApiWrapper, ConstructionDefaultsAndTokenLine) {
    TempFolder documents;
    ScopedEnv env{{"HUB_TOKEN", "from-env"}, {"MODEL_HUB_TOKEN", nullptr}, {"XDG_DOCUMENTS_DIR", documents.path().c_str()},
                  {"XDG_CONFIG_HOME", documents.path().c_str()},
                  {"CI_DISABLE_NETWORK_MONITOR", "1"}, {"HUB_ENDPOINT", "http://127.0.0.1:1"}};
    testing::internal::CaptureStdout();
    const HubApiWrapper empty(std::nullopt, std::string());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ got token\n") << "an empty token is a token given";
    EXPECT_EQ(empty.impl.hubToken, "");
    EXPECT_EQ(empty.impl.downloadBase, documents.path() / "modelhub");
    EXPECT_EQ(empty.impl.endpoint, "http://127.0.0.1:1");
    EXPECT_EQ(empty.impl.useOfflineMode, std::nullopt);
    EXPECT_EQ(empty.localRepoLocation({"zevidirev/zadezariro-coreml", HubApiWrapper::RepoType::datasets}),
              documents.path() / "modelhub/datasets/zevidirev/zadezariro-coreml");
    EXPECT_THROW(empty.localRepoLocation({"../../etc", HubApiWrapper::RepoType::models}), DaroriCoreError);

    EXPECT_EQ(HubApiWrapper().impl.hubToken, "from-env");
    unsetenv("HUB_TOKEN");
    testing::internal::CaptureStdout();
    EXPECT_EQ(HubApiWrapper().impl.hubToken, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "🔴 NO TOKEN **\n");
    setenv("CI_DISABLE_NETWORK_MONITOR", "true", 1);
    testing::internal::CaptureStdout();
    HubApiWrapper quiet;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(HubApiWrapper, RepoKindsAndJSON) {
    using Repo = HubApiWrapper::Repo;
    using RepoType = HubApiWrapper::RepoType;
    EXPECT_EQ(HubApiWrapper::repoType("spaces"), RepoType::spaces);
    EXPECT_EQ(HubApiWrapper::repoType("Models"), std::nullopt);
    EXPECT_EQ(nlohmann::ordered_json(Repo{"a/b", RepoType::models}).dump(), R"({"id":"a/b","type":"models"})");
    EXPECT_EQ(nlohmann::ordered_json::parse(R"({"id":"a/b","type":"spaces"})").get<Repo>(), (Repo{"a/b", RepoType::spaces}));
    EXPECT_THROW(nlohmann::ordered_json::parse(R"({"id":"a/b","type":"model"})").get<Repo>(), nlohmann::ordered_json::exception);
    EXPECT_THROW(nlohmann::ordered_json::parse(R"({"id":"a/b"})").get<Repo>(), nlohmann::ordered_json::exception);
    const Repo models{"a/b", RepoType::models}, spaces{"a/b", RepoType::spaces};
    EXPECT_NE(models, spaces);
    EXPECT_NE(std::hash<Repo>()(models), std::hash<Repo>()(spaces));
    EXPECT_EQ(HubApiWrapper::convert(spaces), (HubApi::Repo{"a/b", HubApi::RepoType::spaces}));
}

TEST(GetFileUrls, SkipsHiddenEntriesAndPassesOnUnreadableOnes) {
    TempFolder folder;
    writeFile(folder / "a.bin", "a");
    writeFile(folder / ".hidden", "h");
    writeFile(folder / ".cache/x.metadata", "m");
    writeFile(folder / "sub/b.bin", "b");
    std::filesystem::create_symlink(folder / "a.bin", folder / "sub/link.bin");
    std::filesystem::create_symlink("nowhere", folder / "sub/dangling");
    std::vector<std::string> names;
    for (const auto& file : getFileUrls(folder.path())) names.push_back(file.lexically_relative(folder.path()).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "sub/b.bin", "sub/link.bin"}));
    EXPECT_TRUE(getFileUrls(folder / "missing").empty());

    // A link that loops cannot be told a file or not: the listing fails, naming it, rather than
    // answering without it.
    std::filesystem::create_symlink("loop", folder / "sub/loop");
    try {
        getFileUrls(folder.path());
        ADD_FAILURE() << "no error";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.path1(), folder / "sub/loop") << e.what();
        EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels) << e.what();
    }
}

// A chain of folders below `top` made through descriptors until its path is longer than a path
// may be: the deepest one cannot be opened by its path (ENAMETOOLONG, also for root). The
// folders are renamed short again at the end so that they can be removed.
class TooDeepFolder {
public:
    explicit TooDeepFolder(const std::filesystem::path& top) {
        const std::string name(200, 'd');
        int parent = ::open(top.c_str(), O_DIRECTORY | O_CLOEXEC);
        for (std::size_t length = top.string().size(); length < PATH_MAX && parent >= 0; length += name.size() + 1) {
            levels_.push_back(parent);
            if (::mkdirat(parent, name.c_str(), 0700) != 0) ADD_FAILURE() << std::strerror(errno);
            parent = ::openat(parent, name.c_str(), O_DIRECTORY | O_CLOEXEC);
        }
        if (parent < 0) {
            ADD_FAILURE() << std::strerror(errno);
            return;
        }
        const int file = ::openat(parent, "deep.bin", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (file < 0) ADD_FAILURE() << std::strerror(errno);
        ::close(file);
        levels_.push_back(parent);
    }
    ~TooDeepFolder() {
        for (std::size_t i = 0; i + 1 < levels_.size(); ++i) ::renameat(levels_[i], std::string(200, 'd').c_str(), levels_[i], "d");
        for (const int fd : levels_) ::close(fd);
    }
    TooDeepFolder(const TooDeepFolder&) = delete;
    TooDeepFolder& operator=(const TooDeepFolder&) = delete;

private:
    std::vector<int> levels_;
};

TEST(GetFileUrls, ASubfolderThatCannotBeOpenedIsPassedOverSilently) {
    TempFolder folder;
    writeFile(folder / "a.bin", "a");
    writeFile(folder / "z/b.bin", "b");
    const TooDeepFolder deep(folder.path());
    std::vector<std::string> lines;
    Logging::updateLogLevel(Logging::LogLevel::debug);
    Logging::updateCallback([&lines](const std::string& line) { lines.push_back(line); });
    std::vector<std::string> names;
    for (const auto& file : getFileUrls(folder.path())) names.push_back(file.lexically_relative(folder.path()).string());
    Logging::updateCallback(nullptr);
    Logging::updateLogLevel(Logging::LogLevel::none);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "z/b.bin"}));
    EXPECT_EQ(lines, std::vector<std::string>{});
}

TEST(HubApiWrapper, TheDocumentsFolderIsTheOneTheDesktopNames) {
    TempFolder home;
    ScopedEnv env{{"HOME", home.path().c_str()}, {"XDG_CONFIG_HOME", nullptr}, {"XDG_DOCUMENTS_DIR", nullptr},
                  {"CI_DISABLE_NETWORK_MONITOR", nullptr}};
    EXPECT_EQ(HubApiWrapper::documentsFolder(), home.path() / "Documents");
    // A German desktop's folders, as xdg-user-dirs writes them.
    writeFile(home / ".config/user-dirs.dirs",
              "# This file is written by xdg-user-dirs-update\n"
              "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(HubApiWrapper::documentsFolder(), home.path() / "Dokumente");
    EXPECT_EQ(HubApiWrapper().impl.downloadBase, home.path() / "Dokumente/modelhub");
    writeFile(home / "elsewhere/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
    setenv("XDG_CONFIG_HOME", (home / "elsewhere").c_str(), 1);
    EXPECT_EQ(HubApiWrapper::documentsFolder(), std::filesystem::path("/srv/docs"));
}

TEST(UserDirs, LinesOfAUserDirsFile) {
    const std::filesystem::path home = "/home/ana";
    const struct {
        const char* text;
        std::optional<std::filesystem::path> folder;
    } cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", "/home/ana/Dokumente"},
        {"  XDG_DOCUMENTS_DIR = \"/data/Mes documents\"  # moved", "/data/Mes documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/ana"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/a\\\"b\\\\c\"", "/home/ana/a\"b\\c"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/one\"\nXDG_DOCUMENTS_DIR=\"$HOME/two\"", "/home/ana/two"},  // the last one counts
        {"XDG_DOCUMENTS_DIR=\"$HOME/ok\"\nXDG_DOCUMENTS_DIR=\"relative\"", "/home/ana/ok"},  // a bad line is skipped
        {"#XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"relative/Docs\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOMEDocs\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME/unclosed", std::nullopt},
        {"XDG_DOCUMENTS_DIR=$HOME/Docs", std::nullopt},
        {"XDG_DOCUMENTS_DIRS=\"$HOME/Docs\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Docs\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(userDirFromText(c.text, "XDG_DOCUMENTS_DIR", home), c.folder) << c.text;
}

#include "Cancellation/Cancellation.hpp"
#include "DaroriCore/External/Hub/HubApi.hpp"
#include "DaroriCore/External/Hub/Downloader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include <sys/inotify.h>
#include <unistd.h>

#include "HubServer.hpp"

using namespace darori;
using hubtests::HubServer;
using hubtests::readFile;
using hubtests::errorText;
using hubtests::TempFolder;
using hubtests::writeFile;

namespace {

const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";

struct HubCacheTest : ::testing::Test {
    HubCacheTest() {
        hub->endpoint = server.endpoint();
        hub->downloadBase = cache.path();
        hub->useOfflineMode = false;
    }

    HubApi::HubFileDownloader file(const std::string& name) const {
        const auto repo = hub->repoFolder(REPO);
        return {hub, REPO, "main", repo, HubApi::metadataFolder(repo), name, std::nullopt, server.endpoint(), false};
    }
    std::filesystem::path cached(const std::string& name) const { return hub->repoFolder(REPO) / name; }
    std::filesystem::path metadata(const std::string& name) const {
        return HubApi::metadataFolder(hub->repoFolder(REPO)) / (name + ".metadata");
    }
    std::size_t gets() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r["method"] == "GET";
        return n;
    }

    static inline const HubApi::Repo REPO{"owner/repo", HubApi::RepoType::models};
    HubServer server;
    TempFolder cache;
    std::shared_ptr<HubApi> hub = std::make_shared<HubApi>();
};

// What happens to the entries of some folders, in order ("create NAME", "delete NAME",
// "moved NAME" for a rename into the folder, "write NAME" for a file closed after writing), as
// the kernel queued it: read after the fact, nothing is missed and nothing waits.
class FolderWatch {
public:
    explicit FolderWatch(const std::vector<std::filesystem::path>& folders) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const auto& folder : folders) {
            if (inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
                ADD_FAILURE() << "cannot watch " << folder << ": " << std::strerror(errno);
        }
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    std::vector<std::string> events() const {
        std::vector<std::string> out;
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string name = event->len ? event->name : "";
                if (event->mask & IN_CREATE) out.push_back("create " + name);
                if (event->mask & IN_DELETE) out.push_back("delete " + name);
                if (event->mask & IN_MOVED_TO) out.push_back("moved " + name);
                if (event->mask & IN_CLOSE_WRITE) out.push_back("write " + name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return out;
    }

private:
    int fd_;
};

}  // namespace

TEST_F(HubCacheTest, FreshFileKeptStaleFileFetched) {
    server.addFile("owner/repo", "sub/file.bin", "version one");
    std::vector<double> fractions;
    const auto path = file("sub/file.bin").download([&](double f, std::optional<double>) { fractions.push_back(f); });
    EXPECT_EQ(path, cached("sub/file.bin"));
    EXPECT_EQ(readFile(path), "version one");
    EXPECT_EQ(fractions, std::vector<double>{0.0}) << "a small file: only the transfer's starting point";
    const auto record = hub->readDownloadMetadata(metadata("sub/file.bin"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->commitHash, COMMIT);
    EXPECT_EQ(record->etag, HubApi::computeFileHash(path));
    EXPECT_EQ(record->filename, "file.bin");
    EXPECT_GT(record->timestamp, 1.7e9);

    // Same commit: kept after one HEAD, without reading the file.
    file("sub/file.bin").download();
    EXPECT_EQ(gets(), 1u);

    // A new commit with new content: fetched again.
    server.addFile("owner/repo", "sub/file.bin", "version two");
    server.configure({{"commit", "fedcba9876543210fedcba9876543210fedcba98"}});
    EXPECT_EQ(readFile(file("sub/file.bin").download()), "version two");
    EXPECT_EQ(gets(), 2u);
    EXPECT_EQ(hub->readDownloadMetadata(metadata("sub/file.bin"))->commitHash, "fedcba9876543210fedcba9876543210fedcba98");
}

TEST_F(HubCacheTest, EveryProgressReportOfTheTransferReachesTheHandlerAndNothingFollowsTheFile) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t partial;  // bytes already in the incomplete file
        std::vector<std::pair<double, bool>> reports;  // fraction, speed given
    };
    const std::size_t FLUSH = Downloader::FLUSH_SIZE;
    const Case cases[] = {
        {"a small file", 3000, 0, {{0.0, false}}},
        {"a resumed file", 3000, 1200, {{0.4, false}}},
        {"exactly one flush", FLUSH, 0, {{0.0, false}, {1.0, true}}},
        {"a partial file that holds every byte", 3000, 3000, {{1.0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(cache.path() / "models");
        const std::string name = std::string(c.name) + ".bin";
        std::string content(c.size, 'p');
        content.front() = c.name[0];
        server.addFile("owner/repo", name, content);
        const std::string sha = HubApi::computeFileHash(server.root() / "models/owner/repo" / name);
        if (c.partial) writeFile(HubApi::metadataFolder(hub->repoFolder(REPO)) / (name + "." + sha + ".incomplete"), content.substr(0, c.partial));
        std::vector<std::pair<double, bool>> reports;
        const auto path = file(name).download([&](double f, std::optional<double> speed) { reports.emplace_back(f, speed.has_value()); });
        EXPECT_TRUE(readFile(path) == content);
        EXPECT_EQ(reports, c.reports);
    }
}

TEST_F(HubCacheTest, ATransferIsCancelledWithItsCallingTask) {
    const std::string content(1024 * 1024, 'c');
    server.addFile("owner/repo", "f.bin", content);
    const std::string sha = HubApi::computeFileHash(server.root() / "models/owner/repo/f.bin");
    server.configure({{"slow", 0.2}});
    std::stop_source task;
    const cancellation::CancellationScope scope(task.get_token());
    try {
        // The hub would take seconds; the transfer stops at the first report.
        file("f.bin").download([&](double, std::optional<double>) { task.request_stop(); });
        ADD_FAILURE() << "no error";
    } catch (const URLError& e) {
        EXPECT_EQ(e.code(), URLError::Code::cancelled) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(cached("f.bin")));
    EXPECT_FALSE(std::filesystem::exists(metadata("f.bin")));
    EXPECT_TRUE(std::filesystem::exists(HubApi::metadataFolder(hub->repoFolder(REPO)) / ("f.bin." + sha + ".incomplete")))
        << "kept for the next attempt";
}

TEST_F(HubCacheTest, CachedFileJudgedByEtagOrHash) {
    const std::string content = "cached content";
    server.addFile("owner/repo", "f.bin", content);
    const std::string sha = HubApi::computeFileHash(server.root() / "models/owner/repo/f.bin");
    struct Case {
        const char* name;
        const char* etagMode;
        std::optional<std::string> metadataText;  // absent: no metadata file
        std::size_t gets;
        std::string log;  // the start of the line logged about the metadata file, if any
    };
    const std::string invalid = "Invalid metadata file " + metadata("f.bin").string() + ": ";
    const Case cases[] = {
        {"no metadata, SHA-256 etag equals the file's hash", "sha256", std::nullopt, 0, ""},
        {"no metadata, 40-digit etag", "git", std::nullopt, 1, ""},
        {"metadata with two lines: deleted, then the hash decides", "sha256", "x\n" + sha, 0,
         invalid + "Invalid metadata: Metadata file is missing required fields. Removing it from disk and continuing."},
        {"metadata with a bad time: deleted", "git", "x\ny\nnot a time\n", 1,
         invalid + "Invalid metadata: Invalid timestamp format. Removing it from disk and continuing."},
        {"metadata with the same etag, commit unknown to the hub", "sha256", "old\n" + sha + "\n1.5\n", 0, ""},
        {"metadata that is not UTF-8: deleted", "sha256", std::string("a\xff\nb\n1\n"), 0,
         "Error reading metadata file " + metadata("f.bin").string() + ": "},
        {"metadata with an encoded surrogate: deleted", "sha256", std::string("a\xed\xa0\x80\nb\n1\n"), 0,
         "Error reading metadata file " + metadata("f.bin").string() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(cache.path() / "models");
        writeFile(cached("f.bin"), content);
        if (c.metadataText) writeFile(metadata("f.bin"), *c.metadataText);
        server.configure({{"etag", c.etagMode}, {"commit", "not-a-commit-hash"}});
        const std::size_t before = gets();
        testing::internal::CaptureStderr();
        file("f.bin").download();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(gets() - before, c.gets);
        EXPECT_EQ(readFile(cached("f.bin")), content);
        const auto record = hub->readDownloadMetadata(metadata("f.bin"));
        ASSERT_TRUE(record) << "recorded after the decision";
        EXPECT_EQ(record->commitHash, "not-a-commit-hash");
        if (c.log.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
    }
}

TEST_F(HubCacheTest, RefusedMetadataAndNames) {
    server.addFile("owner/repo", "f.bin", "x");
    writeFile(cached("f.bin"), "x");
    struct Case {
        nlohmann::json switches;
        std::string name;
        std::string error;
    };
    const std::string missing = "Invalid metadata: File metadata must have been retrieved from server";
    const Case cases[] = {
        {{{"commit", nullptr}}, "f.bin", missing},
        {{{"size", "none"}}, "f.bin", missing},
        {{{"etag", "none"}}, "f.bin", missing},
        {{{"etag", "\"../../../escape\""}}, "f.bin", "Invalid metadata: the etag \"../../../escape\" cannot name a cache file"},
        {nlohmann::json::object(), "../outside.bin", "Download failed: the file name \"../outside.bin\" leaves the repository folder"},
        {nlohmann::json::object(), "/etc/passwd", "Download failed: the file name \"/etc/passwd\" leaves the repository folder"},
    };
    for (const Case& c : cases) {
        server.configure({{"commit", COMMIT}, {"size", "content-length"}, {"etag", "sha256"}, {"headers", nlohmann::json::object()}});
        server.configure(c.switches);
        EXPECT_EQ(errorText([&] { file(c.name).download(); }), c.error) << c.switches.dump();
    }
    EXPECT_EQ(gets(), 0u);
    EXPECT_FALSE(std::filesystem::exists(cache.path() / "models/owner/outside.bin"));
}

// A cached copy current by its record's etag or by its content is returned before anything that
// concerns a transfer is looked at: a size below zero, an etag too long to name the partial file.
// Without one the transfer fails: past a size below zero with the first byte (nothing of it kept),
// on an etag too long where the partial file is created, with the file system's error (marked as
// the hub's doing).
TEST_F(HubCacheTest, TheCachedCopyIsJudgedBeforeTheTransfer) {
    server.addFile("owner/repo", "f.bin", "x");
    const std::string longEtag(250, 'e');
    const nlohmann::json negativeSize = {{"headers", {{"X-Linked-Size", "-7"}}}};
    const nlohmann::json tooLongEtag = {{"etag", "\"" + longEtag + "\""}};
    struct Case {
        const char* what;
        nlohmann::json switches;
        bool cachedCopy;  // f.bin is in the cache, with a record of the long etag under another commit
        std::size_t gets;
        std::function<bool(const std::exception&)> failure;  // none: the cached copy is returned
    };
    const Case cases[] = {
        {"a size below zero, current by content", negativeSize, true, 0, nullptr},
        {"an etag too long for a file name, current by the record", tooLongEtag, true, 0, nullptr},
        {"a size below zero, nothing cached", negativeSize, false, 1,
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const Downloader::DownloadError*>(&e);
             return error && error->kind() == Downloader::DownloadError::Kind::unexpectedError;
         }},
        {"an etag too long for a file name, nothing cached", tooLongEtag, false, 0,
         [](const std::exception& e) {
             // The file system's own error, marked as the hub's doing.
             const auto* error = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
             return error && error->code() == std::errc::filename_too_long && dynamic_cast<const HubFileNameTooLongError*>(&e);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(cache.path() / "models");
        if (c.cachedCopy) {
            writeFile(cached("f.bin"), "x");
            writeFile(metadata("f.bin"), "an-older-commit\n" + longEtag + "\n0\n");
        }
        server.configure({{"commit", COMMIT}, {"size", "content-length"}, {"etag", "sha256"}, {"headers", nlohmann::json::object()}});
        server.configure(c.switches);
        const std::size_t before = gets();
        std::optional<std::string> refusal;
        try {
            EXPECT_EQ(file("f.bin").download(), cached("f.bin"));
        } catch (const std::exception& e) {
            refusal = e.what();
            EXPECT_TRUE(c.failure && c.failure(e)) << e.what();
        }
        EXPECT_EQ(gets() - before, c.gets);
        if (c.failure) {
            EXPECT_TRUE(refusal) << "no failure";
            EXPECT_FALSE(std::filesystem::exists(cached("f.bin")));
            EXPECT_FALSE(std::filesystem::exists(metadata("f.bin")));
        } else {
            EXPECT_FALSE(refusal) << *refusal;
            EXPECT_EQ(readFile(cached("f.bin")), "x");
            const auto record = hub->readDownloadMetadata(metadata("f.bin"));
            ASSERT_TRUE(record);
            EXPECT_EQ(record->commitHash, COMMIT) << "recorded as current";
        }
        // What a partial file there is holds nothing of an answer longer than announced.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cache.path())) {
            if (entry.path().extension() == ".incomplete") {
                EXPECT_EQ(entry.file_size(), 0u) << entry.path();
            }
        }
    }
}

TEST_F(HubCacheTest, AnEtagOrCommitItsRecordCannotHoldIsRefusedBeforeTheTransfer) {
    server.addFile("owner/repo", "f.bin", "x");
    // Line breaks the record's reader splits at, and a blank at the end (inside the quotes) that it trims.
    struct Case {
        std::string etag;    // as sent, quoted
        std::string commit;  // as sent
        std::string error;
    };
    std::vector<Case> cases;
    for (const std::string lineBreak : {"\v", "\f", "\u0085", "\u2028", "\u2029"}) {
        const std::string value = "ab" + lineBreak + "cd";
        cases.push_back({"\"" + value + "\"", COMMIT, "Invalid metadata: the etag \"" + value + "\" cannot be recorded"});
        cases.push_back({"sha256", value, "Invalid metadata: the commit \"" + value + "\" cannot be recorded"});
    }
    cases.push_back({"\"abcd \"", COMMIT, "Invalid metadata: the etag \"abcd \" cannot be recorded"});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.etag) + " " + testing::PrintToString(c.commit));
        std::filesystem::remove_all(cache.path() / "models");
        server.configure({{"etag", c.etag}, {"commit", c.commit}});
        EXPECT_EQ(errorText([&] { file("f.bin").download(); }), c.error);
        EXPECT_FALSE(std::filesystem::exists(cached("f.bin")));
        EXPECT_FALSE(std::filesystem::exists(metadata("f.bin")));
    }
    EXPECT_EQ(gets(), 0u);
}

TEST_F(HubCacheTest, InterruptedDownloadResumesForTheSameEtagOnly) {
    const std::string content(3000, 'a');
    server.addFile("owner/repo", "f.bin", content);
    const std::string sha = HubApi::computeFileHash(server.root() / "models/owner/repo/f.bin");
    server.configure({{"cuts", {1000, 1000, 1000, 1000, 1000, 1000}}});
    Downloader::setRetryDelayForTesting(0.01);
    EXPECT_THROW(file("f.bin").download(), URLError);
    const auto incomplete = HubApi::metadataFolder(hub->repoFolder(REPO)) / ("f.bin." + sha + ".incomplete");
    EXPECT_TRUE(std::filesystem::exists(incomplete));
    EXPECT_FALSE(std::filesystem::exists(cached("f.bin")));
    EXPECT_FALSE(std::filesystem::exists(metadata("f.bin")));

    // Nothing reached the disk before the cuts (no 10 MiB flush); a partial file of the same etag
    // left by an earlier attempt is resumed from its length.
    writeFile(incomplete, content.substr(0, 1200));
    server.configure({{"cuts", nlohmann::json::array()}});
    EXPECT_EQ(readFile(file("f.bin").download()), content);
    EXPECT_EQ(server.requests().back()["headers"]["Range"], "bytes=1200-");
    Downloader::setRetryDelayForTesting(1.0);
}

TEST_F(HubCacheTest, AFullPartialFileIsCheckedBeforeItIsMoved) {
    const std::string content(3000, 'a');
    server.addFile("owner/repo", "f.bin", content);
    const std::string sha = HubApi::computeFileHash(server.root() / "models/owner/repo/f.bin");
    const auto incomplete = HubApi::metadataFolder(hub->repoFolder(REPO)) / ("f.bin." + sha + ".incomplete");
    // Right bytes: moved without a transfer. Wrong bytes of the right length: fetched anew.
    writeFile(incomplete, content);
    EXPECT_EQ(readFile(file("f.bin").download()), content);
    EXPECT_EQ(gets(), 0u);
    std::filesystem::remove(cached("f.bin"));
    std::filesystem::remove(metadata("f.bin"));
    writeFile(incomplete, std::string(3000, 'z'));
    EXPECT_EQ(readFile(file("f.bin").download()), content);
    EXPECT_EQ(gets(), 1u);
}

TEST_F(HubCacheTest, ADownloadThatDoesNotHashToItsEtagNeverReachesItsPath) {
    server.addFile("owner/repo", "sub/model.bin", "the bytes the hub sends");
    const std::string actual = HubApi::computeFileHash(server.root() / "models/owner/repo/sub/model.bin");
    const std::string claimed(64, 'a');
    const std::string good = "the bytes of an earlier commit";
    const std::string oldCommit = "fedcba9876543210fedcba9876543210fedcba98";
    const auto incomplete = HubApi::metadataFolder(hub->repoFolder(REPO)) / ("sub/model.bin." + claimed + ".incomplete");
    for (const bool cachedBefore : {false, true}) {
        SCOPED_TRACE(cachedBefore ? "a good copy of an earlier commit in place" : "nothing cached");
        std::filesystem::remove_all(cache.path() / "models");
        std::filesystem::create_directories(cached("sub/model.bin").parent_path());
        std::filesystem::create_directories(metadata("sub/model.bin").parent_path());
        if (cachedBefore) {
            writeFile(cached("sub/model.bin"), good);
            hub->writeDownloadMetadata(oldCommit, HubApi::computeFileHash(cached("sub/model.bin")), metadata("sub/model.bin"));
        }
        server.configure({{"etag", "\"" + claimed + "\""}});
        bool completed = false;
        FolderWatch watch({cached("sub/model.bin").parent_path(), metadata("sub/model.bin").parent_path()});
        EXPECT_EQ(errorText([&] { file("sub/model.bin").download([&](double f, std::optional<double>) { completed |= f == 1.0; }); }),
                  "File integrity check failed: Hash mismatch for sub/model.bin: the hub's SHA-256 is " + claimed +
                      ", the downloaded file's is " + actual);
        EXPECT_FALSE(completed);
        // The partial file was checked where it lay: the final path and the record saw nothing.
        const auto events = watch.events();
        for (const auto& event : events) EXPECT_NE(event.substr(event.find(' ') + 1), "model.bin") << "at the final path: " << event;
        EXPECT_EQ(std::count(events.begin(), events.end(), "delete model.bin.metadata"), 0);
        EXPECT_FALSE(std::filesystem::exists(incomplete));
        if (cachedBefore) {
            EXPECT_EQ(readFile(cached("sub/model.bin")), good);
            const auto record = hub->readDownloadMetadata(metadata("sub/model.bin"));
            ASSERT_TRUE(record) << "the good copy keeps its record";
            EXPECT_EQ(record->commitHash, oldCommit);
            EXPECT_EQ(record->etag, HubApi::computeFileHash(cached("sub/model.bin")));
        } else {
            EXPECT_FALSE(std::filesystem::exists(cached("sub/model.bin")));
            EXPECT_FALSE(std::filesystem::exists(metadata("sub/model.bin")));
        }

        // With the right etag the file is fetched, replaces what was there and is recorded; the
        // old record goes before the file it describes is replaced.
        server.configure({{"etag", "sha256"}});
        FolderWatch replacing({cached("sub/model.bin").parent_path(), metadata("sub/model.bin").parent_path()});
        EXPECT_EQ(readFile(file("sub/model.bin").download()), "the bytes the hub sends");
        EXPECT_EQ(hub->readDownloadMetadata(metadata("sub/model.bin"))->etag, actual);
        if (cachedBefore) {
            const auto order = replacing.events();
            const auto recordGone = std::find(order.begin(), order.end(), "delete model.bin.metadata");
            const auto fileMoved = std::find(order.begin(), order.end(), "moved model.bin");
            EXPECT_TRUE(recordGone < fileMoved && fileMoved != order.end()) << testing::PrintToString(order);
        }
    }
}

TEST_F(HubCacheTest, HashAndMetadataFiles) {
    TempFolder folder;
    writeFile(folder / "empty", "");
    EXPECT_EQ(HubApi::computeFileHash(folder / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    writeFile(folder / "abc", "abc");
    EXPECT_EQ(HubApi::computeFileHash(folder / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(errorText([&] { HubApi::computeFileHash(folder / "none.bin"); }), "File not found: none.bin");

    hub->writeDownloadMetadata("c", "e", folder / "deep/x.bin.metadata");
    const std::string text = readFile(folder / "deep/x.bin.metadata");
    EXPECT_EQ(text.substr(0, 4), "c\ne\n");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    writeFile(folder / "blocker", "a file where a folder is needed");
    EXPECT_EQ(errorText([&] { hub->writeDownloadMetadata("c", "e", folder / "blocker/x.metadata"); })
                  .rfind("Failed to write file: Failed to write metadata to " + (folder / "blocker/x.metadata").string() + ": ", 0),
              0u);
    EXPECT_FALSE(hub->readDownloadMetadata(folder / "absent.metadata"));

    // What would not read back as it was written is refused: not UTF-8, a line break of the
    // reader's, a blank at an end.
    const auto odd = folder / "odd.metadata";
    for (const std::string value : {"a\xff", "a\u2028b", "a\vb", " a"}) {
        EXPECT_EQ(errorText([&] { hub->writeDownloadMetadata(value, "e", odd); }),
                  "Failed to write file: Failed to write metadata to " + odd.string() + ": the commit \"" + value + "\" cannot be recorded");
        EXPECT_EQ(errorText([&] { hub->writeDownloadMetadata("c", value, odd); }),
                  "Failed to write file: Failed to write metadata to " + odd.string() + ": the etag \"" + value + "\" cannot be recorded");
    }
    EXPECT_FALSE(std::filesystem::exists(odd));
}

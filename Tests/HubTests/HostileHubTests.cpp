// The hub client against a hub that answers in bad faith: a listing without end, a body past the
// size it announced, header values no hub sends.
#include "DaroriCore/External/Hub/Downloader.hpp"
#include "DaroriCore/External/Hub/HubApi.hpp"
#include "DaroriCore/External/Hub/URLSession.hpp"

#include <gtest/gtest.h>

#include "HubServer.hpp"

using namespace darori;
using hubtests::errorText;
using hubtests::HubServer;
using hubtests::readFile;
using hubtests::TempFolder;

namespace {

const HubApi::Repo HOSTILE_REPO{"owner/repo", HubApi::RepoType::models};

struct HostileHubTest : ::testing::Test {
    HostileHubTest() {
        hub.endpoint = server.endpoint();
        hub.useOfflineMode = false;
    }
    void SetUp() override { Downloader::setRetryDelayForTesting(0.01); }
    void TearDown() override { Downloader::setRetryDelayForTesting(1.0); }
    HubServer server;
    HubApi hub;
};

}  // namespace

TEST_F(HostileHubTest, AListingPastTheBoundOfAnAnswerInMemoryFails) {
    server.configure({{"listing_size", 128 * 1024 * 1024}});
    EXPECT_EQ(errorText([&] { hub.getFilenames(HOSTILE_REPO); }),
              "Download failed: the answer from " + server.endpoint() +
                  "/api/models/owner/repo/revision/main holds more than the 67108864 bytes an answer read into memory may hold");
}

// The transfer ends as soon as the bytes pass the announced size, and nothing of that answer stays
// in the incomplete file: not even what was written before (a first 10 MiB of 11), which could
// make up the announced size that a later attempt takes for the whole file.
TEST_F(HostileHubTest, ABodyPastItsAnnouncedSizeEndsTheDownloadAndNothingOfItIsKept) {
    for (const std::size_t size : {std::size_t(10), std::size_t(11 * 1024 * 1024)}) {
        SCOPED_TRACE(size);
        TempFolder folder;
        hub.downloadBase = folder.path();
        server.addFile("owner/repo", "model.bin", std::string(size, 'm'));
        server.configure({{"extra", 32 * 1024 * 1024}});
        const std::string url = server.endpoint() + "/owner/repo/resolve/main/model.bin";
        EXPECT_EQ(errorText([&] { hub.snapshot(HOSTILE_REPO); }),
                  "unexpectedError: GET " + url + " sent more than the announced " + std::to_string(size) + " bytes");
        const auto folderOf = folder.path() / "models/owner/repo";
        EXPECT_FALSE(std::filesystem::exists(folderOf / "model.bin"));
        int incompleteFiles = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folderOf)) {
            if (entry.path().extension() != ".incomplete") continue;
            ++incompleteFiles;
            EXPECT_EQ(entry.file_size(), 0u) << entry.path();
        }
        EXPECT_EQ(incompleteFiles, 1);
    }
}

namespace {

// The text whose characters are the given bytes: the test hub writes header values as Latin-1.
std::string asLatin1Characters(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

// Whatever the header values, a download ends with the hub's bytes in place or with an error, and
// never with other bytes at the final path.
TEST_F(HostileHubTest, OddHeaderValuesEndInTheRightFileOrAnError) {
    const std::string content = "weights";
    server.addFile("owner/repo", "model.bin", content);
    {
        // A HEAD announcing fewer bytes than the GET sends.
        TempFolder folder;
        hub.downloadBase = folder.path();
        server.configure({{"headers", {{"Content-Length", "3"}}}});
        EXPECT_EQ(errorText([&] { hub.snapshot(HOSTILE_REPO); }),
                  "unexpectedError: GET " + server.endpoint() + "/owner/repo/resolve/main/model.bin sent more than the announced 3 bytes");
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Content-Length", "-1"},
        {"Content-Length", "18446744073709551616"},
        {"Content-Length", "1e3"},
        {"Content-Length", ""},
        {"Content-Length", "7, 7"},
        {"X-Linked-Size", "-7"},
        {"X-Linked-Size", "99999999999999999999"},
        {"ETag", "\"\""},
        {"ETag", "\"a\x0b\x0c" "b\""},
        {"ETag", "\"\xc2\x85\xe2\x80\xa8\""},
        {"ETag", "\"../../x\""},
        {"ETag", "\"" + std::string(5000, 'e') + "\""},
        {"X-Repo-Commit", "\xc2\x85"},
        {"X-Repo-Commit", "../x"},
        {"Content-Range", "bytes 0-6/7"},
        {"Content-Range", "bytes 99999999999999999999-/*"},
        {"Location", ""},
        {"Location", "http://["},
        {"Transfer-Encoding", "chunked"},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name + ": " + value.substr(0, 40));
        TempFolder folder;
        hub.downloadBase = folder.path();
        server.configure({{"headers", {{name, asLatin1Characters(value)}}}});
        const std::string outcome = errorText([&] { hub.snapshot(HOSTILE_REPO); });
        const auto file = folder.path() / "models/owner/repo/model.bin";
        if (outcome == "no error") {
            EXPECT_EQ(readFile(file), content);
        } else {
            EXPECT_FALSE(std::filesystem::exists(file)) << outcome;
        }
    }
}

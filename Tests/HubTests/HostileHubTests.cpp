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
        hub.downloadBase = cache.path();
        hub.useOfflineMode = false;
    }
    std::filesystem::path repoFolder() const { return cache.path() / "models/owner/repo"; }

    HubServer server;
    TempFolder cache;
    HubApi hub;
};

}  // namespace

TEST_F(HostileHubTest, AListingPastTheBoundOfAnAnswerInMemoryFails) {
    server.configure({{"listing_size", 128 * 1024 * 1024}});
    EXPECT_EQ(errorText([&] { hub.getFilenames(HOSTILE_REPO); }),
              "Download failed: the answer from " + server.endpoint() +
                  "/api/models/owner/repo/revision/main holds more than the 67108864 bytes an answer read into memory may hold");
}

// The whole application on the simulated desktop with the real speech engine: a scripted-decoder
// test model in the application's model folder, the English tokenizer beside it, audio played by
// the simulated microphone while the chord is held, and the transcript pasted into the field.
#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "CycleFixture.hpp"
#include "DaroriCore/External/Hub/Downloader.hpp"
#include "HubServer.hpp"
#include "MLRuntime/WhisperTestModels.hpp"
#include "RetryInterrupted.hpp"
#include "ZadezarIro/Core/ModelImport.hpp"
#include "Platform/Headless/LoginItem.hpp"
#include "Platform/Headless/StatusItem.hpp"
#include "Talkweft/AppDelegate.hpp"
#include "TestSupport.hpp"
#include "ZadezarIro/Core/ZadezarIro.hpp"
#include "ZadezarIro/Core/ZadezarIroConfig.hpp"
#include "SharedFixtures.hpp"

using namespace talkweft;
using namespace talkweft::cycletest;

namespace {

constexpr const char* MODEL = "openai_whisper-tiny.en";
const fs::path TOKENIZER_FIXTURE = fs::path(TALKWEFT_SOURCE_DIR) / "../shared/fixtures/tokenizer-en";

// A named pipe in place of a file: whoever opens it to read waits there until release() has the
// file's bytes written into it.
class FileGate {
public:
    FileGate(fs::path path, std::string bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {
        fs::remove(path_);
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    // Writes the bytes as soon as the reader has opened the pipe.
    void release() {
        writer_ = std::jthread([this] {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            for (std::size_t done = 0; done < bytes_.size();) {
                const ssize_t n = sharedfixtures::retryInterrupted([&] { return ::write(fd, bytes_.data() + done, bytes_.size() - done); });
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    ~FileGate() {
        // A writer still waiting for a reader that never came is let go by a reader of our own.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer_.joinable()) writer_.join();
        if (fd >= 0) ::close(fd);
    }

private:
    fs::path path_;
    std::string bytes_;
    std::jthread writer_;
};

// Voiced, speech-like sound at the microphone's 48 kHz: a 120 Hz voice with falling harmonics
// shaped into four syllables a second.
std::vector<float> speechLikeSound(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double voice = 0;
        for (int harmonic = 1; harmonic <= 20; ++harmonic) voice += std::sin(2 * M_PI * 120.0 * harmonic * t) / harmonic;
        const double syllables = std::max(0.0, std::sin(2 * M_PI * 4.0 * t));
        samples[i] = static_cast<float>(0.2 * syllables * voice);
    }
    return samples;
}

// A standard checkpoint of the tiny shape with one layer and float16 weights (some 40 MB of them),
// with the English tokenizer; its random weights say something random.
void writeTinyCheckpoint(const fs::path& folder) {
    mlruntime::testmodels::CheckpointOptions options;
    options.size = *mlruntime::testmodels::namedSize("tiny");
    options.size.layers = 1;
    options.weightType = mlruntime::DataType::Float16;
    options.tokenizerFolder = TOKENIZER_FIXTURE;
    options.talkative = true;
    mlruntime::testmodels::writeCheckpoint(folder, options);
}

// Serves the checkpoint in `folder` as "openai/whisper-tiny".
void serveCheckpoint(const hubtests::HubServer& hub, const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        hub.addFile("openai/whisper-tiny", entry.path().filename().string(), talkweft::testing::readFile(entry.path()));
}

class EngineCycleTest : public CycleTest {
protected:
    void SetUp() override {
        CycleTest::SetUp();
        controller.reset();
        // Written once per test: the folder lies in the application's model folder, which every
        // test of this program shares.
        fs::remove_all(Paths::models());
        mlruntime::testmodels::FolderOptions options;
        options.size = *mlruntime::testmodels::namedSize("tiny");  // 384 wide, English-only: tiny.en
        options.size.layers = 1;                                   // keeps a window cheap
        options.scripted = true;                                   // speaks " Hello world."
        mlruntime::testmodels::writeModelFolder(modelFolder(MODEL), options);
        fs::create_directories(Paths::models() / "models/openai/whisper-tiny.en");
        for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
            fs::copy_file(TOKENIZER_FIXTURE / file, Paths::models() / "models/openai/whisper-tiny.en" / file);

        settingsStore->update([](Settings& s) { s.whisperModel = MODEL; });
        // Loading the real engine takes seconds, and on a loaded machine more than the loop's
        // usual 20-second guard on waits.
        desktop.loop().setRunUntilLimit(std::chrono::minutes(3));
        controller = std::make_unique<Controller>(*settingsStore);
        controller->store.root = tmp / "History";
        controller->onStatus = [this](const std::string& s) { statuses.push_back(s); };
        controller->hotkeys.start();
    }
    void TearDown() override {
        CycleTest::TearDown();
        fs::remove_all(Paths::models());
    }
    static fs::path modelFolder(const std::string& model) {
        return Paths::models() / "models/zevidirev/zadezariro-coreml" / model;
    }
    // Holds the dictation chord while 1.5 s of speech-like sound plays, then releases it.
    void speak(Controller& c) {
        desktop.keyboard().sendFlags(flags({ModKey::rightOption}));
        ASSERT_TRUE(c.isRecording());
        audio.play(speechLikeSound(1.5));
        desktop.loop().advance(platform::seconds(1.5));
        desktop.keyboard().sendFlags(0);
    }

    std::vector<std::string> statuses;
};

}  // namespace

TEST_F(EngineCycleTest, HeldChordSpeechIsTranscribedByTheEngineAndPasted) {
    LogTail log;
    controller->prepareTranscriber();
    controller->waitForIdle();
    ASSERT_EQ(statuses, (std::vector<std::string>{"Loading speech model…", "Ready"})) << log.text();
    EXPECT_TRUE(log.contains("whisper: loading openai_whisper-tiny.en local=true"));
    EXPECT_TRUE(log.contains("whisper: ready"));

    desktop.keyboard().sendFlags(flags({ModKey::rightOption}));
    ASSERT_TRUE(controller->isRecording());
    audio.playTone(1.5, 0.3f);
    desktop.loop().advance(platform::seconds(1.5));
    desktop.keyboard().sendFlags(0);
    settle();
    EXPECT_EQ(field->text(), "Hello Hello world.") << log.text();
    EXPECT_TRUE(log.contains("transcript: 12 chars"));
    EXPECT_EQ(log.count("whisper: loading"), 1) << "the prepared engine serves the recording";
}


// A checkpoint in the hub's layout (random weights, the tiny.en dimensions with one layer, float16)
// imported as the model the settings name: the held chord's speech goes through the imported mel,
// encoder and decoder and the tokenizer copied beside them. Random weights say something random,
// so the test follows the path, not the words.
TEST_F(EngineCycleTest, AnImportedCheckpointTranscribesAHeldChordsSpeech) {
    fs::remove_all(Paths::models());  // neither the scripted model nor the tokenizer folder stays
    writeTinyCheckpoint(tmp / "checkpoint");
    zadezariro::ModelImport::Options importOptions;
    importOptions.base = Paths::models();
    ASSERT_EQ(zadezariro::ModelImport::importModel((tmp / "checkpoint").string(), MODEL, importOptions), modelFolder(MODEL));

    // Loading this model (twice: prewarm, then load) and decoding a full window of tokens take a
    // few seconds, and on a loaded machine more than the loop's usual 20-second guard.
    desktop.loop().setRunUntilLimit(std::chrono::minutes(3));
    LogTail log;
    controller->prepareTranscriber();
    controller->waitForIdle();
    ASSERT_EQ(statuses, (std::vector<std::string>{"Loading speech model…", "Ready"})) << log.text();
    EXPECT_TRUE(log.contains("whisper: loading openai_whisper-tiny.en local=true"));

    speak(*controller);
    settle();
    ASSERT_TRUE(log.contains("transcript: ")) << log.text();
    EXPECT_FALSE(log.contains("transcript: 0 chars")) << log.text();
    EXPECT_EQ(field->text().rfind("Hello ", 0), 0u) << "the transcript follows the field's text";
    EXPECT_GT(field->text().size(), std::string("Hello ").size()) << "and was pasted";
    EXPECT_EQ(log.count("whisper: loading"), 1) << "the prepared engine serves the recording";
}

TEST_F(EngineCycleTest, ChangingTheModelRebuildsTheTranscriberOnce) {
    fs::copy(modelFolder(MODEL), modelFolder("second-model"), fs::copy_options::recursive);
    controller->prepareTranscriber();
    controller->waitForIdle();
    const auto first = controller->transcriber();
    statuses.clear();

    LogTail log;
    settingsStore->update([](Settings& s) { s.soundCues = false; });
    EXPECT_EQ(controller->transcriber(), first) << "other settings keep the transcriber";
    settingsStore->update([](Settings& s) { s.whisperModel = "second-model"; });
    const auto second = controller->transcriber();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->model(), "second-model");
    settingsStore->update([](Settings& s) { s.language = "en"; });  // the same model again
    controller->waitForIdle();
    EXPECT_EQ(controller->transcriber(), second);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Loading speech model…", "Ready"}));
    EXPECT_EQ(log.count("whisper: loading "), 1);
    EXPECT_TRUE(log.contains("whisper: loading second-model local=true"));

    hold({ModKey::rightOption}, 1.0);
    settle();
    EXPECT_EQ(field->text(), "Hello Hello world.");
    EXPECT_EQ(log.count("whisper: loading "), 1);
}

TEST_F(EngineCycleTest, AReplacedTranscribersLatePreparationLeavesTheStatusAlone) {
    // The first model's preparation waits at its tokenizer settings until the test sends them.
    const fs::path settingsFile = Paths::models() / "models/openai/whisper-tiny.en/tokenizer_config.json";
    FileGate gate(settingsFile, talkweft::testing::readFile(TOKENIZER_FIXTURE / "tokenizer_config.json"));
    LogTail log;
    controller->prepareTranscriber();
    // The next model cannot be prepared (its name would leave the model folder) and fails at once.
    settingsStore->update([](Settings& s) { s.whisperModel = "../other"; });
    const std::string refused = "Speech model \"../other\" is not a model name: choose one under Settings › General › Whisper model";
    ASSERT_TRUE(desktop.loop().runUntil([&] { return statuses.size() == 3; }));
    EXPECT_EQ(statuses.back(), refused);

    gate.release();
    controller->waitForIdle();
    EXPECT_TRUE(log.contains("whisper: ready")) << "the replaced transcriber did get ready";
    EXPECT_EQ(statuses, (std::vector<std::string>{"Loading speech model…", "Loading speech model…", refused}))
        << "and says nothing about the current one";
}

// A model the hub sends so slowly (one 64 KiB block every ten minutes) that its download outlasts
// any test: quitting, or a model change, must cancel it rather than wait for its end.
TEST_F(EngineCycleTest, QuittingOrChangingTheModelCancelsADownloadInProgress) {
    struct Case {
        const char* name;
        bool changeModel;  // else the controller quits
    };
    for (const Case c : {Case{"quit", false}, Case{"model change", true}}) {
        SCOPED_TRACE(c.name);
        hubtests::HubServer hub(nlohmann::json{{"slow", 600}});
        hub.addFile("zevidirev/zadezariro-coreml", "slow-model/config.json", "{}");
        hub.addFile("zevidirev/zadezariro-coreml", "slow-model/TextDecoder.mlmodelc/weights.bin", std::string(200000, 'w'));
        // The real engine, fetching from the test hub.
        const auto endpoint = hub.endpoint();
        auto transcriber = std::make_shared<WhisperTranscriber>("slow-model", Paths::models(), nullptr, endpoint);
        controller = std::make_unique<Controller>(*settingsStore, transcriber);
        controller->onStatus = [this](const std::string& s) { statuses.push_back(s); };
        statuses.clear();
        LogTail log;
        controller->prepareTranscriber();
        // Waits until the download has begun: the hub has been asked for a file.
        while (hub.requests().dump().find("/resolve/") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));

        if (c.changeModel) {
            // The new model's name is refused at once, so only the old download could keep it busy.
            settingsStore->update([](Settings& s) { s.whisperModel = "../other"; });
            EXPECT_NE(controller->transcriber(), transcriber);
        } else {
            controller->stopPreparation();
        }
        controller->waitForIdle();
        EXPECT_EQ(log.count("whisper: prepare failed: "), c.changeModel ? 2 : 1) << log.text();
        EXPECT_FALSE(log.contains("whisper: ready"));
        EXPECT_FALSE(WhisperTranscriber::isCompleteModelFolder(transcriber->modelFolder()));
        EXPECT_EQ(statuses.back(), c.changeModel ? "Speech model \"../other\" is not a model name: choose one under Settings › "
                                                   "General › Whisper model"
                                                 : "Speech model failed to load");
        controller.reset();
        settingsStore->update([](Settings& s) { s.whisperModel = MODEL; });
    }
}

// Sets an environment variable (or, for nullopt, unsets it) for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    ~ScopedVariable() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The first run: a fresh home and model folder, HUB_ENDPOINT naming a hub that holds only the
// standard checkpoint "openai/whisper-tiny" (generated, the tiny shape with one layer). The
// application starts, gets the model without any manual step while the tray's status line shows
// the download, and a held chord's speech is pasted. The next start finds the model local.
TEST_F(EngineCycleTest, TheFirstRunFetchesAndImportsTheStandardCheckpointThenPastesSpeech) {
    controller.reset();
    fs::remove_all(Paths::models());
    const fs::path home = tmp / "fresh-home";
    fs::create_directories(home);
    writeTinyCheckpoint(tmp / "checkpoint");
    hubtests::HubServer hub;
    serveCheckpoint(hub, tmp / "checkpoint");
    ScopedVariable endpoint("HUB_ENDPOINT", hub.endpoint());
    ScopedVariable homeVariable("HOME", home.string());
    ScopedVariable monitor("CI_DISABLE_NETWORK_MONITOR", "1");  // the hub is on 127.0.0.1
    constexpr const char* FIRST_RUN_MODEL = "openai_whisper-tiny";
    settingsStore->update([](Settings& s) { s.whisperModel = FIRST_RUN_MODEL; });

    platform::headless::StatusItem statusItem;
    platform::headless::LoginItemService loginItem;
    desktop.platform().statusItem = &statusItem;
    desktop.platform().loginItem = &loginItem;
    desktop.loop().setRunUntilLimit(std::chrono::minutes(3));
    LogTail log;
    auto app = std::make_unique<AppDelegate>();
    std::vector<std::string> lines;  // the tray's status line, as the menu shows it
    app->onStatusChange = [&](const std::string&) {
        statusItem.open();
        lines.push_back(statusItem.titles().front());
    };
    app->applicationDidFinishLaunching();
    app->controller().store.root = tmp / "History";
    // The preparation has ended when the status is neither the launch's nor the preparation's own.
    const auto settled = [&] {
        return app->status != "Starting…" && app->status != "Loading speech model…" &&
               app->status.rfind("Downloading speech model… ", 0) != 0;
    };
    ASSERT_TRUE(desktop.loop().runUntil(settled)) << log.text();
    ASSERT_EQ(app->status, "Ready") << log.text();
    bool progressShown = false;
    for (const auto& line : lines)
        if (line.rfind("Talkweft: Downloading speech model… ", 0) == 0 && line.back() == '%') progressShown = true;
    EXPECT_TRUE(progressShown) << ::testing::PrintToString(lines);
    // The download's progress ends at 100%, which the line shows as loading the model.
    const auto lastDownloading = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
        return line.rfind("Talkweft: Downloading speech model… ", 0) == 0;
    });
    ASSERT_TRUE(lastDownloading != lines.rend() && lastDownloading != lines.rbegin()) << ::testing::PrintToString(lines);
    EXPECT_EQ(*std::prev(lastDownloading), "Talkweft: Loading speech model…") << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Talkweft: Ready");
    // The figures follow the bytes: the files come in name order, and the weights file reports its
    // progress every 10 MiB, each report showing the share of all the checkpoint's bytes then there.
    std::vector<int> figures;
    for (const auto& line : lines) {
        int figure = -1;
        if (std::sscanf(line.c_str(), "Talkweft: Downloading speech model… %d%%", &figure) == 1) figures.push_back(figure);
    }
    EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << ::testing::PrintToString(figures);
    std::uintmax_t ahead = 0, total = 0;  // the bytes of the files before the weights, of all
    for (const auto& entry : fs::directory_iterator(tmp / "checkpoint")) {
        total += entry.file_size();
        if (entry.path().filename() < "model.safetensors") ahead += entry.file_size();
    }
    const std::uintmax_t weights = fs::file_size(tmp / "checkpoint/model.safetensors");
    ASSERT_GT(weights, 3u * darori::Downloader::FLUSH_SIZE);
    for (std::uintmax_t bytes = darori::Downloader::FLUSH_SIZE; bytes < weights; bytes += darori::Downloader::FLUSH_SIZE) {
        const double expected = 100.0 * static_cast<double>(ahead + bytes) / static_cast<double>(total);
        EXPECT_TRUE(std::any_of(figures.begin(), figures.end(), [&](int figure) { return std::abs(figure - expected) < 2; }))
            << "no figure near " << expected << "% for " << bytes << " bytes of the weights: " << ::testing::PrintToString(figures);
    }
    EXPECT_TRUE(log.contains("whisper: loading openai_whisper-tiny local=false")) << log.text();
    EXPECT_TRUE(log.contains("importing the checkpoint openai/whisper-tiny")) << log.text();
    EXPECT_TRUE(log.contains("whisper: fetched openai/whisper-tiny/model.safetensors (")) << log.text();
    EXPECT_TRUE(log.contains("whisper: fetched openai/whisper-tiny/tokenizer.json (")) << log.text();
    EXPECT_TRUE(WhisperTranscriber::isCompleteModelFolder(modelFolder(FIRST_RUN_MODEL)));
    // The checkpoint was listed once, and of what was fetched only the files the engine reads stay:
    // the weights are in the model folder now.
    int listings = 0;
    for (const auto& request : hub.requests())
        if (request["path"].get<std::string>().starts_with("/api/models/openai/whisper-tiny")) ++listings;
    EXPECT_EQ(listings, 1) << hub.requests().dump(1);
    const fs::path cached = Paths::models() / "models/openai/whisper-tiny";
    std::set<std::string> kept;
    for (const auto& entry : fs::directory_iterator(cached))
        if (entry.is_regular_file()) kept.insert(entry.path().filename().string());
    EXPECT_EQ(kept, (std::set<std::string>{"config.json", "tokenizer.json", "tokenizer_config.json"}));
    EXPECT_FALSE(fs::exists(cached / ".cache/modelhub/download/model.safetensors.metadata"));
    EXPECT_TRUE(fs::exists(cached / ".cache/modelhub/download/tokenizer.json.metadata"));

    speak(app->controller());
    app->controller().waitForIdle();
    desktop.loop().advance(platform::seconds(2));
    EXPECT_FALSE(log.contains("transcript: 0 chars")) << log.text();
    EXPECT_EQ(field->text().rfind("Hello ", 0), 0u) << field->text();
    EXPECT_GT(field->text().size(), std::string("Hello ").size()) << "the transcript was pasted\n" << log.text();
    app->controller().waitForIdle();
    app.reset();

    // The next start: the model is local, nothing is asked of the hub, and speech is transcribed.
    const auto asked = hub.requests().size();
    const std::string before = field->text();
    LogTail again;
    controller = std::make_unique<Controller>(*settingsStore);
    controller->store.root = tmp / "History";
    controller->onStatus = [this](const std::string& s) { statuses.push_back(s); };
    controller->hotkeys.start();
    controller->prepareTranscriber();
    controller->waitForIdle();
    EXPECT_EQ(statuses.back(), "Ready") << again.text();
    EXPECT_TRUE(again.contains("whisper: loading openai_whisper-tiny local=true"));
    speak(*controller);
    settle();
    EXPECT_TRUE(again.contains("transcript: ")) << again.text();
    EXPECT_FALSE(again.contains("transcript: 0 chars")) << again.text();
    EXPECT_GT(field->text().size(), before.size()) << "the transcript was pasted\n" << again.text();
    EXPECT_EQ(hub.requests().size(), asked);
    desktop.platform().statusItem = nullptr;
    desktop.platform().loginItem = nullptr;
}

// Without a hub address, the status line and the HUD say in one line what to do; the log has the
// reason. A recording does not try any hub either.
TEST_F(EngineCycleTest, WithoutAHubTheStatusLineAndHUDSayWhatToDo) {
    controller.reset();
    fs::remove_all(Paths::models());
    ScopedVariable endpoint("HUB_ENDPOINT", std::nullopt);
    settingsStore->update([](Settings& s) { s.whisperModel = "openai_whisper-large-v3-v20240930_626MB"; });
    controller = std::make_unique<Controller>(*settingsStore);
    controller->onStatus = [this](const std::string& s) { statuses.push_back(s); };
    controller->hotkeys.start();
    const std::string message =
        "No speech model: set HUB_ENDPOINT to the model hub's address, or import one with talkweft --import-model and "
        "choose it under Settings › General › Whisper model";
    LogTail log;
    controller->prepareTranscriber();
    controller->waitForIdle();
    EXPECT_EQ(statuses, (std::vector<std::string>{"Loading speech model…", message}));
    EXPECT_TRUE(log.contains("whisper: prepare failed: No model hub address is set: set HUB_ENDPOINT")) << log.text();

    statuses.clear();
    hold({ModKey::rightOption}, 1.0);
    controller->waitForIdle();
    EXPECT_EQ(controller->hud.state().kind, HUDState::Kind::error);
    EXPECT_EQ(controller->hud.state().text, message);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Loading speech model…", message})) << "the recording tries again";
    EXPECT_EQ(log.count("whisper: prepare failed: No model hub address is set"), 2) << log.text();
    EXPECT_EQ(field->text(), "Hello");
}

// A first run that meets the hub's failures: a 500 on the GET of the weights file, at launch and
// again at a recording; then the weights broken off part way; then the hub gone; then the hub back
// at the same address. Each failure says in one line what to do, in the status line and the panel,
// and the log names the repositories asked for, the hub and its answer. Each recording tries again
// and the status and panel say so at once; the resumed download starts at the share on disk; each
// file fetched is logged as it arrives, those the cache held not again; and once the model is
// imported the cache keeps records and locks only of the files it keeps.
TEST_F(EngineCycleTest, AFirstRunThatMeetsTheHubsFailuresSaysWhatToDoAndTriesAgainOnTheNextRecording) {
    controller.reset();
    fs::remove_all(Paths::models());
    writeTinyCheckpoint(tmp / "checkpoint");
    // The hub listens on a loopback address of its own, so that no other program's socket can take
    // its port while it is away and it comes back at the same address.
    constexpr const char* HUB_ADDRESS = "127.83.41.1";
    auto hub = std::make_unique<hubtests::HubServer>(
        nlohmann::json{{"get_status", {{"model.safetensors", 500}}}, {"address", HUB_ADDRESS}});
    serveCheckpoint(*hub, tmp / "checkpoint");
    const std::string endpoint = hub->endpoint();
    const int port = hub->port();
    ScopedVariable monitor("CI_DISABLE_NETWORK_MONITOR", "1");  // the hub is on the loopback
    constexpr const char* FIRST_RUN_MODEL = "openai_whisper-tiny";
    settingsStore->update([](Settings& s) { s.whisperModel = FIRST_RUN_MODEL; });
    controller = std::make_unique<Controller>(*settingsStore,
                                              std::make_shared<WhisperTranscriber>(FIRST_RUN_MODEL, Paths::models(), nullptr, endpoint));
    controller->store.root = tmp / "History";
    controller->onStatus = [this](const std::string& s) { statuses.push_back(s); };
    controller->hotkeys.start();

    const std::string importOne = "import one with talkweft --import-model and choose it under Settings › General › Whisper model";
    const std::string refused = "Cannot download the speech model: the model hub failed to send it; record again to retry, or " + importOne;
    const std::string unreachable = "Cannot download the speech model: check the network and HUB_ENDPOINT; record again to retry, or " + importOne;
    const std::string loading = "Loading speech model…";
    // The log's lines that start with `prefix`, in order.
    const auto logLines = [](const LogTail& log, const std::string& prefix) {
        std::vector<std::string> found;
        std::istringstream in(log.text());
        for (std::string line; std::getline(in, line);)
            if (const auto at = line.find(prefix); at != std::string::npos) found.push_back(line.substr(at));
        return found;
    };
    // A recording: speaks, then runs the loop until its work has ended, keeping every text the
    // panel showed while transcribing ("" for "Transcribing…"), each change once.
    const auto record = [&] {
        speak(*controller);
        std::vector<std::string> shown;
        EXPECT_TRUE(desktop.loop().runUntil([&] {
            const HUDState& state = controller->hud.state();
            if (state.kind == HUDState::Kind::transcribing && (shown.empty() || shown.back() != state.text)) shown.push_back(state.text);
            return !shown.empty() && !controller->isBusy();
        }));
        controller->waitForIdle();
        // Whatever "Transcribing…" showed first, the retry says so at once.
        if (!shown.empty() && shown.front().empty()) shown.erase(shown.begin());
        return shown;
    };

    // At launch: the files before the weights arrive, each logged as it does; the weights' GET is
    // answered with 500.
    {
        LogTail log;
        controller->prepareTranscriber();
        controller->waitForIdle();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.front(), loading);
        EXPECT_EQ(statuses.back(), refused) << log.text();
        EXPECT_EQ(logLines(log, "whisper: fetched "),
                  (std::vector<std::string>{"whisper: fetched openai/whisper-tiny/config.json (" +
                                                std::to_string(fs::file_size(tmp / "checkpoint/config.json")) + " bytes)",
                                            "whisper: fetched openai/whisper-tiny/generation_config.json (" +
                                                std::to_string(fs::file_size(tmp / "checkpoint/generation_config.json")) + " bytes)"}))
            << log.text();
        const auto failed = logLines(log, "whisper: prepare failed: ");
        ASSERT_EQ(failed.size(), 1u) << log.text();
        for (const std::string& part : std::vector<std::string>{"openai_whisper-tiny in zevidirev/zadezariro-coreml", "the model hub at " + endpoint,
                                       "the checkpoint openai/whisper-tiny", "/model.safetensors was answered with status 500"})
            EXPECT_NE(failed[0].find(part), std::string::npos) << part << " in " << failed[0];
    }
    // A recording meets the same failure: it tries again, shows that at once and logs the reason.
    {
        statuses.clear();
        LogTail log;
        const auto shown = record();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), loading) << ::testing::PrintToString(shown);
        EXPECT_EQ(controller->hud.state(), HUDState::error(refused));
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.front(), loading) << ::testing::PrintToString(statuses);
        EXPECT_EQ(statuses.back(), refused);
        const auto failed = logLines(log, "whisper: prepare failed: ");
        ASSERT_EQ(failed.size(), 1u) << log.text();
        EXPECT_NE(failed[0].find("the model hub at " + endpoint), std::string::npos) << failed[0];
        EXPECT_NE(failed[0].find("openai/whisper-tiny"), std::string::npos) << failed[0];
        EXPECT_NE(failed[0].find("status 500"), std::string::npos) << failed[0];
    }
    // The hub breaks off the weights part way, after 11 MiB, then after every 100 bytes until the
    // downloader gives up: the 10 MiB written stay on disk, and the failure says that recording
    // again retries. The files the cache holds were not fetched again: no "fetched" line.
    darori::Downloader::setRetryDelayForTesting(0.01);
    nlohmann::json cuts = {11 << 20};
    for (int i = 0; i < 20; ++i) cuts.push_back(100);
    hub->configure({{"get_status", nlohmann::json::object()}, {"cuts", cuts}});
    {
        statuses.clear();
        LogTail log;
        record();
        EXPECT_EQ(controller->hud.state(), HUDState::error(unreachable));
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), unreachable) << ::testing::PrintToString(statuses);
        EXPECT_EQ(logLines(log, "whisper: fetched "), std::vector<std::string>{}) << log.text();
    }
    darori::Downloader::setRetryDelayForTesting(1.0);
    // The hub goes away.
    hub.reset();
    {
        statuses.clear();
        LogTail log;
        const auto shown = record();
        EXPECT_EQ(shown, std::vector<std::string>{loading});
        EXPECT_EQ(controller->hud.state(), HUDState::error(unreachable));
        EXPECT_EQ(statuses, (std::vector<std::string>{loading, unreachable}));
        const auto failed = logLines(log, "whisper: prepare failed: ");
        ASSERT_EQ(failed.size(), 1u) << log.text();
        EXPECT_NE(failed[0].find("openai_whisper-tiny in zevidirev/zadezariro-coreml from the model hub at " + endpoint),
                  std::string::npos)
            << failed[0];
    }
    // It comes back at the same address, whole: the next recording gets the model and is pasted.
    hub = std::make_unique<hubtests::HubServer>(nlohmann::json{{"port", port}, {"address", HUB_ADDRESS}});
    ASSERT_EQ(hub->endpoint(), endpoint);
    serveCheckpoint(*hub, tmp / "checkpoint");
    {
        statuses.clear();
        LogTail log;
        const auto shown = record();
        // The download resumes: its first figure is the share already on disk (the files before the
        // weights and the weights' first 10 MiB), never 0%, and the figures never go down.
        std::int64_t total = 0;
        for (const char* name : {"config.json", "generation_config.json", "model.safetensors", "preprocessor_config.json",
                                 "tokenizer.json", "tokenizer_config.json"})
            total += static_cast<std::int64_t>(fs::file_size(tmp / "checkpoint" / name));
        const std::int64_t onDisk = static_cast<std::int64_t>(fs::file_size(tmp / "checkpoint/config.json") +
                                                              fs::file_size(tmp / "checkpoint/generation_config.json")) +
                                    (10 << 20);
        const std::string resumed = "Downloading speech model… " + std::to_string(onDisk * 100 / total) + "%";
        ASSERT_GE(shown.size(), 2u) << ::testing::PrintToString(shown);
        EXPECT_EQ(shown.front(), loading) << ::testing::PrintToString(shown);
        EXPECT_EQ(shown[1], resumed) << ::testing::PrintToString(shown);
        ASSERT_GE(statuses.size(), 3u);
        EXPECT_EQ(statuses.front(), loading) << ::testing::PrintToString(statuses);
        EXPECT_EQ(statuses[1], resumed) << ::testing::PrintToString(statuses);
        std::vector<int> figures;
        for (const auto& status : statuses)
            if (int figure = 0; std::sscanf(status.c_str(), "Downloading speech model… %d%%", &figure) == 1) figures.push_back(figure);
        EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << ::testing::PrintToString(statuses);
        EXPECT_EQ(statuses.back(), "Ready") << ::testing::PrintToString(statuses);
        desktop.loop().advance(platform::seconds(2));
        EXPECT_GT(field->text().size(), std::string("Hello ").size()) << "the transcript was pasted\n" << log.text();
        // In download order, as each file arrived; none of those the cache held.
        std::vector<std::string> fetched;
        for (const auto& line : logLines(log, "whisper: fetched openai/whisper-tiny/")) fetched.push_back(line.substr(0, line.find(' ', 17)));
        EXPECT_EQ(fetched, (std::vector<std::string>{"whisper: fetched openai/whisper-tiny/model.safetensors",
                                                     "whisper: fetched openai/whisper-tiny/preprocessor_config.json",
                                                     "whisper: fetched openai/whisper-tiny/tokenizer.json",
                                                     "whisper: fetched openai/whisper-tiny/tokenizer_config.json"}))
            << log.text();
    }
    // The cache describes what is there: records of the files kept, none of the others.
    const fs::path records = Paths::models() / "models/openai/whisper-tiny/.cache/modelhub/download";
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(records)) left.insert(entry.path().filename().string());
    for (const auto& entry : fs::directory_iterator(tmp / "checkpoint")) {
        const std::string name = entry.path().filename().string();
        const bool kept = fs::exists(Paths::models() / "models/openai/whisper-tiny" / name);
        EXPECT_EQ(left.count(name + ".metadata"), kept ? 1u : 0u) << name;
    }
}

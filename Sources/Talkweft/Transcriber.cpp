#include "Talkweft/Transcriber.hpp"

#include <cstdlib>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Cancellation/Cancellation.hpp"
#include "DaroriCore/External/Hub/Downloader.hpp"
#include "DaroriCore/External/Hub/HubApi.hpp"
#include "DaroriCore/External/Hub/HubError.hpp"
#include "DaroriCore/External/Hub/LanguageModelConfigurationFromHub.hpp"
#include "DaroriCore/External/Hub/URLSession.hpp"
#include "DaroriCore/ModelUtilities.hpp"
#include "MLRuntime/Error.hpp"
#include "Talkweft/Log.hpp"
#include "Talkweft/Paths.hpp"
#include "Unicode/Unicode.hpp"
#include "ZadezarIro/Core/Constants.hpp"
#include "ZadezarIro/Core/DecodingOptions.hpp"
#include "ZadezarIro/Core/ModelImport.hpp"
#include "ZadezarIro/Core/ModelRepository.hpp"
#include "ZadezarIro/Utilities/WhisperError.hpp"
#include "ZadezarIro/Core/ZadezarIro.hpp"
#include "ZadezarIro/Core/ZadezarIroConfig.hpp"

namespace talkweft {

namespace fs = std::filesystem;

namespace {

// Where the model repository's folders lie below a model root (ours or MacWhisper's).
const fs::path REPOSITORY = fs::path("zevidirev") / "zadezariro-coreml";
const char* const MODEL_FILES[] = {"MelSpectrogram", "AudioEncoder", "TextDecoder"};
// Folders being copied in are named "<name><marker><random>" beside their destination.
constexpr const char* IMPORT_MARKER = ".import-";

// One import at a time in this process: an import removes the leftovers of interrupted ones, which
// must not be the folder another import is filling.
std::mutex& importMutex() {
    static std::mutex mutex;
    return mutex;
}

bool isFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

constexpr const char* CHOOSE = "Settings › General › Whisper model";

// A model name is one folder name: anything else would put the model folder elsewhere. A standard
// checkpoint's repository id ("openai/whisper-tiny", as the README writes checkpoints) is pointed
// to the model name it is imported as.
void checkModelName(const std::string& model) {
    const bool bad = model.empty() || model == "." || model == ".." || model.find('/') != std::string::npos ||
                     model.find('\\') != std::string::npos || model.find('\0') != std::string::npos;
    if (!bad) return;
    const std::string reason = "Invalid speech model name \"" + model + "\": a model name is a single folder name";
    if (zadezariro::ModelImport::isRepositoryId(model) &&
        WhisperTranscriber::checkpointFor(zadezariro::ModelImport::modelName(model)) == model) {
        throw SpeechModelUnavailable("Speech model \"" + model + "\" is a checkpoint's name: choose " +
                                         zadezariro::ModelImport::modelName(model) + " under " + CHOOSE,
                                     reason);
    }
    throw SpeechModelUnavailable("Speech model \"" + model + "\" is not a model name: choose one under " + std::string(CHOOSE), reason);
}

// Removes folders left by imports into `parent` that never finished.
void removeLeftovers(const fs::path& parent, const std::string& name) {
    std::error_code ec;
    const std::string prefix = "." + name + IMPORT_MARKER;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

// Copies the tree `source` to `target` so that `target` appears only once whole: the copy goes to
// a hidden folder beside it, which is then renamed. Whatever is at `target` is never replaced: the
// copy then fails (file_exists). On failure the unfinished copy is removed. Throws
// std::filesystem::filesystem_error.
void copyTreeAtomically(const fs::path& source, const fs::path& target) {
    const fs::path parent = target.parent_path();
    const std::string name = target.filename().string();
    removeLeftovers(parent, name);
    std::string pattern = (parent / ("." + name + IMPORT_MARKER + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        throw fs::filesystem_error("cannot create a folder to import into", parent, std::error_code(errno, std::generic_category()));
    }
    const fs::path staging = pattern;
    try {
        // Links are followed: the copy holds the files themselves, whatever becomes of the source.
        fs::copy(source, staging, fs::copy_options::recursive);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec)))
            throw fs::filesystem_error("will not replace it", target, std::make_error_code(std::errc::file_exists));
        fs::rename(staging, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
}

// Why a model could not be had.
enum class Failure {
    noEndpoint,    // no hub address
    notFound,      // the hub has no such model
    unreachable,   // no answer from the hub
    refused,       // the hub answered with an error, sent something else than it announced, or
                   // named a file too long for the cache
    unimportable,  // the checkpoint cannot be turned into a model
    storage,       // the model cannot be written to disk
    other,
};

Failure classify(const std::exception_ptr& error) {
    using Kind = darori::Hub::HubClientError::Kind;
    try {
        std::rethrow_exception(error);
    } catch (const darori::Hub::HubClientError& e) {
        switch (e.kind()) {
            case Kind::endpointMissing: return Failure::noEndpoint;
            case Kind::fileNotFound:
            case Kind::resourceNotFound:
            case Kind::authorizationRequired: return Failure::notFound;
            case Kind::httpStatusCode: return e.statusCode() == 404 ? Failure::notFound : Failure::refused;
            case Kind::downloadError:
            case Kind::networkError: return Failure::unreachable;
            case Kind::fileSystemError: return Failure::storage;
            default: return Failure::refused;
        }
    } catch (const darori::HubEnvironmentError& e) {
        return e.kind() == darori::HubEnvironmentError::Kind::fileWriteError ? Failure::storage : Failure::refused;
    } catch (const darori::HubFileNameTooLongError&) {
        return Failure::refused;  // no disk would take the name: every retry meets it until the hub changes
    } catch (const darori::Downloader::DownloadError& e) {
        return e.kind() == darori::Downloader::DownloadError::Kind::unexpectedError ? Failure::refused : Failure::storage;
    } catch (const zadezariro::WhisperError& e) {
        return e.kind() == zadezariro::WhisperError::Kind::modelsUnavailable ? Failure::notFound : Failure::other;
    } catch (const darori::URLError&) {
        return Failure::unreachable;
    } catch (const nlohmann::json::exception&) {
        return Failure::refused;  // a listing that is not one
    } catch (const mlruntime::Error&) {
        return Failure::unimportable;
    } catch (const std::invalid_argument&) {
        return Failure::unimportable;  // a checkpoint in a format that cannot be imported
    } catch (const std::system_error&) {
        return Failure::storage;
    } catch (...) {
        return Failure::other;
    }
}

// The one-line message for a model that could not be had, with the full reason for the log.
[[noreturn]] void throwUnavailable(Failure failure, const std::string& model, const fs::path& base,
                                   const std::exception_ptr& error, const std::string& reason) {
    const std::string importOne = std::string("import one with talkweft --import-model and choose it under ") + CHOOSE;
    switch (failure) {
        case Failure::noEndpoint:
            throw SpeechModelUnavailable("No speech model: set HUB_ENDPOINT to the model hub's address, or " + importOne, reason);
        case Failure::notFound:
            throw SpeechModelUnavailable("Speech model \"" + model + "\" is not on the model hub: choose another under " + CHOOSE +
                                             ", or import one with talkweft --import-model",
                                         reason);
        case Failure::unreachable:
            // Also a hub that went away part way: what was fetched stays, and the next try resumes.
            throw SpeechModelUnavailable("Cannot download the speech model: check the network and HUB_ENDPOINT; record again to retry, or " +
                                             importOne,
                                         reason);
        case Failure::refused:
            throw SpeechModelUnavailable("Cannot download the speech model: the model hub failed to send it; record again to retry, or " +
                                             importOne,
                                         reason);
        case Failure::unimportable:
            throw SpeechModelUnavailable("Speech model \"" + model + "\" cannot be made from the model hub's checkpoint: choose another under " +
                                             CHOOSE + ", or import one with talkweft --import-model",
                                         reason);
        case Failure::storage: {
            std::string cause;
            try {
                std::rethrow_exception(error);
            } catch (const std::system_error& e) {
                cause = ": " + e.code().message();
            } catch (...) {
            }
            throw SpeechModelUnavailable("Cannot store the speech model in " + base.string() + cause +
                                             "; free some space or make the folder writable, then record again",
                                         reason);
        }
        case Failure::other: break;
    }
    throw SpeechModelUnavailable("Cannot get the speech model \"" + model + "\" (the log " + Paths::logFile().string() +
                                     " says why): " + importOne,
                                 reason);
}

// The address of the hub asked: the one given, else HUB_ENDPOINT.
std::string hubAddress(const std::optional<std::string>& endpoint) {
    return endpoint ? *endpoint : darori::HubApi::hubEndpointFromEnv();
}

// Removes from the cached checkpoint `folder` every file the engine does not read from it once the
// model is imported (the weights above all, as large as the model itself), with the cache's record
// of it, so that the cache describes what is there; the tokenizer and configuration files the
// engine loads from there stay. A file that cannot be removed is left, with its record. The cache's
// lock files stay: another process may hold or be about to take one, and a lock file removed and
// made anew would let it and the next taker each hold a lock of its own.
void removeCheckpointLeftovers(const fs::path& folder) {
    const auto& read = darori::LanguageModelConfigurationFromHub::filesToFetch();
    const std::set<std::string> kept(read.begin(), read.end());
    const fs::path records = darori::HubApi::metadataFolder(folder);
    std::vector<fs::path> unread;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().front() == '.') {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        const fs::path relative = it->path().lexically_relative(folder);
        if (it->is_regular_file(ec) && !kept.count(relative.generic_string())) unread.push_back(relative);
    }
    for (const auto& relative : unread) {
        std::error_code ec;
        fs::remove(folder / relative, ec);
        if (ec) continue;
        std::error_code ignored;
        fs::remove(records / (relative.string() + ".metadata"), ignored);
    }
}

}  // namespace

WhisperTranscriber::WhisperTranscriber(std::string model, fs::path base, EngineFactory makeEngine,
                                       std::optional<std::string> endpoint)
    : model_(std::move(model)),
      base_(std::move(base)),
      makeEngine_(makeEngine ? std::move(makeEngine)
                             : EngineFactory([](const zadezariro::ZadezarIroConfig& config) {
                                   return zadezariro::ZadezarIro::create(config);
                               })),
      endpoint_(std::move(endpoint)) {}

std::shared_ptr<WhisperTranscriber> WhisperTranscriber::withModel(std::string model) const {
    auto next = std::make_shared<WhisperTranscriber>(std::move(model), base_, makeEngine_, endpoint_);
    std::lock_guard lock(mutex_);
    next->progress_ = progress_;
    next->preparing_ = preparing_;
    return next;
}

void WhisperTranscriber::setPreparationHandler(PreparationHandler handler) {
    std::lock_guard lock(mutex_);
    preparing_ = std::move(handler);
}

void WhisperTranscriber::setDownloadProgressHandler(std::function<void(double)> handler) {
    std::lock_guard lock(mutex_);
    progress_ = std::move(handler);
}

void WhisperTranscriber::reportProgress(double fraction) const {
    std::function<void(double)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = progress_;
    }
    if (handler) handler(fraction);
}

std::optional<std::string> WhisperTranscriber::checkpointFor(const std::string& model) {
    static const std::regex standard(R"(openai_whisper-([A-Za-z0-9.\-]+?)(_[0-9]+MB)?)");
    std::smatch match;
    if (!std::regex_match(model, match, standard)) return std::nullopt;
    const std::string variant = match[1].str();
    // The turbo model of 2024-09-30 is published under its own name.
    if (variant == "large-v3-v20240930") return "openai/whisper-large-v3-turbo";
    return "openai/whisper-" + variant;
}

fs::path WhisperTranscriber::modelFolder() const { return base_ / "models" / REPOSITORY / model_; }

fs::path WhisperTranscriber::macWhisperRoot() {
    fs::path home;
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else home = Paths::home();
    return home / "Library/Application Support/MacWhisper/models/zadezariro/models";
}

bool WhisperTranscriber::isCompleteModelFolder(const fs::path& folder) {
    if (!isFile(folder / "config.json")) return false;
    for (const char* name : MODEL_FILES) {
        const fs::path model = darori::ModelUtilities::detectModelURL(folder, name);
        std::error_code ec;
        if (fs::is_directory(model, ec)) {
            // A compiled model is its description and its weights.
            if (!isFile(model / "model.json") || !isFile(model / "weights.bin")) return false;
        } else if (!isFile(model)) {
            return false;
        }
    }
    return true;
}

zadezariro::DecodingOptions WhisperTranscriber::decodingOptions(const std::string& language) {
    std::optional<std::string> code;
    if (!language.empty()) code = language;
    return zadezariro::DecodingOptions::make({
        .verbose = false,
        .task = zadezariro::DecodingTask::transcribe,
        .language = code,
        .temperature = 0.0f,
        .temperatureIncrementOnFallback = 0.2f,
        .temperatureFallbackCount = 5,
        .sampleLength = zadezariro::Constants::maxTokenContext,
        .topK = 5,
        .usePrefillPrompt = true,
        .detectLanguage = !code.has_value(),
        .skipSpecialTokens = true,
        .withoutTimestamps = true,
        .wordTimestamps = false,
        .maxInitialTimestamp = std::nullopt,
        .maxWindowSeek = std::nullopt,
        .clipTimestamps = {},
        .windowClipTime = 1.0f,
        .promptTokens = std::nullopt,
        .prefixTokens = std::nullopt,
        .suppressBlank = false,
        .suppressTokens = std::nullopt,
        .compressionRatioThreshold = 2.4f,
        .logProbThreshold = -1.0f,
        .firstTokenLogProbThreshold = -1.5f,
        .noSpeechThreshold = 0.6f,
        .concurrentWorkerCount = std::nullopt,
        .chunkingStrategy = std::nullopt,
    });
}

void WhisperTranscriber::importFromMacWhisper() {
    const fs::path root = macWhisperRoot();
    const fs::path source = root / REPOSITORY / model_;
    const fs::path target = modelFolder();
    // Whatever is at the target stays, whole or not (an interrupted copy or download is the app's
    // own download's to finish).
    const auto present = [&] {
        std::error_code ec;
        return fs::exists(fs::symlink_status(target, ec));
    };
    if (present()) return;
    if (!isCompleteModelFolder(source)) return;
    std::lock_guard lock(importMutex());
    if (present()) return;  // another preparation imported it meanwhile
    try {
        fs::create_directories(target.parent_path());
        copyTreeAtomically(source, target);
        const fs::path tokenizerSource = root / "openai";
        const fs::path tokenizerTarget = base_ / "models" / "openai";
        std::error_code ec;
        if (fs::exists(tokenizerSource, ec) && !fs::exists(tokenizerTarget, ec)) copyTreeAtomically(tokenizerSource, tokenizerTarget);
        Log::write("whisper: imported model from MacWhisper");
    } catch (const std::exception& e) {
        Log::write(std::string("whisper: MacWhisper import failed: ") + e.what());
    }
}

std::shared_ptr<zadezariro::ZadezarIro> WhisperTranscriber::engine() const {
    std::lock_guard lock(mutex_);
    return pipe_;
}

void WhisperTranscriber::prepare() {
    std::shared_ptr<Preparation> mine;
    PreparationHandler told;
    {
        std::unique_lock lock(mutex_);
        if (pipe_) return;
        if (running_) {
            // Another call prepares this model now (a download perhaps): its outcome is ours.
            const auto theirs = running_;
            Log::write("whisper: waiting for the preparation under way");
            if (!prepared_.wait(lock, cancellation::currentStopToken(), [&] { return theirs->done; }))
                throw cancellation::CancellationError();
            if (theirs->error) std::rethrow_exception(theirs->error);
            return;
        }
        mine = running_ = std::make_shared<Preparation>();
        told = preparing_;
    }
    if (told) told(std::nullopt);
    std::exception_ptr error;
    try {
        runPreparation();
    } catch (...) {
        error = std::current_exception();
    }
    if (told) told(error);
    {
        std::lock_guard lock(mutex_);
        mine->done = true;
        mine->error = error;
        running_.reset();
    }
    prepared_.notify_all();
    if (error) std::rethrow_exception(error);
}

void WhisperTranscriber::runPreparation() {
    checkModelName(model_);
    importFromMacWhisper();
    try {
        fs::create_directories(base_);
    } catch (const fs::filesystem_error& e) {
        throwUnavailable(Failure::storage, model_, base_, std::current_exception(), e.what());
    }
    fs::path folder = modelFolder();
    const bool local = isCompleteModelFolder(folder);
    Log::write("whisper: loading " + model_ + " local=" + (local ? "true" : "false"));
    if (!local) folder = download();

    zadezariro::ZadezarIroConfig config(
        /*model*/ model_, /*downloadBase*/ base_, /*modelRepo*/ std::nullopt, /*modelToken*/ std::nullopt,
        /*modelEndpoint*/ endpoint_, /*modelFolder*/ folder.string(),
        /*tokenizerFolder*/ base_, /*computeOptions*/ std::nullopt, /*audioInputConfig*/ std::nullopt,
        /*audioProcessor*/ nullptr, /*featureExtractor*/ nullptr, /*audioEncoder*/ nullptr, /*textDecoder*/ nullptr,
        /*logitsFilters*/ std::nullopt, /*segmentSeeker*/ nullptr, /*voiceActivityDetector*/ nullptr,
        /*verbose*/ false, /*logLevel*/ darori::Logging::LogLevel::error, /*prewarm*/ true, /*load*/ true,
        /*download*/ false, /*useBackgroundDownloadSession*/ false);
    auto built = makeEngine_(config);
    {
        std::lock_guard lock(mutex_);
        pipe_ = std::move(built);
    }
    Log::write("whisper: ready");
}

fs::path WhisperTranscriber::download() {
    const std::string endpoint = endpoint_.value_or("");
    std::exception_ptr error;
    try {
        return zadezariro::ModelRepository::download(
            model_, base_, false, std::string(zadezariro::ModelRepository::defaultRepository), std::nullopt, endpoint,
            [this](const darori::Progress& progress) { reportProgress(progress.fractionCompleted()); });
    } catch (const cancellation::CancellationError&) {
        throw;
    } catch (...) {
        if (cancellation::isCancelled()) throw cancellation::CancellationError();
        error = std::current_exception();
    }
    // The reason names the repository asked for, the hub's address and its answer.
    const Failure failure = classify(error);
    const auto checkpoint = checkpointFor(model_);
    const std::string answer = darori::describeError(error);
    const std::string hub = "the model hub at " + hubAddress(endpoint_);
    const std::string lookedFor = model_ + " in " + std::string(zadezariro::ModelRepository::defaultRepository);
    if (failure == Failure::noEndpoint) throwUnavailable(failure, model_, base_, error, answer);
    if (failure == Failure::notFound && !checkpoint)
        throwUnavailable(failure, model_, base_, error, hub + " has no " + lookedFor + ": " + answer);
    if (failure != Failure::notFound)
        throwUnavailable(failure, model_, base_, error, "fetching " + lookedFor + " from " + hub + " failed: " + answer);
    Log::write("whisper: " + model_ + " is not in the model repository (" + answer + "); importing the checkpoint " + *checkpoint);
    return importCheckpoint(*checkpoint, lookedFor + " (" + answer + ")");
}

fs::path WhisperTranscriber::importCheckpoint(const std::string& checkpoint, const std::string& notInRepository) {
    zadezariro::ModelImport::Options options;
    options.base = base_;
    options.endpoint = endpoint_;
    options.stop = cancellation::currentStopToken();
    options.progress = [this](double fraction) { reportProgress(fraction); };
    // One line per file a transfer brings, as it arrives, in download order.
    options.fetched = [&checkpoint](const std::string& name, const fs::path& file) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        Log::write("whisper: fetched " + checkpoint + "/" + name + " (" + (ec ? std::string("?") : std::to_string(size)) + " bytes)");
    };
    try {
        std::lock_guard lock(importMutex());
        const fs::path folder = zadezariro::ModelImport::importModel(checkpoint, model_, options);
        Log::write("whisper: imported " + checkpoint + " as " + model_);
        // The model folder holds all the engine needs: the checkpoint's weights would only double
        // the disk used.
        removeCheckpointLeftovers(base_ / "models" / checkpoint);
        return folder;
    } catch (const cancellation::CancellationError&) {
        throw;
    } catch (...) {
        if (cancellation::isCancelled()) throw cancellation::CancellationError();
        const auto error = std::current_exception();
        const Failure failure = classify(error);
        const std::string hub = "the model hub at " + hubAddress(endpoint_);
        const std::string answer = darori::describeError(error);
        std::string reason;
        if (failure == Failure::notFound)
            reason = hub + " has neither " + notInRepository + " nor the checkpoint " + checkpoint + " (" + answer + ")";
        else if (failure == Failure::unimportable || failure == Failure::storage)
            reason = "importing the checkpoint " + checkpoint + " from " + hub + " (which has no " + notInRepository + ") failed: " + answer;
        else
            reason = hub + " has no " + notInRepository + ", and fetching the checkpoint " + checkpoint + " from it failed: " + answer;
        throwUnavailable(failure, model_, base_, error, reason);
    }
}

std::string WhisperTranscriber::transcribe(const std::vector<float>& samples, const std::string& language) {
    prepare();
    const auto pipe = engine();
    if (!pipe) return {};
    const auto results = pipe->transcribe(samples, std::optional<zadezariro::DecodingOptions>(decodingOptions(language)),
                                          nullptr, nullptr);
    std::string joined;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i) joined += " ";
        if (results[i]) joined += results[i]->text();
    }
    return unicode::trimWhitespace(joined);
}

}  // namespace talkweft

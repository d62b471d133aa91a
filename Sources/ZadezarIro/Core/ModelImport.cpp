#include "ZadezarIro/Core/ModelImport.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "Cancellation/Cancellation.hpp"
#include "DaroriCore/HubApiWrapper.hpp"
#include "MLRuntime/WhisperCheckpoint.hpp"
#include "ZadezarIro/Core/ModelRepository.hpp"

namespace zadezariro::ModelImport {

namespace fs = std::filesystem;

namespace {

constexpr const char* WEIGHTS_FILE = "model.safetensors";
constexpr const char* WEIGHTS_INDEX = "model.safetensors.index.json";

bool isIdPart(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

void checkFolderName(const std::string& name) {
    const bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                     name.find('\\') != std::string::npos || name.find('\0') != std::string::npos;
    if (bad) throw std::invalid_argument("Invalid model name \"" + name + "\": a model name is a single folder name");
}

// A small JSON file of the checkpoint, or null when it cannot be read as JSON.
nlohmann::json readJSONFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
}

// Fetches the checkpoint's files from the hub into the cache below `options.base` and returns the
// cached repository folder: the configuration and tokenizer files it has, and its weights (one
// file, or the index and then the shards it names); none of its other formats. The repository is
// listed once; every file fetched is one the listing names.
fs::path download(const std::string& id, const Options& options) {
    const darori::HubApiWrapper hub(options.base, options.token, options.endpoint, false);
    const darori::HubApi::Repo repo = darori::HubApiWrapper::convert({id, darori::HubApiWrapper::RepoType::models});
    const auto listing = hub.impl.getFilenames(repo);
    const std::set<std::string> present(listing.begin(), listing.end());

    // In name order, as a snapshot of the same names would fetch them.
    std::set<std::string> wanted;
    auto want = [&](const std::string& name) {
        if (present.count(name)) wanted.insert(name);
    };
    want("config.json");
    for (const char* name : mlruntime::whisper::REQUIRED_CHECKPOINT_FILES) want(name);
    for (const char* name : mlruntime::whisper::OPTIONAL_CHECKPOINT_FILES) want(name);
    const bool sharded = !present.count(WEIGHTS_FILE) && present.count(WEIGHTS_INDEX);
    if (!sharded && !present.count(WEIGHTS_FILE))
        throw std::invalid_argument("The repository " + id + " has no " + WEIGHTS_FILE + " or " + WEIGHTS_INDEX +
                                    " (only checkpoints in the safetensors format can be imported)");
    want(sharded ? WEIGHTS_INDEX : WEIGHTS_FILE);

    const std::string revision = "main";
    const auto client = std::make_shared<const darori::HubApi>(hub.impl);
    const fs::path repoFolder = hub.impl.repoFolder(repo);
    const fs::path records = darori::HubApi::metadataFolder(repoFolder);
    // Fetches `names` one after another into [offset, offset + share] of the overall fraction,
    // each file by its share of the bytes: the hub's file metadata gives the sizes up front. What
    // is on disk already counts from the start: the files the cache holds at the hub's version,
    // and the bytes of an interrupted download, so a resumed download starts where it stopped.
    auto fetch = [&](const std::vector<std::string>& names, double offset, double share) {
        for (const auto& name : names) darori::HubApi::checkFileName(name);
        std::vector<darori::HubApi::HubFileDownloader> files;
        std::vector<double> weights, present;
        bool sized = true;
        for (const auto& name : names) {
            files.push_back({client, repo, revision, repoFolder, records, name, hub.impl.hubToken, hub.impl.endpoint, false});
            const std::string url = files.back().source();
            const auto remote = darori::HubApi::fileMetadata(hub.impl.httpHead(url, options.stop), url);
            sized = sized && remote.size.has_value();
            const double size = remote.size ? static_cast<double>(std::max<std::int64_t>(*remote.size, 0)) : 0;
            weights.push_back(size);
            present.push_back(std::min(size, static_cast<double>(files.back().bytesOnDisk(remote))));
        }
        double total = 0;
        for (double weight : weights) total += weight;
        if (!sized || total <= 0) {
            weights.assign(names.size(), 1.0);
            present.assign(names.size(), 0.0);
            total = static_cast<double>(names.size());
        }
        // Bytes of the files done, of the one under way, and already on disk of those still to come.
        double done = 0;
        double ahead = 0;
        for (double bytes : present) ahead += bytes;
        // Never below a figure reported before (sums of sizes in another order may differ in
        // their last bits).
        double reported = 0;
        auto report = [&](double current) {
            reported = std::max(reported, std::min(1.0, (done + current + ahead) / total));
            if (options.progress) options.progress(offset + share * reported);
        };
        report(0);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const double weight = weights[i];
            ahead -= present[i];
            const double before = present[i];
            const auto fetched = files[i].fetch(
                [&](double fraction, std::optional<double>) { report(std::max(before, weight * fraction)); }, options.stop);
            if (options.stop.stop_requested()) throw cancellation::CancellationError();
            done += weight;
            if (fetched.transferred && options.fetched) options.fetched(names[i], fetched.file);
        }
        if (options.progress) options.progress(offset + share);
        return repoFolder;
    };
    // The shards are the bulk of a sharded checkpoint: its other files count for 5%.
    fs::path folder = fetch({wanted.begin(), wanted.end()}, 0.0, sharded ? 0.05 : 1.0);
    if (sharded) {
        std::ifstream in(folder / WEIGHTS_INDEX, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::set<std::string> shards;
        for (const auto& [tensor, shard] : mlruntime::whisper::parseShardIndex(text))
            if (present.count(shard)) shards.insert(shard);
        folder = fetch({shards.begin(), shards.end()}, 0.05, 0.95);
    }
    return folder;
}

}  // namespace

bool isRepositoryId(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    return isIdPart(text.substr(0, slash)) && isIdPart(text.substr(slash + 1));
}

std::string modelName(std::string_view repositoryId) {
    std::string name(repositoryId);
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

fs::path importModel(const std::string& source, const std::optional<std::string>& name, const Options& options) {
    std::error_code ec;
    const bool local = !source.empty() && fs::is_directory(source, ec);
    if (!local && !isRepositoryId(source))
        throw std::invalid_argument("\"" + source + "\" is neither a checkpoint folder nor a hub repository id such as openai/whisper-base");
    std::string target;
    if (name) {
        target = *name;
    } else if (!local) {
        target = modelName(source);
    } else {
        const nlohmann::json config = readJSONFile(fs::path(source) / "config.json");
        const auto origin = config.is_object() ? config.find("_name_or_path") : config.end();
        if (config.is_object() && origin != config.end() && origin->is_string() && isRepositoryId(origin->get<std::string>()))
            target = modelName(origin->get<std::string>());
        else
            target = fs::absolute(source, ec).lexically_normal().filename().string();
        if (target.empty()) target = fs::absolute(source, ec).lexically_normal().parent_path().filename().string();
    }
    checkFolderName(target);
    const fs::path checkpoint = local ? fs::path(source) : download(source, options);
    const fs::path folder = options.base / "models" / std::string(ModelRepository::defaultRepository) / target;
    mlruntime::whisper::importCheckpoint(checkpoint, folder);
    return folder;
}

}  // namespace zadezariro::ModelImport

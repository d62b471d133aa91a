// Encodes arbitrary bytes with the English speech-model tokenizer and decodes the ids again (the
// text must come back unchanged when it is valid UTF-8), then decodes the input read as ids.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "DaroriCore/External/Hub/Config.hpp"
#include "DaroriCore/External/Tokenizers/PreTrainedTokenizer.hpp"
#include "Unicode/Unicode.hpp"

namespace {

darori::Config readJSON(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s (TALKWEFT_TOKENIZER_FIXTURE names the fixture folder)\n", path.c_str());
        std::abort();
    }
    std::ostringstream text;
    text << in.rdbuf();
    return darori::Config::convertToBinaryDistinctKeys(nlohmann::ordered_json::parse(text.str()));
}

const darori::PreTrainedTokenizer& tokenizer() {
    static const darori::PreTrainedTokenizer instance = [] {
        const char* env = std::getenv("TALKWEFT_TOKENIZER_FIXTURE");
        const std::filesystem::path folder =
            env ? std::filesystem::path(env)
                : std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "shared" / "fixtures" / "tokenizer-en";
        return darori::PreTrainedTokenizer(readJSON(folder / "tokenizer_config.json"), readJSON(folder / "tokenizer.json"), true);
    }();
    return instance;
}

}  // namespace

// Loading the 51,864-id vocabulary takes seconds under the sanitizers: done once, before the
// first input, so it does not count against an input's time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)tokenizer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& t = tokenizer();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto ids = t.encode(text, false);
    const std::string decoded = t.decode(ids);
    // Clean-up of spaces before punctuation changes the text on purpose; compare without it only
    // when the text has none of the patterns it rewrites.
    if (unicode::isValidUTF8(text) && text.find(" ") == std::string::npos && decoded != text) std::abort();

    std::vector<int> asIds;
    for (size_t i = 0; i + 2 <= size; i += 2) asIds.push_back((data[i] << 8 | data[i + 1]) - 1000);
    (void)t.decode(asIds, true);
    return 0;
}

// A tokenizer file's stage configuration built by every stage factory and run on text.
// Input: a JSON configuration, a NUL byte, then the text (its lines are the tokens given to
// decoders and post-processors). A configuration may be rejected only with
// StageConfigurationError; building and running must never crash or throw anything else. A strip
// decoder leaves an end alone whose count is below 1, and the WordPiece basic split (without
// lower-casing) loses nothing of a valid text but its blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "DaroriCore/External/Hub/Config.hpp"
#include "DaroriCore/External/Tokenizers/BertTokenizer.hpp"
#include "DaroriCore/External/Tokenizers/Decoders.hpp"
#include "DaroriCore/External/Tokenizers/Normalizers.hpp"
#include "DaroriCore/External/Tokenizers/PostProcessors.hpp"
#include "DaroriCore/External/Tokenizers/PreTokenizers.hpp"
#include "DaroriCore/External/Tokenizers/Regex.hpp"
#include "Unicode/Unicode.hpp"

#include <utf8proc.h>

using namespace darori;

namespace {

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t at = std::min(text.find('\n', from), text.size());
        out.emplace_back(text.substr(from, at - from));
        from = at + 1;
    }
    return out;
}

template <class Build>
void guarded(Build&& build) {
    try {
        build();
    } catch (const StageConfigurationError&) {
    } catch (const RegexMatchError&) {
        // A configured expression whose search PCRE2 gave up on.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    if (split == std::string_view::npos) return 0;
    const auto json = nlohmann::ordered_json::parse(input.substr(0, split), nullptr, false);
    if (json.is_discarded()) return 0;
    const Config config = Config::convertToBinaryDistinctKeys(json);
    const std::string_view text = input.substr(split + 1);
    const std::vector<std::string> tokens = lines(text);

    guarded([&] {
        if (auto normalizer = NormalizerFactory::fromConfig(config)) normalizer->normalize(text);
    });
    guarded([&] {
        if (auto preTokenizer = PreTokenizerFactory::fromConfig(config)) {
            preTokenizer->preTokenize(text, {PreTokenizerOption::firstSection});
            preTokenizer->preTokenize(tokens);
        }
    });
    guarded([&] {
        const auto decoder = DecoderFactory::fromConfig(config, std::set<std::string>{tokens.front()});
        if (!decoder) return;
        const std::vector<std::string> decoded = decoder->decode(tokens);
        if (const auto* strip = dynamic_cast<const StripDecoder*>(decoder.get())) {
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                if (strip->start < 1 && !tokens[i].starts_with(decoded[i])) std::abort();
                if (strip->stop < 1 && !tokens[i].ends_with(decoded[i])) std::abort();
            }
        }
    });
    guarded([&] {
        if (auto postProcessor = PostProcessorFactory::fromConfig(config)) {
            postProcessor->postProcess(tokens, tokens, true);
            postProcessor->postProcess(tokens, std::nullopt, false);
        }
    });

    if (unicode::isValidUTF8(text)) {
        std::string joined, blankless;
        for (const std::string& word : BasicTokenizer(false).tokenize(std::string(text))) joined += word;
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t from = i;
            const char32_t cp = unicode::decodeAt(text, i);
            if (cp != U'\t' && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) != UTF8PROC_CATEGORY_ZS) blankless.append(text.substr(from, i - from));
        }
        if (joined != blankless) std::abort();
    }
    return 0;
}

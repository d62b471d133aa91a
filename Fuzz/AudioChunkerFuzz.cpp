// The silence-based chunker takes clip times from the caller's decoding options unchecked: any
// audio length, longest chunk, window padding and clip times (NaN, infinities, far before or past
// the audio) must give chunks that lie inside the audio and hold its samples, or the chunker's errors.
//
// Input: audio length (4 bytes), longest chunk (8), window padding (8), clip count (1), that many
// 32-bit float clip times, then a byte pattern repeated over the audio (0 is silence).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "FuzzInput.hpp"
#include "ZadezarIro/Core/Audio/AudioChunker.hpp"
#include "ZadezarIro/Utilities/WhisperError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zadezariro;
    std::string_view input = fuzz::asText(data, size);
    auto takeBytes = [&](std::size_t n) {
        std::int64_t v = 0;
        const std::size_t k = std::min(n, input.size());
        std::memcpy(&v, input.data(), k);
        input.remove_prefix(k);
        return v;
    };
    const auto length = static_cast<std::size_t>(takeBytes(4) & 0x7fff);  // up to 2^15 samples, about 2 s
    const std::int64_t maxChunkLength = fuzz::takeInteger(input);
    const std::int64_t windowPadding = fuzz::takeInteger(input);
    const auto clipCount = static_cast<std::size_t>(takeBytes(1));
    DecodingOptions options;
    for (std::size_t i = 0; i < clipCount && input.size() >= 4; ++i) {
        float time;
        std::memcpy(&time, input.data(), 4);
        input.remove_prefix(4);
        options.clipTimestamps.push_back(time);
    }
    std::vector<float> audio(length);
    if (!input.empty())
        for (std::size_t i = 0; i < length; ++i) audio[i] = static_cast<float>(static_cast<unsigned char>(input[i % input.size()])) / 1000.0f;

    VADAudioChunker chunker(windowPadding);
    std::vector<AudioChunk> chunks;
    try {
        chunks = chunker.chunkAll(audio, maxChunkLength, options);
    } catch (const WhisperError&) {
        return 0;  // a clip that starts past the audio
    } catch (const std::invalid_argument&) {
        return 0;  // a longest chunk below one sample
    }
    const auto n = static_cast<std::int64_t>(length);
    for (const auto& chunk : chunks) {
        const auto count = static_cast<std::int64_t>(chunk.audioSamples.size());
        FUZZ_CHECK(chunk.seekOffsetIndex >= 0 && count <= n - chunk.seekOffsetIndex);
        FUZZ_CHECK(n <= maxChunkLength || (count > 0 && count <= maxChunkLength));
        FUZZ_CHECK(std::equal(chunk.audioSamples.begin(), chunk.audioSamples.end(), audio.begin() + chunk.seekOffsetIndex));
    }
    return 0;
}

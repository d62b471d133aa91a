// AudioProcessor's resampling: a file read, mixed, converted and appended in bounded steps through
// one converter stream, and single buffers converted each as a stream of its own.
#include "ZadezarIro/Core/Audio/AudioProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "DaroriCore/Logging.hpp"
#include "ZadezarIro/Core/Audio/AudioProcessorSupport.hpp"
#include "ZadezarIro/Utilities/Extensions.hpp"
#include "ZadezarIro/Utilities/WhisperError.hpp"

namespace zadezariro {

using darori::Logging;
using namespace audio_support;

namespace {

// Room in `output` for `frames` more frames, up to `limit` frames in all. The buffer grows as the
// frames arrive: a stated length that overstates the file costs no memory up front.
void makeRoom(PCMBuffer& output, std::uint64_t frames, std::uint32_t limit) {
    const std::uint64_t wanted = std::min<std::uint64_t>(limit, output.frameLength() + frames);
    if (wanted <= output.frameCapacity()) return;
    const auto capacity = static_cast<std::uint32_t>(std::max<std::uint64_t>(wanted, std::min<std::uint64_t>(limit, 2ull * output.frameCapacity())));
    PCMBuffer larger(output.format(), capacity);
    appendContents(larger, output, 0, output.frameLength());
    output = std::move(larger);
}

// Appends the converter's ready frames to `output`, up to `limit` frames in all ("Failed to append
// audio chunk" when refused).
bool appendReady(AudioConverter& converter, PCMBuffer& output, std::uint32_t limit) {
    PCMBuffer converted(converter.outputFormat(), static_cast<std::uint32_t>(std::min<std::size_t>(converter.readyFrames(), limit)));
    converter.pull(converted);
    makeRoom(output, converted.frameLength(), limit);
    if (!appendContents(output, converted, 0, converted.frameLength())) {
        Logging::error("Failed to append audio chunk");
        return false;
    }
    return true;
}

}  // namespace

std::optional<PCMBuffer> AudioProcessor::resampleAudio(AudioFileReader& file, double toSampleRate, std::uint32_t channelCount,
                                                       const AudioInputOptions::ChannelMode& channelMode,
                                                       std::optional<std::uint32_t> frameCount, std::uint32_t maxReadFrameSize) {
    const double sourceRate = file.sampleRate();
    const std::int64_t start = file.framePosition();
    const std::int64_t count = frameCount ? *frameCount : file.length();
    // Reading stops at the end of the file; the sum with the start could pass 64 bits.
    const std::int64_t end = start + std::clamp<std::int64_t>(count, 0, file.length() - start);
    if (channelCount == 0 || !(toSampleRate > 0) || maxReadFrameSize == 0) {
        Logging::error("Failed to create output audio format");
        return std::nullopt;
    }
    const audioinput::AudioFormat outputFormat = standardFormat(toSampleRate, channelCount);
    Logging::debug("Resampling " + fixed2(static_cast<double>(count) / sourceRate) + " seconds of audio");
    const auto capacity = static_cast<std::uint32_t>(std::min<double>(
        static_cast<double>(count) / sourceRate * toSampleRate, std::numeric_limits<std::uint32_t>::max()));
    PCMBuffer output(outputFormat, 0);
    if (start >= end) return output;

    // One converter for all steps: converting each step on its own would treat the audio beyond it
    // as silence and put a click at every join.
    std::optional<AudioConverter> converter;
    try {
        converter.emplace(standardFormat(sourceRate, 1), outputFormat);
    } catch (const std::exception&) {
        Logging::error("Failed to create audio converter");
        Logging::error("Failed to resample audio chunk");
        return std::nullopt;
    }
    PCMBuffer input(file.processingFormat(), static_cast<std::uint32_t>(std::min<std::int64_t>(maxReadFrameSize, end - start)));
    for (;;) {
        const std::int64_t position = file.framePosition();
        const auto step = static_cast<std::uint32_t>(std::min<std::int64_t>(maxReadFrameSize, end - position));
        Logging::debug("Resampling " + fixed2(position / sourceRate) + "s - " + fixed2((position + step) / sourceRate) + "s");
        std::uint32_t got = 0;
        try {
            got = file.read(input, step);
        } catch (const std::exception& e) {
            Logging::error("Error reading audio file: " + describe(e));
            return std::nullopt;
        }
        if (got == 0) break;  // the file holds fewer frames than it states
        auto mono = convertToMono(input, channelMode);
        if (!mono) {
            Logging::error("Failed to process audio channels");
            return std::nullopt;
        }
        try {
            converter->push(*mono);
        } catch (const std::exception& e) {
            Logging::error("Failed to resample buffer: Error converting audio: " + describe(e));
            Logging::error("Failed to resample audio chunk");
            return std::nullopt;
        }
        if (!appendReady(*converter, output, capacity)) return std::nullopt;
        if (output.frameLength() >= capacity || file.framePosition() >= end) break;
    }
    try {
        converter->finish();
    } catch (const std::exception& e) {
        Logging::error("Failed to resample buffer: Error converting audio: " + describe(e));
        Logging::error("Failed to resample audio chunk");
        return std::nullopt;
    }
    if (!appendReady(*converter, output, capacity)) return std::nullopt;
    return output;
}

std::optional<PCMBuffer> AudioProcessor::resampleAudio(const PCMBuffer& buffer, double toSampleRate, std::uint32_t channelCount) {
    if (!(toSampleRate > 0) || channelCount == 0) {
        Logging::error("Failed to create output audio format");
        return std::nullopt;
    }
    std::optional<AudioConverter> converter;
    try {
        converter.emplace(buffer.format(), standardFormat(toSampleRate, channelCount));
    } catch (const std::exception&) {
        Logging::error("Failed to create audio converter");
        return std::nullopt;
    }
    try {
        return resampleBuffer(buffer, *converter);
    } catch (const std::exception& e) {
        Logging::error("Failed to resample buffer: " + describe(e));
        return std::nullopt;
    }
}

PCMBuffer AudioProcessor::resampleBuffer(const PCMBuffer& buffer, AudioConverter& converter) {
    const double exact = converter.outputFormat().sampleRate * buffer.frameLength() / converter.inputFormat().sampleRate;
    double capacity = exact;
    if (exact != std::floor(exact)) {
        capacity = std::max(1.0, std::nearbyint(exact));
        Logging::debug("Rounding buffer frame capacity from " + std::to_string(exact) + " to " + std::to_string(capacity) +
                       " to better fit new sample rate");
    }
    if (!(capacity <= std::numeric_limits<std::uint32_t>::max()))
        throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
    PCMBuffer output(converter.outputFormat(), static_cast<std::uint32_t>(capacity));
    try {
        // The buffer is the whole stream: handed over once, then the stream ends.
        if (buffer.frameLength() > 0) converter.push(buffer);
        converter.finish();
        converter.pull(output);
        converter.reset();
    } catch (const std::exception& e) {
        converter.reset();
        throw WhisperError::audioProcessingFailed(std::string("Error converting audio: ") + e.what());
    }
    return output;
}

}  // namespace zadezariro

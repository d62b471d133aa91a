#include "ZadezarIro/Core/Audio/AudioChunker.hpp"

#include <gtest/gtest.h>

#include "AudioTestFiles.hpp"
#include "Cancellation/Cancellation.hpp"
#include "TestSupport.hpp"
#include "ZadezarIro/Core/Audio/AudioProcessor.hpp"
#include "ZadezarIro/Utilities/WhisperError.hpp"

using namespace zadezariro;
using namespace zadezariro::testsupport;

namespace {

// Loud noise-free "speech" (a constant above the threshold) with silent sample ranges.
std::vector<float> speech(std::size_t n, std::vector<std::pair<std::size_t, std::size_t>> silences = {}) {
    std::vector<float> x(n, 0.1f);
    for (auto [a, b] : silences) std::fill(x.begin() + a, x.begin() + b, 0.0f);
    return x;
}

std::vector<std::pair<std::int64_t, std::int64_t>> ranges(const std::vector<AudioChunk>& chunks) {
    std::vector<std::pair<std::int64_t, std::int64_t>> r;
    for (const auto& c : chunks) r.emplace_back(c.seekOffsetIndex, c.seekOffsetIndex + static_cast<std::int64_t>(c.audioSamples.size()));
    return r;
}

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

DecodingOptions clips(std::vector<float> times) {
    DecodingOptions options;
    options.clipTimestamps = std::move(times);
    return options;
}

}  // namespace

TEST(VADAudioChunker, CutsAtTheMiddleOfTheLongestSilenceInTheSecondHalf) {
    VADAudioChunker chunker;
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::optional<DecodingOptions> options;
        Ranges expected;
    };
    const Case cases[] = {
        {"fits", speech(480000), std::nullopt, {{0, 480000}}},
        {"silence", speech(600000, {{400000, 416000}}), std::nullopt, {{0, 408000}, {408000, 600000}}},
        {"no silence", speech(600000), std::nullopt, {{0, 480000}, {480000, 600000}}},
        {"short voiced remainder kept", speech(495000), std::nullopt, {{0, 480000}, {480000, 495000}}},
        {"short silent remainder dropped", speech(495000, {{480000, 495000}}), std::nullopt, {{0, 480000}}},
        {"one silent sample dropped", speech(480001, {{480000, 480001}}), std::nullopt, {{0, 480000}}},
        {"remainder with a voiced frame kept", speech(496000, {{480000, 494000}}), std::nullopt, {{0, 480000}, {480000, 496000}}},
        {"clip", speech(640000), clips({10, 20}), {{160000, 320000}}},
        {"clip past the end", speech(640000), clips({50}), {}},
        {"clip end clamped", speech(640000), clips({30, 60}), {{480000, 640000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunks = chunker.chunkAll(c.audio, 480000, c.options);
        EXPECT_EQ(ranges(chunks), c.expected);
        for (const auto& chunk : chunks)
            EXPECT_TRUE(std::equal(chunk.audioSamples.begin(), chunk.audioSamples.end(), c.audio.begin() + chunk.seekOffsetIndex));
    }
    LogCapture log;
    chunker.chunkAll(speech(600000, {{400000, 416000}}), 480000, std::nullopt);
    EXPECT_EQ(log.lines.front(), "Found chunk from 0.00 to 25.50");
}

TEST(VADAudioChunker, SpeechFileChunksJoinWithoutGapOrOverlap) {
    TempDir dir;
    std::size_t firstEnd = 0;
    auto samples = AudioProcessor::loadAudioAsFloatArray(speechWithPause(dir.path, 1.5, &firstEnd).string());
    const auto maxLength = static_cast<std::int64_t>(samples.size()) - 8000;
    auto chunks = VADAudioChunker().chunkAll(samples, maxLength, std::nullopt);
    ASSERT_EQ(chunks.size(), 2u);
    // The cut lies in the pause between the phrases.
    EXPECT_GT(chunks[1].seekOffsetIndex, static_cast<std::int64_t>(firstEnd));
    EXPECT_LT(chunks[1].seekOffsetIndex, static_cast<std::int64_t>(firstEnd) + 24000);
    EXPECT_EQ(chunks[0].audioSamples.size(), static_cast<std::size_t>(chunks[1].seekOffsetIndex));
    EXPECT_EQ(chunks[1].seekOffsetIndex + static_cast<std::int64_t>(chunks[1].audioSamples.size()),
              static_cast<std::int64_t>(samples.size()));
}

TEST(VADAudioChunker, ClipStartingPastTheAudioFails) {
    try {
        VADAudioChunker().chunkAll(speech(640000), 480000, clips({45, 60}));
        FAIL();
    } catch (const WhisperError& e) {
        EXPECT_EQ(e.message(), "startIndex is outside the buffer size");
    }
}

// Clip bounds before the audio, or too far outside it for 64-bit arithmetic, are clamped to the
// samples as the transcription of a whole array clamps them; each chunk holds the samples at its offset.
TEST(VADAudioChunker, ClipBoundsOutsideTheAudioAreClampedToIt) {
    std::vector<float> audio(640000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f + static_cast<float>(i) * 1e-7f;
    struct Case {
        std::vector<float> times;
        std::int64_t maxChunkLength;
        Ranges expected;
    };
    const Case cases[] = {
        {{-5, 10}, 240000, {{0, 160000}}},
        {{-5, 10}, 1000, {}},  // cut at every 1,000 samples from 0: checked by count below
        {{-1e30f, 10}, 240000, {{0, 160000}}},
        {{-5, -2}, 240000, {}},
        {{30, 1e30f}, 240000, {{480000, 640000}}},
        {{-1e30f, -1e29f}, 240000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.times) + " max " + std::to_string(c.maxChunkLength));
        const auto chunks = VADAudioChunker().chunkAll(audio, c.maxChunkLength, clips(c.times));
        if (c.maxChunkLength == 1000)
            EXPECT_EQ(chunks.size(), 160u);
        else
            EXPECT_EQ(ranges(chunks), c.expected);
        for (const auto& chunk : chunks) {
            ASSERT_GE(chunk.seekOffsetIndex, 0);
            ASSERT_EQ(chunk.audioSamples.front(), audio[static_cast<std::size_t>(chunk.seekOffsetIndex)]);
        }
    }
}

TEST(AudioChunking, ShiftsResultsExactlyAndLeavesOutAFailedChunk) {
    auto result = [](float start, float end) {
        TranscriptionSegment segment;
        segment.start = start;
        segment.end = end;
        segment.words = std::vector<WordTiming>{WordTiming{}};
        segment.words->front().start = start;
        segment.words->front().end = end;
        return std::make_shared<TranscriptionResult>("text", std::vector<TranscriptionSegment>{segment}, "en", TranscriptionTimings{});
    };
    std::vector<AudioChunk> chunks{{0, {}}, {480000, {}}, {960001, {}}};
    auto first = result(0.0f, 1.0f), second = result(1.0f, 2.5f), third = result(0.5f, 1.0f);
    std::vector<TranscriptionOutcome> ok{TranscriptionResults{first}, TranscriptionResults{second}, TranscriptionResults{third}};
    auto shifted = AudioChunking::updateSeekOffsetsForResults(ok, chunks);
    ASSERT_EQ(shifted.size(), 3u);
    EXPECT_FLOAT_EQ(second->segments()[0].start, 31.0f);
    EXPECT_FLOAT_EQ(second->segments()[0].end, 32.5f);
    EXPECT_FLOAT_EQ((*second->segments()[0].words)[0].end, 32.5f);
    EXPECT_EQ(second->segments()[0].seek, 480000);
    EXPECT_EQ(second->seekTime(), 30.0f);
    EXPECT_EQ(third->segments()[0].seek, 960001) << "the sample offset is exact, not rounded through seconds";

    // A failed chunk is logged and left out; the others' results come back shifted.
    LogCapture log;
    auto failure = std::make_exception_ptr(WhisperError::transcriptionFailed("boom"));
    const auto before = result(0, 1), after = result(0, 1);
    std::vector<TranscriptionOutcome> mixed{TranscriptionResults{before}, failure, TranscriptionResults{after}};
    EXPECT_EQ(AudioChunking::updateSeekOffsetsForResults(mixed, chunks), (TranscriptionResults{before, after}));
    EXPECT_EQ(after->segments()[0].seek, 960001);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "Error transcribing chunk 1: boom"), log.lines.end());

    // A cancelled chunk ends it all.
    std::vector<TranscriptionOutcome> cancelled{TranscriptionResults{result(0, 1)},
                                                std::make_exception_ptr(cancellation::CancellationError()),
                                                TranscriptionResults{result(0, 1)}};
    EXPECT_THROW(AudioChunking::updateSeekOffsetsForResults(cancelled, chunks), cancellation::CancellationError);
}

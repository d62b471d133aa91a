// Converts 32-bit float PCM buffers from one rate and channel count to another (soxr, high quality).
// The resampler keeps its state from buffer to buffer, so consecutive buffers of one stream come out
// as one conversion of their concatenation, without seams at the joins; ending the stream gives out
// the frames it holds back for its filter's look-ahead. A source with the output's channel count
// keeps its channels apart; any other count becomes the mean of its channels, in every output
// channel. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AudioInput/AudioFormat.hpp"
#include "ZadezarIro/Core/Audio/PCMBuffer.hpp"

namespace zadezariro {

class AudioConverter {
public:
    // Throws std::invalid_argument when either format is not valid or not 32-bit float or the output
    // is interleaved, and std::runtime_error with soxr's reason when the resampler cannot be made.
    AudioConverter(audioinput::AudioFormat from, audioinput::AudioFormat to);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const audioinput::AudioFormat& inputFormat() const { return from_; }
    const audioinput::AudioFormat& outputFormat() const { return to_; }

    // Takes the frames of `input`, whose format must be the input format (std::invalid_argument
    // otherwise); what the resampler can give out so far becomes ready. Throws std::runtime_error
    // with soxr's reason when it fails.
    void push(const PCMBuffer& input);
    // Ends the stream: the held-back frames become ready, and the next push starts a new stream.
    void finish();
    // Frames ready to be pulled.
    std::size_t readyFrames() const { return lanes_.empty() ? 0 : lanes_[0].size() - taken_; }
    // Moves ready frames after `output`'s frame length, as many as its free capacity holds, and
    // returns their number. `output` must be in the output format (std::invalid_argument otherwise).
    std::uint32_t pull(PCMBuffer& output);
    // Drops the ready frames and starts a new stream.
    void reset();

private:
    struct Resampler;
    // Runs the resampler over `frames` frames of one plane per lane (nullptr: the end of the stream)
    // and adds its output to the ready frames.
    void process(const float* const* input, std::size_t frames);

    audioinput::AudioFormat from_, to_;
    std::unique_ptr<Resampler> resampler_;  // absent when the rates are equal
    std::vector<std::vector<float>> lanes_;  // ready frames: one lane per channel, or one mixed lane
    std::size_t taken_ = 0;                  // frames of the lanes already pulled
};

}  // namespace zadezariro

#include "ZadezarIro/Core/Audio/AudioConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace zadezariro {

struct AudioConverter::Resampler {
    soxr_t handle = nullptr;
    ~Resampler() { soxr_delete(handle); }
};

namespace {

bool isFloatFormat(const audioinput::AudioFormat& format) {
    return format.isValid() && format.type == audioinput::SampleType::float32;
}

}  // namespace

AudioConverter::AudioConverter(audioinput::AudioFormat from, audioinput::AudioFormat to) : from_(from), to_(to) {
    if (!isFloatFormat(from_) || !isFloatFormat(to_) || to_.interleaved)
        throw std::invalid_argument("cannot convert " + from_.description() + " to " + to_.description());
    lanes_.resize(from_.channels == to_.channels ? to_.channels : 1);
    if (from_.sampleRate == to_.sampleRate) return;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler_ = std::make_unique<Resampler>();
    resampler_->handle = soxr_create(from_.sampleRate, to_.sampleRate, static_cast<unsigned>(lanes_.size()), &error, &io, &quality, nullptr);
    if (error || !resampler_->handle) throw std::runtime_error(error ? error : "no resampler");
}

AudioConverter::~AudioConverter() = default;

void AudioConverter::push(const PCMBuffer& input) {
    if (!(input.format() == from_)) throw std::invalid_argument("buffer of " + input.format().description() + " given to a converter from " + from_.description());
    const std::size_t frames = input.frameLength();
    const auto planes = input.floatChannelData();
    const std::uint32_t channels = from_.channels;
    auto sample = [&](std::uint32_t channel, std::size_t frame) {
        return from_.interleaved ? planes[0][frame * channels + channel] : planes[channel][frame];
    };
    // The source as one plane per lane.
    std::vector<std::vector<float>> source(lanes_.size(), std::vector<float>(frames));
    if (lanes_.size() == channels) {
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < frames; ++i) source[c][i] = sample(c, i);
    } else {
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < frames; ++i) source[0][i] += sample(c, i) / static_cast<float>(channels);
    }
    if (!resampler_) {
        for (std::size_t l = 0; l < lanes_.size(); ++l) lanes_[l].insert(lanes_[l].end(), source[l].begin(), source[l].end());
        return;
    }
    std::vector<const float*> in(lanes_.size());
    for (std::size_t l = 0; l < lanes_.size(); ++l) in[l] = source[l].data();
    process(in.data(), frames);
}

void AudioConverter::finish() {
    if (resampler_) {
        process(nullptr, 0);
        soxr_clear(resampler_->handle);
    }
}

void AudioConverter::process(const float* const* input, std::size_t frames) {
    const double ratio = to_.sampleRate / from_.sampleRate;
    const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 1024;
    std::vector<std::vector<float>> out(lanes_.size(), std::vector<float>(room));
    std::vector<float*> outPlanes(lanes_.size());
    std::vector<const float*> inPlanes(lanes_.size());
    std::size_t consumed = 0;
    for (;;) {
        for (std::size_t l = 0; l < lanes_.size(); ++l) {
            outPlanes[l] = out[l].data();
            if (input) inPlanes[l] = input[l] + consumed;
        }
        std::size_t used = 0, done = 0;
        const soxr_error_t error = soxr_process(resampler_->handle, input ? inPlanes.data() : nullptr, input ? frames - consumed : 0,
                                                &used, outPlanes.data(), room, &done);
        if (error) throw std::runtime_error(error);
        consumed += used;
        for (std::size_t l = 0; l < lanes_.size(); ++l) lanes_[l].insert(lanes_[l].end(), out[l].begin(), out[l].begin() + static_cast<std::ptrdiff_t>(done));
        // Input: until it is all taken and the output had room to spare. End of stream: until nothing comes.
        if (input ? consumed >= frames && done < room : done == 0) break;
        if (input && used == 0 && done == 0) break;
    }
}

std::uint32_t AudioConverter::pull(PCMBuffer& output) {
    if (!(output.format() == to_)) throw std::invalid_argument("buffer of " + output.format().description() + " given for " + to_.description());
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(readyFrames(), output.frameCapacity() - output.frameLength()));
    const auto planes = output.floatChannelData();
    for (std::size_t c = 0; c < planes.size(); ++c) {
        const auto& lane = lanes_[lanes_.size() == 1 ? 0 : c];
        std::copy_n(lane.begin() + static_cast<std::ptrdiff_t>(taken_), count, planes[c] + output.frameLength());
    }
    output.setFrameLength(output.frameLength() + count);
    taken_ += count;
    if (readyFrames() == 0) {
        for (auto& lane : lanes_) lane.clear();
        taken_ = 0;
    }
    return count;
}

void AudioConverter::reset() {
    for (auto& lane : lanes_) lane.clear();
    taken_ = 0;
    if (resampler_) soxr_clear(resampler_->handle);
}

}  // namespace zadezariro

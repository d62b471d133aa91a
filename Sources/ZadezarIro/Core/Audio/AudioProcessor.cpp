// AudioProcessor's live capture: the audio engine and its tap, the captured samples with one energy
// record per buffer, and starting, pausing, resuming and stopping.
#include "ZadezarIro/Core/Audio/AudioProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "AudioInput/PulseAudioSystem.hpp"
#include "DaroriCore/Logging.hpp"
#include "DaroriCore/NumberText.hpp"
#include "ZadezarIro/Core/Audio/AudioProcessorSupport.hpp"
#include "ZadezarIro/Utilities/WhisperError.hpp"

namespace zadezariro {

using darori::Logging;
using namespace audio_support;

struct AudioProcessor::Capture {
    mutable std::mutex mutex;
    std::vector<float> samples;
    std::vector<AudioEnergy> energies;
    std::int64_t relativeEnergyWindow = 20;
    std::int64_t minBufferLength = 1600;
    bool inputSuppressed = false;
    AudioBufferCallback callback;
    // The tap whose buffers are recorded (0: none), and the number given to the latest tap.
    std::uint64_t currentTap = 0;
    std::uint64_t lastTap = 0;

    // A new tap made the recorded one, with what it replaced.
    struct TapSwitch {
        std::uint64_t tap = 0;
        std::uint64_t previousTap = 0;
        std::optional<AudioBufferCallback> previousCallback;
    };

    // processBuffer; with `tap`, a buffer of that tap, dropped unless it is the recorded one.
    void process(const std::vector<float>& buffer, std::optional<std::uint64_t> tap);

    // The old callback is destroyed outside the lock: it may own what the caller's thread holds.
    void setCallback(AudioBufferCallback newCallback) {
        AudioBufferCallback old;
        std::lock_guard lock(mutex);
        old = std::exchange(callback, std::move(newCallback));
    }

    // From now on only the buffers of a new tap are recorded, so the running engine adds none while
    // its successor is built. Empties samples and energies when `clear`; replaces the callback
    // at the same moment when one is given.
    TapSwitch switchTap(bool clear, std::optional<AudioBufferCallback> newCallback) {
        std::lock_guard lock(mutex);
        if (clear) {
            samples.clear();
            energies.clear();
        }
        TapSwitch change{++lastTap, currentTap, std::nullopt};
        currentTap = change.tap;
        if (newCallback) change.previousCallback = std::exchange(callback, std::move(*newCallback));
        return change;
    }

    // The engine of `change` did not come about: the running engine's tap and callback count again.
    void undo(TapSwitch& change) {
        std::lock_guard lock(mutex);
        currentTap = change.previousTap;
        if (change.previousCallback) std::swap(callback, *change.previousCallback);
    }
};

// The capture engine and the device of the last start. The owner's start, pause, resume and stop
// and the stream's termination handler change them under the mutex, one at a time.
struct AudioProcessor::Control {
    std::mutex mutex;
    std::unique_ptr<audioinput::AudioEngine> engine;
    std::optional<AudioDeviceID> lastInputDevice;

    // Removes the tap, stops the engine and drops it; the caller holds the mutex.
    void stopEngine() {
        if (!engine) return;
        engine->removeTap();
        engine->stop();
        engine.reset();
    }
};

AudioProcessor::AudioProcessor() : AudioProcessor(nullptr) {}

AudioProcessor::AudioProcessor(std::shared_ptr<audioinput::AudioSystem> audioSystem)
    : audioSystem_(std::move(audioSystem)), capture_(std::make_shared<Capture>()), control_(std::make_shared<Control>()) {}

AudioProcessor::~AudioProcessor() { stopRecording(); }

audioinput::AudioSystem& AudioProcessor::system() {
    if (!audioSystem_) audioSystem_ = audioinput::makePulseAudioSystem();
    return *audioSystem_;
}

std::vector<AudioDevice> AudioProcessor::getAudioDevices() const {
    try {
        return const_cast<AudioProcessor*>(this)->system().inputDevices();
    } catch (const std::exception& e) {
        Logging::error("Error: Unable to get the audio device IDs. " + describe(e));
        return {};
    }
}

bool AudioProcessor::requestRecordPermission() const {
    try {
        return const_cast<AudioProcessor*>(this)->system().requestRecordPermission();
    } catch (const std::exception&) {
        Logging::error("Microphone access denied");
        return false;
    }
}

std::vector<float> AudioProcessor::audioSamples() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->samples;
}

std::vector<AudioEnergy> AudioProcessor::audioEnergy() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->energies;
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard lock(capture_->mutex);
    std::vector<float> rel;
    rel.reserve(capture_->energies.size());
    for (const auto& e : capture_->energies) rel.push_back(e.rel);
    return rel;
}

void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast) {
    std::lock_guard lock(capture_->mutex);
    auto& samples = capture_->samples;
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(keepingLast, 0));
    if (samples.size() > keep) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(keep));
}

void AudioProcessor::dropAudioSamples(std::int64_t count) {
    std::lock_guard lock(capture_->mutex);
    auto& samples = capture_->samples;
    const auto dropped = static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(samples.size())));
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(dropped));
}

std::int64_t AudioProcessor::relativeEnergyWindow() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->relativeEnergyWindow;
}

void AudioProcessor::setRelativeEnergyWindow(std::int64_t window) {
    if (window < 1) throw std::invalid_argument("the relative energy window must be at least 1");
    std::lock_guard lock(capture_->mutex);
    capture_->relativeEnergyWindow = window;
}

std::int64_t AudioProcessor::minBufferLength() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->minBufferLength;
}

void AudioProcessor::setMinBufferLength(std::int64_t frames) {
    if (frames < 1 || frames > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("the capture buffer length must lie between 1 and 2^32 - 1 frames");
    std::lock_guard lock(capture_->mutex);
    capture_->minBufferLength = frames;
}

bool AudioProcessor::isInputSuppressed() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->inputSuppressed;
}

void AudioProcessor::setInputSuppressed(bool suppressed) {
    std::lock_guard lock(capture_->mutex);
    capture_->inputSuppressed = suppressed;
}

void AudioProcessor::setAudioBufferCallback(AudioBufferCallback callback) { capture_->setCallback(std::move(callback)); }

bool AudioProcessor::isRecording() const {
    std::lock_guard lock(control_->mutex);
    return control_->engine && control_->engine->isRunning();
}

void AudioProcessor::processBuffer(const std::vector<float>& buffer) { capture_->process(buffer, std::nullopt); }

void AudioProcessor::Capture::process(const std::vector<float>& buffer, std::optional<std::uint64_t> tap) {
    AudioBufferCallback current;
    AudioEnergy energy;
    {
        std::lock_guard lock(mutex);
        if (tap && *tap != currentTap) return;
        samples.insert(samples.end(), buffer.begin(), buffer.end());
        float reference = std::numeric_limits<float>::infinity();
        for (std::size_t i = energies.size() > 20 ? energies.size() - 20 : 0; i < energies.size(); ++i)
            reference = std::min(reference, energies[i].avg);
        energy = calculateEnergy(buffer);
        energy.rel = relativeFrom(energy.avg, 20.0f * std::log10(std::max(reference, 1e-8f)));
        energies.push_back(energy);
        current = callback;
    }
    if (current) current(buffer);
    // The size after the callback, which may have trimmed the samples.
    std::optional<std::size_t> size;
    {
        std::lock_guard lock(mutex);
        // At multiples of minBufferLength × relativeEnergyWindow; a product past any count is never met.
        const bool reachable = relativeEnergyWindow <= std::numeric_limits<std::int64_t>::max() / minBufferLength;
        if (reachable && samples.size() % static_cast<std::size_t>(minBufferLength * relativeEnergyWindow) == 0) size = samples.size();
    }
    if (size)
        Logging::debug("Current audio size: " + std::to_string(*size) + " samples, most recent buffer: " + std::to_string(buffer.size()) +
                       " samples, most recent energy: (rel: " + darori::fixedText(energy.rel, 6) + ", avg: " + darori::fixedText(energy.avg, 6) +
                       ", max: " + darori::fixedText(energy.max, 6) + ", min: " + darori::fixedText(energy.min, 6) + ")");
}

void AudioProcessor::setupAudioSessionForDevice() {}

void AudioProcessor::assignAudioInput(audioinput::AudioEngine& inputNode, AudioDeviceID inputDeviceID) {
    if (inputNode.setInputDevice(inputDeviceID))
        Logging::info("Successfully set input device.");
    else
        Logging::error("Error setting Audio Unit property: no input device " + std::to_string(inputDeviceID));
}

std::unique_ptr<audioinput::AudioEngine> AudioProcessor::setupEngine(std::optional<AudioDeviceID> inputDeviceID, std::uint64_t tap) {
    auto engine = system().makeEngine();
    if (inputDeviceID) assignAudioInput(*engine, *inputDeviceID);
    audioinput::AudioFormat tapFormat = engine->outputFormat();
    tapFormat.sampleRate = engine->inputFormat().sampleRate;
    if (!tapFormat.isValid()) throw WhisperError::audioProcessingFailed("Failed to create node format");
    std::shared_ptr<audioinput::Converter> converter;
    try {
        converter = std::make_shared<audioinput::Converter>(tapFormat, targetSampleRate);
    } catch (const std::exception&) {
        throw WhisperError::audioProcessingFailed("Failed to create audio converter");
    }
    std::weak_ptr<Capture> weakCapture = capture_;
    const auto bufferSize = static_cast<std::uint32_t>(minBufferLength());
    engine->installTap(bufferSize, tapFormat, [weakCapture, converter, tap](const audioinput::AudioBuffer& buffer) {
        auto capture = weakCapture.lock();
        if (!capture) return;
        std::vector<float> samples;
        if (buffer.format().sampleRate == targetSampleRate && buffer.format().channels > 0) {
            // Already at the target rate: the first channel is taken as it is, without mixing.
            samples.resize(buffer.frameCount());
            for (std::uint32_t i = 0; i < buffer.frameCount(); ++i) samples[i] = buffer.sample(i, 0);
        } else {
            try {
                samples = converter->convert(buffer);
            } catch (const std::exception& e) {
                Logging::error("Failed to resample buffer: " + describe(e));
                return;
            }
        }
        if (samples.empty()) return;
        {
            std::lock_guard lock(capture->mutex);
            if (capture->inputSuppressed) std::fill(samples.begin(), samples.end(), 0.0f);
        }
        capture->process(samples, tap);
    });
    engine->start();
    return engine;
}

void AudioProcessor::replaceEngine(std::optional<AudioDeviceID> inputDeviceID, bool clearBuffers,
                                   std::optional<AudioBufferCallback> callback) {
    auto change = capture_->switchTap(clearBuffers, std::move(callback));
    std::unique_ptr<audioinput::AudioEngine> engine;
    try {
        engine = setupEngine(inputDeviceID, change.tap);
    } catch (...) {
        capture_->undo(change);
        throw;
    }
    control_->engine = std::move(engine);  // the previous engine is released
}

void AudioProcessor::startRecordingLive(std::optional<AudioDeviceID> inputDeviceID, AudioBufferCallback callback) {
    std::lock_guard lock(control_->mutex);
    replaceEngine(inputDeviceID, true, std::move(callback));
    control_->lastInputDevice = inputDeviceID;
}

std::pair<AudioStream<std::vector<float>>, AudioStream<std::vector<float>>::Continuation>
AudioProcessor::startStreamingRecordingLive(std::optional<AudioDeviceID> inputDeviceID) {
    auto made = AudioStream<std::vector<float>>::make();
    auto& stream = made.first;
    const auto continuation = made.second;
    // The handler may run on the consumer's thread while the processor is destroyed on another: it
    // holds the capture state and the engine's control while it uses them, and finds them gone once
    // the processor is.
    std::weak_ptr<Capture> weakCapture = capture_;
    std::weak_ptr<Control> weakControl = control_;
    continuation.setOnTermination([weakCapture, weakControl] {
        if (auto capture = weakCapture.lock()) capture->setCallback(nullptr);
        if (auto control = weakControl.lock()) {
            std::lock_guard lock(control->mutex);
            control->stopEngine();
        }
    });
    try {
        startRecordingLive(inputDeviceID, [continuation](const std::vector<float>& samples) { continuation.yield(samples); });
    } catch (...) {
        continuation.finish(std::current_exception());
    }
    return {std::move(stream), continuation};
}

void AudioProcessor::pauseRecording() {
    std::lock_guard lock(control_->mutex);
    if (control_->engine) control_->engine->pause();
}

void AudioProcessor::resumeRecordingLive(std::optional<AudioDeviceID> inputDeviceID, AudioBufferCallback callback) {
    std::lock_guard lock(control_->mutex);
    if (inputDeviceID == control_->lastInputDevice) {
        if (control_->engine) control_->engine->start();
        if (callback) capture_->setCallback(std::move(callback));
        return;
    }
    replaceEngine(inputDeviceID, false, callback ? std::optional(std::move(callback)) : std::nullopt);
}

void AudioProcessor::stopRecording() {
    std::lock_guard lock(control_->mutex);
    control_->stopEngine();
}

}  // namespace zadezariro

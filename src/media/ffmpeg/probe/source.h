// What the reading side learns about a source file when it first opens it: the
// container's timeline and one record per stream. Probed once per asset and shared,
// read-only, by the asset's tracks and by every reader output opened on it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/ffmpeg/libav.h"

namespace media::ff {

struct StreamInfo {
    int index = 0;
    std::int32_t trackID = 0;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    bool attachedPicture = false;  // cover art: not a video track
    CodecParametersPtr parameters;
    AVRational timeBase{0, 1};
    std::int64_t startTime = AV_NOPTS_VALUE;  // in timeBase, on the container's clock
    std::int64_t duration = AV_NOPTS_VALUE;   // in timeBase
    AVRational averageFrameRate{0, 0};
    AVRational realFrameRate{0, 0};
    AVRational sampleAspectRatio{0, 1};
    std::optional<std::array<std::int32_t, 9>> displayMatrix;
    std::int64_t bitRate = 0;  // the container's figure, 0 when it has none
    std::int64_t indexedBytes = -1;  // sum of the index entries' sizes, -1 when unusable
    // What the file's packets hold, when they were surveyed (see SourceInfo::surveyed):
    // how many there are and their bytes.
    std::int64_t packets = -1;
    std::int64_t packetBytes = -1;
    // The header's length for the stream differed from its data and was set to it: the
    // container's figures derived from that length (its bit rate) are not to be used.
    bool lengthCut = false;
    // The brightest light the stream says it holds, in cd/m², from its content light
    // level or else its mastering display; 0 when it says nothing.
    double peakLuminance = 0;
};

// Demuxers the probe kept where a fresh opening would leave them, for the first
// readings that open the file: those then need not open and probe it again. One is the
// probe's own, opened and probed (nothing read past the probe), which any reading may
// take. The other was opened beside it for the sound alone, its header read but not
// probed: the stream probe decodes pictures to learn their format and how far they are
// reordered, and sound, never reordered, comes out of the demuxer with the same packets
// and times either way, so probing it twice would only decode the same pictures again.
// Each is taken once; readings that find none left for them open their own.
class SpareInput {
public:
    SpareInput(InputFormatPtr probed, InputFormatPtr forSound)
        : probed_(std::move(probed)), forSound_(std::move(forSound)) {}
    InputFormatPtr take(bool sound) {
        std::lock_guard lock(mutex_);
        if (sound && forSound_) return std::move(forSound_);
        return std::move(probed_);
    }
    // Lets go of those not taken (the probed one holds the packets its probe read ahead).
    void clear() {
        InputFormatPtr probed;
        InputFormatPtr forSound;
        std::lock_guard lock(mutex_);
        probed.swap(probed_);
        forSound.swap(forSound_);
    }

private:
    std::mutex mutex_;
    InputFormatPtr probed_;
    InputFormatPtr forSound_;
};

struct SourceInfo {
    std::filesystem::path path;
    const AVInputFormat* format = nullptr;
    std::int64_t origin = 0;      // container time (AV_TIME_BASE) shown at asset time 0
    std::int64_t durationUs = 0;  // asset duration in AV_TIME_BASE units
    // Whether every packet of the file was read while probing (formats whose index does
    // not list every sample): the streams' packet counts and bytes are then known.
    bool surveyed = false;
    std::vector<StreamInfo> streams;
    // Null when the probe read on (a survey) or could not be handed on.
    std::shared_ptr<SpareInput> spare;

    Time duration() const { return Time::make(durationUs, AV_TIME_BASE); }
    // The stream's origin in its own time base.
    std::int64_t originIn(const StreamInfo& stream) const {
        return av_rescale_q(origin, kMicroseconds, stream.timeBase);
    }
};

}  // namespace media::ff

// The timeline: where each stream's data lies and where the media starts and ends,
// measured from the packets (or an index that lists every sample) with their times
// mended as the reading mends them (mender.h). What the times mean (the origin, the
// claimed end, the data's end) is decided here once; describing the streams is the
// probe's (probe/), reading them decoding's (decoding/).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "media/ffmpeg/libav.h"
#include "media/ffmpeg/timeline/in_line.h"
#include "media/ffmpeg/timeline/packets.h"

namespace media::ff {

// Demuxers that present a single picture as a "video": given no length.
bool isStillImageFormat(const AVInputFormat* format);

// Containers whose header gives the length of the whole timeline from its zero, not the
// span from the first timestamp.
bool durationCountsFromZero(const AVInputFormat* format);

// Whether a shorter length in the header is the file's own cut of its data.
bool claimIsTheFilesCut(const AVInputFormat* format, bool surveyed);

// One pass over the file's packets from where the demuxer stands, each handed to visit
// until it says to stop, read by the rule every reading reads them by (packets.h):
// where that rule ends the packets, or stops them with an error (which the reading then
// reports), the pass ends. True when the pass reached the end.
template <typename Visit>
Result<bool> readPackets(AVFormatContext* ctx, Visit&& visit) {
    PacketPtr packet = makePacket();
    if (!packet) return errorFromAV(AVERROR(ENOMEM));
    while (readNextPacket(ctx, packet.get()) == 0) {
        const bool more = visit(*packet);
        av_packet_unref(packet.get());
        if (!more) return false;
    }
    return true;
}

// Where a stream's data lies: the start of its first and last samples and of the one
// before the last, in its time base, and what the last claims to last. A sample out of
// line with its neighbours (in_line.h) is damage: it is not counted. Samples with no time
// before the stream's first timed one (a transport or program stream need carry a time
// only every 0.7 s) are media too: the stream starts their length earlier.
struct Extent {
    std::int64_t first = AV_NOPTS_VALUE;
    std::int64_t last = AV_NOPTS_VALUE;
    std::int64_t previous = AV_NOPTS_VALUE;
    std::int64_t lastDuration = 0;
    std::int64_t packets = 0;
    std::int64_t bytes = 0;

    Extent() = default;
    explicit Extent(AVRational tb) : line_(tb) {}

    void add(std::int64_t time, std::int64_t duration, int size, bool shown = false) {
        ++packets;
        bytes += std::max(size, 0);
        line_.push(Sample{duration, shown}, time);
        countDecided();
    }

    // After the last sample.
    void finish() {
        line_.finish();
        countDecided();
    }

private:
    struct Sample {
        std::int64_t duration;
        bool shown;
    };

    void countDecided() {
        while (line_.ready()) {
            const auto decided = line_.take();
            if (decided.inLine) count(decided.sample, decided.time);
        }
    }

    void count(const Sample& sample, std::int64_t time) {
        if (time == AV_NOPTS_VALUE) {
            if (sample.shown && seen_ == AV_NOPTS_VALUE) {
                leading_ = av_sat_add64(leading_, std::max<std::int64_t>(sample.duration, 0));
            }
            return;
        }
        const std::int64_t start = seen_ == AV_NOPTS_VALUE ? av_sat_sub64(time, leading_) : time;
        seen_ = time;
        if (first == AV_NOPTS_VALUE || start < first) first = start;
        if (last == AV_NOPTS_VALUE || time > last) {
            previous = last;
            last = time;
            lastDuration = std::max<std::int64_t>(sample.duration, 0);
        } else if (time != last && (previous == AV_NOPTS_VALUE || time > previous)) {
            previous = time;
        }
    }

    InLine<Sample> line_;
    std::int64_t seen_ = AV_NOPTS_VALUE;  // the last sample counted, in file order
    std::int64_t leading_ = 0;  // the length of the untimed samples before the first timed one
};

// The longest a stream's only sample is taken to last when nothing else reaches as far.
constexpr std::int64_t kLoneSampleCeiling = 10 * AV_TIME_BASE;

// The bytes of the stream's samples as its index lists them; -1 unless the index has an
// entry for every frame the stream counts, each with its size.
std::int64_t indexBytes(AVStream* st);

// One stream's data in AV_TIME_BASE units on the container's clock.
struct Reach {
    bool known = false;
    std::int64_t last = 0;      // start of the last sample
    std::int64_t duration = 0;  // what the last sample claims
    std::int64_t step = 0;      // from the sample before it; 0 for a lone sample
};

Reach reachOf(const Extent& extent, AVRational tb);

// How long the last sample is taken to last.
std::int64_t heldFor(const Reach& reach, std::int64_t dataEnd);

// The container time shown at asset time 0.
std::int64_t timelineOrigin(const AVFormatContext* ctx);

// Where the header says the timeline ends (AV_TIME_BASE, container clock); none when
// it says nothing usable.
std::int64_t claimedEnd(const AVFormatContext* ctx, bool preciseDuration);

// What the data of the file holds: each stream's extent and reach, where the data of
// all streams ends, and whether every packet was read to find out.
struct DataHeld {
    std::vector<Extent> extents;
    std::vector<Reach> reaches;
    std::int64_t end = AV_NOPTS_VALUE;  // AV_TIME_BASE, container clock
    std::int64_t frame = 0;  // the longest step between the last two samples of a stream
    std::int64_t first = AV_NOPTS_VALUE;  // the earliest sample of any stream, likewise
    bool surveyed = false;
};

// From the index where it lists every sample, else from one pass over the packets,
// mended against the timeline's origin. A still image holds no timeline.
Result<DataHeld> measureDataHeld(AVFormatContext* ctx, std::int64_t origin);

}  // namespace media::ff

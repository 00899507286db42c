/*
 * Mends packet timestamps in place, in microseconds internally, keeping per-stream state in
 * streams_ indexed by stream_index. mend is the single entry point and must see packets in file
 * order. Where the format's clock may restart, jumps move one shared offset_ that is added to
 * every later packet of every stream. Elsewhere placeAlone moves only the offending packet, by its
 * own shift, against its stream's due time or the anchor.
 */
#include "media/ffmpeg/timeline/mender.h"

#include <algorithm>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/mathematics.h>
}

namespace media::ff {

// A null format, or one without AVFMT_TS_DISCONT, gives per-stream mending through placeAlone.
TimestampMender::TimestampMender(const AVInputFormat* format)
    : acrossStreams_(format != nullptr && (format->flags & AVFMT_TS_DISCONT) != 0) {}

void TimestampMender::placeAlone(AVPacket* packet, AVRational timeBase) {
    // The command line's dts_error_threshold.
    constexpr std::int64_t kThreshold = 30LL * 3600 * AV_TIME_BASE;
    const std::int64_t raw = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    // A packet with no time changes no state: it neither sets the anchor nor moves its stream's
    // due time.
    if (raw == AV_NOPTS_VALUE) return;
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (streams_.size() <= index) streams_.resize(index + 1);
    Course& course = streams_[index];
    std::int64_t time = av_rescale_q(raw, timeBase, kMicroseconds);
    // A stream's first packet has no due time yet, so it is judged against the anchor.
    const std::int64_t reference = course.due != AV_NOPTS_VALUE ? course.due : anchor_;
    if (reference != AV_NOPTS_VALUE) {
        const std::int64_t delta = av_sat_sub64(time, reference);
        if (delta > kThreshold || delta < -kThreshold) {
            // The shift is worked out in microseconds and rescaled to the stream's time base, then
            // added to both pts and dts so their difference (reordering delay) is kept.
            const std::int64_t shift = av_rescale_q(av_sat_sub64(reference, time), kMicroseconds, timeBase);
            if (packet->pts != AV_NOPTS_VALUE) packet->pts = av_sat_add64(packet->pts, shift);
            if (packet->dts != AV_NOPTS_VALUE) packet->dts = av_sat_add64(packet->dts, shift);
            time = reference;
        }
    }
    if (anchor_ == AV_NOPTS_VALUE) anchor_ = time;
    // The step only changes when time advances; packets without a duration are taken to last this
    // step.
    if (course.last != AV_NOPTS_VALUE && time > course.last) course.step = time - course.last;
    const std::int64_t duration =
        packet->duration > 0 ? av_rescale_q(packet->duration, timeBase, kMicroseconds) : course.step;
    course.last = time;
    course.due = av_sat_add64(time, duration);
}

void TimestampMender::mend(AVPacket* packet, AVRational timeBase) {
    // The command line's dts_delta_threshold, and how far a packet may fall behind.
    constexpr std::int64_t kThreshold = 10 * AV_TIME_BASE;
    constexpr std::int64_t kBehind = AV_TIME_BASE / 10;
    // An unusable time base or a negative stream index leaves the packet as it is.
    if (timeBase.num <= 0 || timeBase.den <= 0 || packet->stream_index < 0) return;
    if (readAsGiven_) {
        const auto index = static_cast<std::size_t>(packet->stream_index);
        if (streams_.size() <= index) streams_.resize(index + 1);
        Course& course = streams_[index];
        const std::int64_t given = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        const std::int64_t raw = given == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(given, timeBase, kMicroseconds);
        if ((packet->flags & AV_PKT_FLAG_DISCARD) == 0) {
            course.shown = true;
        } else if (course.shown && raw != AV_NOPTS_VALUE && course.latestGiven != AV_NOPTS_VALUE &&
                   raw < course.latestGiven) {
            // A discarded packet is restored only after its stream has shown a packet and only if
            // it runs back behind the latest time given. latestGiven stores that time as given,
            // before any mending.
            packet->flags &= ~AV_PKT_FLAG_DISCARD;
        }
        if (raw != AV_NOPTS_VALUE && (course.latestGiven == AV_NOPTS_VALUE || raw > course.latestGiven)) {
            course.latestGiven = raw;
        }
    }
    if (!acrossStreams_) {
        placeAlone(packet, timeBase);
        return;
    }
    const std::int64_t raw = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (raw == AV_NOPTS_VALUE) return;
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (streams_.size() <= index) streams_.resize(index + 1);
    Course& course = streams_[index];
    std::int64_t time = av_sat_add64(av_rescale_q(raw, timeBase, kMicroseconds), offset_);
    const std::int64_t reference = course.due != AV_NOPTS_VALUE ? course.due : last_;
    if (reference != AV_NOPTS_VALUE) {
        const std::int64_t delta = av_sat_sub64(time, reference);
        // Example: reference 5,000,000 and time 100,000,000 give delta 95,000,000 > 10 s; offset_
        // drops by 95,000,000, so this packet lands at 5,000,000.
        const bool behind = course.last != AV_NOPTS_VALUE && av_sat_add64(time, kBehind) < course.last;
        if (delta > kThreshold || delta < -kThreshold || behind) {
            offset_ = av_sat_sub64(offset_, delta);
            time = reference;
        }
    }
    // offset_ is cumulative and shifts every later packet of every stream, not just the one that
    // jumped.
    if (offset_ != 0) {
        const std::int64_t shift = av_rescale_q(offset_, kMicroseconds, timeBase);
        if (packet->pts != AV_NOPTS_VALUE) packet->pts = av_sat_add64(packet->pts, shift);
        if (packet->dts != AV_NOPTS_VALUE) packet->dts = av_sat_add64(packet->dts, shift);
    }
    if (course.last != AV_NOPTS_VALUE && time > course.last) course.step = time - course.last;
    const std::int64_t duration =
        packet->duration > 0 ? av_rescale_q(packet->duration, timeBase, kMicroseconds) : course.step;
    course.last = time;
    course.due = av_sat_add64(time, duration);
    // last_ is the reference for any stream's first packet.
    last_ = time;
}

// Attached pictures are cover art even when their codec type is video.
bool isMediaStream(const AVStream* stream) {
    const AVMediaType type = stream->codecpar->codec_type;
    return (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) &&
           (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

}  // namespace media::ff

#include "media/ffmpeg/timeline/survey.h"

#include <string_view>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/mathematics.h>
}

#include "media/ffmpeg/timeline/mender.h"

namespace media::ff {

bool isStillImageFormat(const AVInputFormat* format) {
    const std::string_view name(format->name);
    return name == "image2" || (name.size() > 5 && name.substr(name.size() - 5) == "_pipe");
}

// Containers whose header gives the length of the whole timeline from its zero (a movie
// header, a segment duration), not the span from the first timestamp: a file whose
// pictures start at 10 s after an empty edit says 12 s, not 2 s.
bool durationCountsFromZero(const AVInputFormat* format) {
    const std::string_view name(format->name);
    return name.find("mov") != std::string_view::npos || name.find("matroska") != std::string_view::npos ||
           name == "nut" || name == "asf";
}


// Whether a shorter length in the header is the file's own cut of its data: an MP4/MOV
// edit list, over an index of every sample. Elsewhere (fragmented MP4 included, whose
// length the demuxer adds up from fragments as it finds them) a length in the header
// is an estimate or a word of metadata, and the packets decide.
bool claimIsTheFilesCut(const AVInputFormat* format, bool surveyed) {
    return !surveyed && std::string_view(format->name).find("mov") != std::string_view::npos;
}

namespace {

bool isMedia(const AVStream* st) { return isMediaStream(st); }

}  // namespace

// The bytes of the stream's samples as its index lists them; -1 unless the index has an
// entry for every frame the stream counts, each with its size. Some demuxers (FLV) index
// just the key frames met while probing the first seconds; sparse indexes (seek points
// only) carry no sizes.
std::int64_t indexBytes(AVStream* st) {
    const int count = avformat_index_get_entries_count(st);
    if (st->nb_frames <= 0 || count < st->nb_frames) return -1;
    std::int64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(st, i);
        if (entry == nullptr || entry->size <= 0) return -1;
        bytes += entry->size;
    }
    return bytes;
}

namespace {

// Whether the demuxer's index lists every sample of every stream, with its size.
bool indexListsEverySample(AVFormatContext* ctx) {
    bool any = false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream* st = ctx->streams[i];
        if (!isMedia(st)) continue;
        if (indexBytes(st) < 0) return false;
        any = true;
    }
    return any;
}

// The index's samples; their times are decoding times, which run a constant reordering
// delay ahead of the presentation times that start at the stream's start time. Only
// samples whose bytes the file holds count (a recording cut short keeps the index of
// all it meant to hold), and not those marked to be decoded only to reach the first
// shown picture (pre-roll before an edit list's start).
Extent indexExtent(AVStream* st, const AVInputFormat* format, std::int64_t anchor, std::int64_t fileSize,
                   bool claimBounds) {
    Extent extent(st->time_base);
    // In the order the demuxer gives the samples, mended as the reading mends them.
    TimestampMender mender(format);
    mender.setAnchor(anchor);
    AVPacket sample{};
    sample.stream_index = st->index;
    const int count = avformat_index_get_entries_count(st);
    for (int k = 0; k < count; ++k) {
        const AVIndexEntry* entry = avformat_index_get_entry(st, k);
        if (entry == nullptr) continue;
        const bool held = fileSize < 0 || (entry->pos >= 0 && entry->pos + entry->size <= fileSize);
        if (!held) continue;
        sample.pts = AV_NOPTS_VALUE;
        sample.dts = entry->timestamp;
        mender.mend(&sample, st->time_base);
        const bool shown = (entry->flags & AVINDEX_DISCARD_FRAME) == 0;
        extent.add(shown ? sample.dts : AV_NOPTS_VALUE, 0, entry->size);
    }
    extent.finish();
    if (extent.first == AV_NOPTS_VALUE) return extent;
    // The index carries no durations: the last sample lasts what the stream's length
    // leaves it where that length is the file's own cut, else a step.
    if (!claimBounds && extent.previous != AV_NOPTS_VALUE) {
        extent.lastDuration = extent.last - extent.previous;
    } else if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        // Saturating: the length is a header's word and may be anything.
        extent.lastDuration = std::max<std::int64_t>(av_sat_sub64(av_sat_add64(extent.first, st->duration), extent.last), 0);
    }
    if (st->start_time != AV_NOPTS_VALUE) {
        const std::int64_t shift = st->start_time - extent.first;
        extent.first += shift;
        extent.last += shift;
        if (extent.previous != AV_NOPTS_VALUE) extent.previous += shift;
    }
    return extent;
}

// Every packet of the file, read once from where the probe left the demuxer (the
// packets it read to probe are given again first), its timestamps mended the way the
// reading mends them. Packets marked to be discarded after decoding are not shown.
Result<std::vector<Extent>> surveyPackets(AVFormatContext* ctx, std::int64_t anchor) {
    std::vector<Extent> extents;
    TimestampMender mender(ctx->iformat);
    mender.setAnchor(anchor);
    mender.setReadAsGiven();
    auto read = readPackets(ctx, [&](AVPacket& packet) {
        // Some demuxers (transport streams) find streams as they go.
        for (auto k = static_cast<unsigned>(extents.size()); k < ctx->nb_streams; ++k) {
            extents.emplace_back(ctx->streams[k]->time_base);
        }
        const auto i = static_cast<std::size_t>(packet.stream_index);
        if (i < extents.size()) {
            AVStream* st = ctx->streams[i];
            if (isMedia(st)) mender.mend(&packet, st->time_base);
            const bool shown = (packet.flags & AV_PKT_FLAG_DISCARD) == 0;
            extents[i].add(lineTime(packet), packet.duration, packet.size, shown);
        }
        return true;
    });
    if (!read) return read.error();
    for (unsigned k = static_cast<unsigned>(extents.size()); k < ctx->nb_streams; ++k) {
        extents.emplace_back(ctx->streams[k]->time_base);
    }
    for (Extent& extent : extents) extent.finish();
    return extents;
}

}  // namespace

Reach reachOf(const Extent& extent, AVRational tb) {
    Reach reach;
    if (extent.last == AV_NOPTS_VALUE) return reach;
    reach.known = true;
    reach.last = av_rescale_q(extent.last, tb, kMicroseconds);
    reach.duration = av_rescale_q(extent.lastDuration, tb, kMicroseconds);
    if (extent.previous != AV_NOPTS_VALUE) {
        reach.step = reach.last - av_rescale_q(extent.previous, tb, kMicroseconds);
    }
    return reach;
}

// How long the last sample is taken to last: what it claims, but no longer than the
// step before it (a lone sample: the ceiling), unless the data of the file reaches
// further than that anyway.
std::int64_t heldFor(const Reach& reach, std::int64_t dataEnd) {
    const std::int64_t own = reach.step > 0 ? reach.step : kLoneSampleCeiling;
    std::int64_t allowed = own;
    if (dataEnd != AV_NOPTS_VALUE) allowed = std::max(allowed, dataEnd - reach.last);
    return std::min(reach.duration, allowed);
}

// The container time shown at asset time 0. Material before the container's zero
// (encoder priming, pre-roll) is not shown; a clock that starts late (transport
// streams) is moved back to zero. A clock with no fixed zero (transport streams again)
// that wrapped round during the recording has its first part put before zero by the
// library: that part is shown too.
std::int64_t timelineOrigin(const AVFormatContext* ctx) {
    const bool arbitraryClock = (ctx->iformat->flags & AVFMT_TS_DISCONT) != 0;
    return ctx->start_time != AV_NOPTS_VALUE && (ctx->start_time > 0 || arbitraryClock) ? ctx->start_time : 0;
}

// Where the header says the timeline ends (AV_TIME_BASE, container clock); none when
// it says nothing usable.
std::int64_t claimedEnd(const AVFormatContext* ctx, bool preciseDuration) {
    if (ctx->duration == AV_NOPTS_VALUE || ctx->duration < 0 ||
        (preciseDuration && ctx->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)) {
        return AV_NOPTS_VALUE;
    }
    const std::int64_t start = ctx->start_time != AV_NOPTS_VALUE ? ctx->start_time : 0;
    if (durationCountsFromZero(ctx->iformat) && ctx->duration > start) return ctx->duration;
    return start + ctx->duration;
}

// From the index where it lists every sample, else from one pass over the packets,
// mended against the timeline's origin. A still image holds no timeline.
Result<DataHeld> measureDataHeld(AVFormatContext* ctx, std::int64_t origin) {
    DataHeld data;
    data.extents.resize(ctx->nb_streams);
    if (!isStillImageFormat(ctx->iformat)) {
        if (indexListsEverySample(ctx)) {
            const std::int64_t fileSize = ctx->pb != nullptr ? avio_size(ctx->pb) : -1;
            const bool claimBounds = claimIsTheFilesCut(ctx->iformat, false);
            for (unsigned i = 0; i < ctx->nb_streams; ++i) {
                data.extents[i] = indexExtent(ctx->streams[i], ctx->iformat, origin, fileSize, claimBounds);
            }
        } else {
            auto read = surveyPackets(ctx, origin);
            if (!read) return read.error();
            data.extents = std::move(read.value());
            data.surveyed = true;
        }
    }
    data.reaches.resize(ctx->nb_streams);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (!isMedia(ctx->streams[i])) continue;
        Reach& reach = data.reaches[i];
        reach = reachOf(data.extents[i], ctx->streams[i]->time_base);
        if (!reach.known) continue;
        data.frame = std::max(data.frame, reach.step);
        const std::int64_t first = av_rescale_q(data.extents[i].first, ctx->streams[i]->time_base, kMicroseconds);
        data.first = data.first == AV_NOPTS_VALUE ? first : std::min(data.first, first);
        const std::int64_t strictEnd = reach.last + heldFor(reach, AV_NOPTS_VALUE);
        data.end = data.end == AV_NOPTS_VALUE ? strictEnd : std::max(data.end, strictEnd);
    }
    return data;
}

}  // namespace media::ff

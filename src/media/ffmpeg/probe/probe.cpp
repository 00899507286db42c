#include "media/ffmpeg/probe/probe.h"

#include "media/dispatch.h"
#include "media/ffmpeg/input/input.h"
#include "media/ffmpeg/probe/track_values.h"
#include "media/ffmpeg/timeline/mender.h"
#include "media/ffmpeg/timeline/survey.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/display.h>
#include <libavutil/mathematics.h>
}

namespace media::ff {
namespace {

// Demuxers that present a text as a "video": such files are refused rather than
// encoded as a film.
bool isTextFormat(const AVInputFormat* format) { return std::string_view(format->name) == "tty"; }
// The stream's bytes for its data rate: only an index that lists every sample measures
// the data, and one sample's size over the stream's length is no rate.
std::int64_t indexedBytes(AVStream* st) {
    return avformat_index_get_entries_count(st) < 2 ? -1 : indexBytes(st);
}

// The stream's own record of its light, for pictures that carry none.
double streamPeakLuminance(AVStream* st) {
    std::size_t lightSize = 0, displaySize = 0;
    const std::uint8_t* light = av_stream_get_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &lightSize);
    const std::uint8_t* display = av_stream_get_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &displaySize);
    return peakLuminance(sideDataAs<AVContentLightMetadata>(light, lightSize),
                         sideDataAs<AVMasteringDisplayMetadata>(display, displaySize));
}

}  // namespace


namespace {

// Whether the header already names both moving pictures and sound: a job then reads
// them with two demuxers.
bool picturesAndSound(const AVFormatContext* ctx) {
    bool pictures = false;
    bool sound = false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (!isMediaStream(ctx->streams[i])) continue;
        (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? pictures : sound) = true;
    }
    return pictures && sound;
}

// Opens the file and reads its stream layout, refusing what is not a media file.
// Where the header names pictures and sound, a second demuxer is opened beside it, on a
// queue of its own, for the sound's reading (twin; left null when it could not be had):
// its header is read but it is not probed (see SpareInput), which would decode the
// same pictures a second time, up to a third of a CPU second on a 4K clip.
Result<InputFormatPtr> openToProbe(const std::filesystem::path& path, InputFormatPtr& twin) {
    // Every output opens the file again, so a pipe or a device, which can be read only
    // once (and whose opening may wait for a writer forever), is not a source. A folder
    // and an empty file are said to be what they are: opening them would only tell of
    // a refused permission or of invalid data.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode)) {
            return mediaError("not a media file but a pipe or a device");
        }
        if (S_ISDIR(status.st_mode)) return mediaError("not a media file but a directory");
        if (S_ISREG(status.st_mode) && status.st_size == 0) {
            return mediaError("not a media file but an empty file");
        }
    }
    // Opened the way every reading opens it, so both see the same packets with the
    // same times.
    auto opened = openInput(path, nullptr, nullptr);
    if (!opened) return opened.error();
    std::optional<Error> probed;
    InputFormatPtr second;
    {
        std::unique_ptr<SerialQueue> beside;
        if (picturesAndSound(opened.value().get())) {
            try {
                beside = std::make_unique<SerialQueue>("probe");
                beside->async([&second, &path] {
                    if (auto other = openInput(path, nullptr, nullptr)) second = std::move(other.value());
                });
            } catch (const std::system_error&) {
                // No thread to be had: the second reading opens its own.
            }
        }
        probed = probeStreams(opened.value().get());
    }
    if (probed) return *probed;
    if (isTextFormat(opened.value()->iformat)) return errorFromAV(AVERROR_INVALIDDATA, "not a media file");
    twin = std::move(second);
    return opened;
}

// The shape of the stored pixels. A track matrix that stretches the picture (anamorphic
// QuickTime files: 540 x 576 drawn 768 wide) is applied as a whole, as the transform the
// picture is shown through; the ratio MOV's demuxer works out from that matrix's
// stretch (and puts in place of the stream's own when the track has no pixel aspect box)
// would stretch the picture a second time, and for a turned picture along the wrong
// axis. It is recognised by being exactly that ratio, and the codec's own stands instead.
AVRational pixelAspectRatio(AVFormatContext* ctx, AVStream* st, const std::optional<std::array<std::int32_t, 9>>& matrix) {
    if (matrix && st->sample_aspect_ratio.num > 0 && st->sample_aspect_ratio.den > 0) {
        const std::array<std::int32_t, 9>& m = *matrix;
        const double x = std::hypot(m[0], m[3]);
        const double y = std::hypot(m[1], m[4]);
        if (x > 0 && y > 0 && std::fabs(x / y - 1.0) > 0.01 &&
            av_cmp_q(st->sample_aspect_ratio, av_d2q(x / y, INT_MAX)) == 0) {
            const AVRational own = st->codecpar->sample_aspect_ratio;
            return own.num > 0 && own.den > 0 ? own : AVRational{0, 1};
        }
    }
    return av_guess_sample_aspect_ratio(ctx, st, nullptr);
}

// One stream's record, its claimed length cut to its data the way the asset's is.
Result<StreamInfo> describeStream(AVFormatContext* ctx, AVStream* st, const DataHeld& held, std::int64_t origin) {
    const Extent& extent = held.extents[static_cast<std::size_t>(st->index)];
    const Reach& reach = held.reaches[static_cast<std::size_t>(st->index)];
    StreamInfo s;
    s.index = st->index;
    s.trackID = st->id > 0 ? st->id : st->index + 1;
    s.type = st->codecpar->codec_type;
    s.attachedPicture = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    s.parameters.reset(avcodec_parameters_alloc());
    if (!s.parameters || avcodec_parameters_copy(s.parameters.get(), st->codecpar) < 0) {
        return errorFromAV(AVERROR(ENOMEM));
    }
    s.timeBase = st->time_base;
    s.startTime = st->start_time;
    // Where timestamps were mended across streams, or the stream's first packet was
    // moved far, the stream starts where its mended data does.
    if (held.surveyed && extent.first != AV_NOPTS_VALUE) {
        const std::int64_t far = av_rescale_q(10 * AV_TIME_BASE, kMicroseconds, st->time_base);
        const std::int64_t moved = st->start_time == AV_NOPTS_VALUE ? 0 : av_sat_sub64(st->start_time, extent.first);
        if (TimestampMender(ctx->iformat).acrossStreams() || moved > far || moved < -far) s.startTime = extent.first;
    }
    // A stream none of whose packets carries a time (a transport stream's sound whose
    // PES headers lost theirs) starts with the timeline, not where the demuxer guessed.
    if (held.surveyed && extent.first == AV_NOPTS_VALUE && extent.packets > 0 && origin != AV_NOPTS_VALUE) {
        s.startTime = av_rescale_q(origin, kMicroseconds, st->time_base);
    }
    s.duration = st->duration;
    s.averageFrameRate = st->avg_frame_rate;
    s.realFrameRate = st->r_frame_rate;
    if (const std::uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        std::array<std::int32_t, 9> matrix{};
        std::memcpy(matrix.data(), data, sizeof matrix);
        s.displayMatrix = matrix;
    }
    s.sampleAspectRatio = pixelAspectRatio(ctx, st, s.displayMatrix);
    s.bitRate = st->codecpar->bit_rate;
    s.indexedBytes = indexedBytes(st);
    s.peakLuminance = streamPeakLuminance(st);
    if (held.surveyed) {
        s.packets = extent.packets;
        s.packetBytes = extent.bytes;
    }
    // The stream's own claim gives way to its data the same way: a longer one always,
    // a shorter one unless it is the file's cut. Its last sample may last as far as the
    // data of the file reaches.
    if (reach.known && s.duration != AV_NOPTS_VALUE && s.duration > 0 && s.startTime != AV_NOPTS_VALUE) {
        const std::int64_t streamEnd = reach.last + heldFor(reach, held.end);
        const std::int64_t claimed =
            av_rescale_q(av_sat_add64(s.startTime, s.duration), st->time_base, kMicroseconds);
        if (claimed > streamEnd + reach.step ||
            (!claimIsTheFilesCut(ctx->iformat, held.surveyed) && claimed < streamEnd - reach.step)) {
            s.duration = std::max<std::int64_t>(
                av_rescale_q(streamEnd, kMicroseconds, st->time_base) - s.startTime, 0);
            s.lengthCut = true;
        }
    }
    return s;
}

}  // namespace

Result<std::shared_ptr<const SourceInfo>> probeSource(const std::filesystem::path& path, bool preciseDuration) {
    InputFormatPtr twin;
    auto opened = openToProbe(path, twin);
    if (!opened) return opened.error();
    AVFormatContext* ctx = opened.value().get();

    auto info = std::make_shared<SourceInfo>();
    info->path = path;
    info->format = ctx->iformat;
    info->origin = timelineOrigin(ctx);

    auto data = measureDataHeld(ctx, info->origin);
    if (!data) return data.error();
    const DataHeld& held = data.value();
    // Mended timestamps start where the mended data does.
    if (held.surveyed && TimestampMender(ctx->iformat).acrossStreams() && held.first != AV_NOPTS_VALUE) {
        info->origin = held.first;
    }
    // The file's own cut, shorter than the data or within a frame of it, stands; any
    // other claim gives way to the data, and so does no claim at all.
    std::int64_t end = claimedEnd(ctx, preciseDuration);
    if (held.end != AV_NOPTS_VALUE &&
        (end == AV_NOPTS_VALUE || end > held.end + held.frame || !claimIsTheFilesCut(ctx->iformat, held.surveyed))) {
        end = held.end;
    }
    info->durationUs = end == AV_NOPTS_VALUE ? 0 : std::max<std::int64_t>(end - info->origin, 0);
    if (isStillImageFormat(ctx->iformat)) info->durationUs = 0;
    info->surveyed = held.surveyed;

    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        auto stream = describeStream(ctx, ctx->streams[i], held, info->origin);
        if (!stream) return stream.error();
        info->streams.push_back(std::move(stream.value()));
    }
    // Nothing was read past the stream probe: the first reading may start from here. The
    // twin only where its header alone named every stream the probe found.
    if (!held.surveyed) {
        InputFormatPtr probed;
        if (followCancel(ctx, nullptr)) probed = std::move(opened.value());
        if (twin && ((twin->ctx_flags & AVFMTCTX_NOHEADER) != 0 || twin->nb_streams != ctx->nb_streams ||
                     twin->iformat != ctx->iformat || !followCancel(twin.get(), nullptr))) {
            twin.reset();
        }
        if (probed || twin) info->spare = std::make_shared<SpareInput>(std::move(probed), std::move(twin));
    }
    return std::shared_ptr<const SourceInfo>(std::move(info));
}

Result<std::vector<double>> measureDataRates(const SourceInfo& source) {
    const std::size_t count = source.streams.size();
    std::vector<std::int64_t> bytes(count, 0);
    std::vector<std::int64_t> first(count, AV_NOPTS_VALUE);
    std::vector<std::int64_t> last(count, AV_NOPTS_VALUE);
    bool reachedEnd = true;
    if (source.surveyed) {
        for (std::size_t i = 0; i < count; ++i) bytes[i] = std::max<std::int64_t>(source.streams[i].packetBytes, 0);
    } else {
        auto opened = openInput(source.path, source.format, nullptr);
        if (!opened) return opened.error();
        // Enough packets for a steady figure without reading a long file to its end.
        constexpr std::int64_t kScanLimit = 64LL << 20;
        std::int64_t scanned = 0;
        auto read = readPackets(opened.value().get(), [&](const AVPacket& packet) {
            const auto i = static_cast<std::size_t>(packet.stream_index);
            if (i < count) {
                bytes[i] += packet.size;
                const std::int64_t ts = packetTime(packet);
                if (ts != AV_NOPTS_VALUE) {
                    const std::int64_t packetEnd = ts + std::max<std::int64_t>(packet.duration, 0);
                    first[i] = first[i] == AV_NOPTS_VALUE ? ts : std::min(first[i], ts);
                    last[i] = last[i] == AV_NOPTS_VALUE ? packetEnd : std::max(last[i], packetEnd);
                }
            }
            scanned += packet.size;
            return scanned <= kScanLimit;
        });
        if (!read) return read.error();
        reachedEnd = read.value();
    }
    std::vector<double> rates(count, 0.0);
    for (std::size_t i = 0; i < count; ++i) {
        const StreamInfo& stream = source.streams[i];
        double seconds = 0;
        if (reachedEnd) {
            seconds = streamTimeRange(source, stream).duration.seconds();
        } else if (first[i] != AV_NOPTS_VALUE && last[i] > first[i]) {
            seconds = static_cast<double>(last[i] - first[i]) * av_q2d(stream.timeBase);
        }
        rates[i] = rateOf(bytes[i], seconds);
    }
    return rates;
}

double rateOf(std::int64_t bytes, double seconds) {
    return seconds > 0 && std::isfinite(seconds) ? static_cast<double>(bytes) * 8.0 / seconds : 0.0;
}

Result<std::vector<bool>> streamsWithPackets(const SourceInfo& source, const std::vector<int>& streamIndexes) {
    std::vector<bool> asked(source.streams.size(), false);
    std::size_t missing = 0;
    for (const int index : streamIndexes) {
        if (index < 0 || static_cast<std::size_t>(index) >= asked.size()) continue;
        if (!asked[static_cast<std::size_t>(index)]) ++missing;
        asked[static_cast<std::size_t>(index)] = true;
    }
    std::vector<bool> found(source.streams.size(), false);
    if (missing == 0) return found;
    if (source.surveyed) {
        for (std::size_t i = 0; i < asked.size(); ++i) found[i] = asked[i] && source.streams[i].packets > 0;
        return found;
    }

    auto opened = openInput(source.path, source.format, nullptr);
    if (!opened) return opened.error();
    AVFormatContext* ctx = opened.value().get();
    // The other streams are passed over by the demuxer, without their data where it can
    // (MP4 skips them through its index).
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        ctx->streams[i]->discard = i < asked.size() && asked[i] ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    // Only packets tell: a fragmented MP4's index lists no sample at all, even for the
    // tracks its fragments carry.
    auto read = readPackets(ctx, [&](const AVPacket& packet) {
        const auto i = static_cast<std::size_t>(packet.stream_index);
        if (i < asked.size() && asked[i] && !found[i]) {
            found[i] = true;
            --missing;
        }
        return missing > 0;
    });
    if (!read) return read.error();
    return found;
}

}  // namespace media::ff

#include "media/ffmpeg/decoding/stream_decoder.h"
#include "media/ffmpeg/timeline/packets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/cpu.h>
#include <libavutil/mathematics.h>
}

namespace media::ff {
namespace {

// libavcodec's own ceiling for the thread count it picks by itself.
constexpr int kMaxDecoderThreads = 16;

}  // namespace

Result<Demuxer> openDemuxer(const SourceInfo& source, const StreamInfo& stream, const std::atomic<bool>* cancel) {
    const int streamIndex = stream.index;
    InputFormatPtr context = source.spare ? source.spare->take(stream.type == AVMEDIA_TYPE_AUDIO) : nullptr;
    if (context && !followCancel(context.get(), cancel)) context.reset();
    if (!context) {
        auto opened = openProbed(source.path, source.format, cancel);
        if (!opened) return opened.error();
        context = std::move(opened.value());
    }
    Demuxer demuxer{std::move(context), streamIndex};
    AVFormatContext* ctx = demuxer.context.get();
    if (static_cast<unsigned>(streamIndex) >= ctx->nb_streams) return mediaError("the track is not in the file");
    if (TimestampMender(ctx->iformat).acrossStreams()) return demuxer;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        ctx->streams[i]->discard = static_cast<int>(i) == streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    return demuxer;
}

Result<CodecContextPtr> openDecoder(const StreamInfo& stream, bool threaded) {
    const AVCodec* codec = avcodec_find_decoder(stream.parameters->codec_id);
    if (codec == nullptr) return errorFromAV(AVERROR_DECODER_NOT_FOUND, "no decoder for the track");
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return errorFromAV(AVERROR(ENOMEM));
    int ret = avcodec_parameters_to_context(context.get(), stream.parameters.get());
    if (ret < 0) return errorFromAV(ret, "cannot set up the decoder");
    context->pkt_timebase = stream.timeBase;
    if (threaded) {
        // One per core. libavcodec's own count is one more, a frame thread that holds its
        // own pictures: on two cores the extra one saved no time (wall time within 1 %
        // on camera, phone, HEVC, screen and short clips) and cost 2 to 60 MiB of memory.
        context->thread_count = std::clamp(av_cpu_count(), 1, kMaxDecoderThreads);
        context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    } else {
        context->thread_count = 1;
    }
    ret = avcodec_open2(context.get(), codec, nullptr);
    if (ret < 0) return errorFromAV(ret, "cannot open the decoder");
    return context;
}

// ---- Demuxing and decoding one stream ---------------------------------------------

Result<std::unique_ptr<StreamDecoder>> StreamDecoder::open(const SourceInfo& source, const StreamInfo& stream,
                                                           const std::atomic<bool>* cancel, bool threaded) {
    auto decoder = std::unique_ptr<StreamDecoder>(new StreamDecoder());
    decoder->cancel_ = cancel;
    auto demuxer = openDemuxer(source, stream, cancel);
    if (!demuxer) return demuxer.error();
    decoder->demuxer_ = std::move(demuxer.value());
    decoder->mender_ = TimestampMender(decoder->demuxer_.context->iformat);
    decoder->mender_.setAnchor(source.origin);
    if (source.surveyed) decoder->mender_.setReadAsGiven();
    // A second past the asset's end: nothing there is shown or heard.
    decoder->latest_ = av_rescale_q(av_sat_add64(av_sat_add64(source.origin, source.durationUs), AV_TIME_BASE),
                                    kMicroseconds, stream.timeBase);
    auto codec = openDecoder(stream, threaded);
    if (!codec) return codec.error();
    decoder->decoder_ = std::move(codec.value());
    decoder->line_ = InLine<PacketPtr>(stream.timeBase);
    decoder->packet_ = makePacket();
    if (!decoder->packet_) return errorFromAV(AVERROR(ENOMEM));
    return decoder;
}

int StreamDecoder::readPacket() {
    while (!line_.ready()) {
        if (lineEnd_ != 0) {
            if (line_.empty()) return lineEnd_;
            line_.finish();
            continue;
        }
        PacketPtr packet = sparePacket();
        if (!packet) return AVERROR(ENOMEM);
        const int ret = readMended(packet.get());
        if (ret == AVERROR_EXIT) return ret;
        if (ret < 0) {
            lineEnd_ = ret;
            spare_.push_back(std::move(packet));
            continue;
        }
        const std::int64_t time = lineTime(*packet);
        line_.push(std::move(packet), time);
    }
    auto decided = line_.take();
    PacketPtr packet = std::move(decided.sample);
    if (!decided.inLine) {
        // Out of line: it loses its times and follows the packet before it.
        packet->pts = AV_NOPTS_VALUE;
        packet->dts = AV_NOPTS_VALUE;
    }
    av_packet_move_ref(packet_.get(), packet.get());
    spare_.push_back(std::move(packet));
    return 0;
}

PacketPtr StreamDecoder::sparePacket() {
    if (spare_.empty()) return makePacket();
    PacketPtr packet = std::move(spare_.back());
    spare_.pop_back();
    return packet;
}

int StreamDecoder::readMended(AVPacket* packet) {
    AVFormatContext* ctx = demuxer_.context.get();
    for (;;) {
        const int ret = readNextPacket(ctx, packet, cancel_);
        if (ret < 0) return ret;
        const auto index = static_cast<unsigned>(packet->stream_index);
        if (index < ctx->nb_streams && isMediaStream(ctx->streams[index])) {
            mender_.mend(packet, ctx->streams[index]->time_base);
        }
        if (packet->stream_index == demuxer_.streamIndex) return 0;
        av_packet_unref(packet);
    }
}

int StreamDecoder::nextPacket() {
    if (!shown_) return readPacket();
    // Enough packets to see past the reordering of any usual stream; a successor further
    // on only makes the test answer "shown".
    constexpr std::size_t kPacketsAhead = 8;
    while (ahead_.size() < kPacketsAhead && aheadEnd_ == 0) {
        const int ret = readPacket();
        if (ret == AVERROR_EXIT) return ret;
        if (ret < 0) {
            aheadEnd_ = ret;
            break;
        }
        PacketPtr packet = sparePacket();
        if (!packet) return AVERROR(ENOMEM);
        av_packet_move_ref(packet.get(), packet_.get());
        ahead_.push_back(std::move(packet));
    }
    if (ahead_.empty()) return aheadEnd_;
    av_packet_move_ref(packet_.get(), ahead_.front().get());
    spare_.push_back(std::move(ahead_.front()));
    ahead_.pop_front();
    sentStamps_[sentCount_++ % kStampsBehind] = packet_->pts;
    return 0;
}

bool StreamDecoder::worthDecoding() const {
    const std::int64_t time = packet_->pts;
    if (!shown_ || time == AV_NOPTS_VALUE || (packet_->flags & AV_PKT_FLAG_KEY) != 0) return true;
    // The picture that follows this one on screen may have been sent already: a B-frame
    // is sent after the picture it precedes.
    std::int64_t next = AV_NOPTS_VALUE;
    const auto consider = [&](std::int64_t stamp) {
        if (stamp != AV_NOPTS_VALUE && stamp > time && (next == AV_NOPTS_VALUE || stamp < next)) next = stamp;
    };
    for (std::size_t i = 0; i < std::min(sentCount_, kStampsBehind); ++i) consider(sentStamps_[i]);
    for (const PacketPtr& later : ahead_) consider(later->pts);
    return next == AV_NOPTS_VALUE || shown_(time, next);
}

namespace {

// What the decoder says of damaged data. Players skip it and go on; only running out of
// memory stops a stream.
bool isDamage(int averror) { return averror < 0 && averror != AVERROR(ENOMEM) && averror != AVERROR_EXIT; }

}  // namespace

int StreamDecoder::receive(AVFrame* frame) {
    // A decoder that keeps failing without being given anything new is stuck.
    constexpr int kMaxFailuresWithoutInput = 64;
    AVCodecContext* dec = decoder_.get();
    int failures = 0;
    for (;;) {
        if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) return AVERROR_EXIT;
        int ret = avcodec_receive_frame(dec, frame);
        if (ret == 0 && frame->best_effort_timestamp != AV_NOPTS_VALUE && frame->best_effort_timestamp >= latest_) {
            // A time no timeline of this file reaches: damage.
            av_frame_unref(frame);
            continue;
        }
        if (ret == 0 || ret == AVERROR_EOF) return ret;
        if (ret != AVERROR(EAGAIN)) {
            // A damaged picture: the next one may be fine.
            if (isDamage(ret) && ++failures < kMaxFailuresWithoutInput) continue;
            return ret;
        }
        if (draining_) return AVERROR_EOF;

        ret = nextPacket();
        failures = 0;
        if (ret == AVERROR_EOF) {
            // The decoder drains from here on even when it reports damage in what it held.
            draining_ = true;
            ret = avcodec_send_packet(dec, nullptr);
            if (ret < 0 && ret != AVERROR_EOF && !isDamage(ret)) return ret;
            continue;
        }
        if (ret < 0) return ret;
        // Only pictures nothing refers to are left out; the decoder knows which they are.
        if (shown_) dec->skip_frame = worthDecoding() ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
        // The packet is taken even when the decoder reports damage; it is not sent again.
        ret = avcodec_send_packet(dec, packet_.get());
        av_packet_unref(packet_.get());
        if (ret < 0 && ret != AVERROR(EAGAIN) && !isDamage(ret)) return ret;
    }
}

}  // namespace media::ff

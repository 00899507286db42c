#include "media/ffmpeg/reading/stream_decoder.h"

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

int interruptCallback(void* opaque) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(opaque);
    return cancel != nullptr && cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

// The input opened once, at start-up; set before any reading starts and never
// changed after, so the readers on other threads only ever read it.
struct HeldFile {
    std::filesystem::path path;
    int fd = -1;
};
HeldFile& heldFile() {
    static HeldFile held;
    return held;
}

// One demuxer's reading of the held descriptor. Each has its own position and reads
// with pread, so demuxers on several threads never move each other's.
struct DescriptorReader {
    int fd;
    std::int64_t position;
    const std::atomic<bool>* cancel;
};

int readDescriptor(void* opaque, std::uint8_t* buffer, int size) {
    auto* reader = static_cast<DescriptorReader*>(opaque);
    if (interruptCallback(const_cast<std::atomic<bool>*>(reader->cancel)) != 0) return AVERROR_EXIT;
    ssize_t got = 0;
    do {
        got = pread(reader->fd, buffer, static_cast<std::size_t>(size), reader->position);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    reader->position += got;
    return static_cast<int>(got);
}

std::int64_t seekDescriptor(void* opaque, std::int64_t offset, int whence) {
    auto* reader = static_cast<DescriptorReader*>(opaque);
    whence &= ~AVSEEK_FORCE;
    struct stat info {};
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        if (fstat(reader->fd, &info) != 0) return AVERROR(errno);
        if (whence == AVSEEK_SIZE) return info.st_size;
    }
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = reader->position;
    } else if (whence == SEEK_END) {
        base = info.st_size;
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    if (offset < -base || offset > INT64_MAX - base) return AVERROR(EINVAL);
    reader->position = base + offset;
    return reader->position;
}

// A reader of the held descriptor from its start, with the file protocol's buffer size.
Result<IOContextPtr> readerOfHeldFile(int fd, const std::atomic<bool>* cancel) {
    constexpr int kBufferSize = 32768;
    auto* state = static_cast<DescriptorReader*>(av_malloc(sizeof(DescriptorReader)));
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    AVIOContext* io = state != nullptr && buffer != nullptr
                          ? avio_alloc_context(buffer, kBufferSize, 0, state, readDescriptor, nullptr, seekDescriptor)
                          : nullptr;
    if (io == nullptr) {
        av_free(buffer);
        av_free(state);
        return errorFromAV(AVERROR(ENOMEM), "cannot open the file");
    }
    *state = DescriptorReader{fd, 0, cancel};
    return IOContextPtr(io);
}

}  // namespace

void holdInputFile(const std::filesystem::path& path) {
    HeldFile& held = heldFile();
    if (held.fd >= 0) close(held.fd);
    held = HeldFile{};
    // A stat first: opening a pipe would wait for a writer, and opening a device may
    // do something of its own. Those are refused as sources later, by path.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return;
    }
    held = HeldFile{path, fd};
}

int checkInput(const std::filesystem::path& path) {
    const HeldFile& held = heldFile();
    if (held.fd >= 0 && held.path == path) return AVIO_FLAG_READ;
    return avio_check(fileURL(path).c_str(), AVIO_FLAG_READ);
}

Result<InputFormatPtr> openInput(const std::filesystem::path& path, const AVInputFormat* format,
                                 const std::atomic<bool>* cancel) {
    IOContextPtr reader;
    const HeldFile& held = heldFile();
    if (held.fd >= 0 && held.path == path) {
        auto made = readerOfHeldFile(held.fd, cancel);
        if (!made) return made.error();
        reader = std::move(made.value());
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return errorFromAV(AVERROR(ENOMEM), "cannot open the file");
    if (cancel != nullptr) {
        raw->interrupt_callback.callback = interruptCallback;
        raw->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(cancel);
    }
    // A reader given here stays ours until the open succeeds.
    raw->pb = reader.get();
    // On failure avformat_open_input frees the context itself.
    const int ret = avformat_open_input(&raw, fileURL(path).c_str(), format, nullptr);
    if (ret < 0) return errorFromAV(ret);
    // From here on the context closes it (InputFormatDeleter).
    static_cast<void>(reader.release());
    return InputFormatPtr(raw);
}

TimestampMender::TimestampMender(const AVInputFormat* format)
    : acrossStreams_(format != nullptr && (format->flags & AVFMT_TS_DISCONT) != 0) {}

void TimestampMender::placeAlone(AVPacket* packet, AVRational timeBase) {
    // The command line's dts_error_threshold.
    constexpr std::int64_t kThreshold = 30LL * 3600 * AV_TIME_BASE;
    const std::int64_t raw = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (raw == AV_NOPTS_VALUE) return;
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (streams_.size() <= index) streams_.resize(index + 1);
    Course& course = streams_[index];
    std::int64_t time = av_rescale_q(raw, timeBase, kMicroseconds);
    const std::int64_t reference = course.due != AV_NOPTS_VALUE ? course.due : anchor_;
    if (reference != AV_NOPTS_VALUE) {
        const std::int64_t delta = av_sat_sub64(time, reference);
        if (delta > kThreshold || delta < -kThreshold) {
            const std::int64_t shift = av_rescale_q(av_sat_sub64(reference, time), kMicroseconds, timeBase);
            if (packet->pts != AV_NOPTS_VALUE) packet->pts = av_sat_add64(packet->pts, shift);
            if (packet->dts != AV_NOPTS_VALUE) packet->dts = av_sat_add64(packet->dts, shift);
            time = reference;
        }
    }
    if (anchor_ == AV_NOPTS_VALUE) anchor_ = time;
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
    if (timeBase.num <= 0 || timeBase.den <= 0 || packet->stream_index < 0) return;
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
        const bool behind = course.last != AV_NOPTS_VALUE && av_sat_add64(time, kBehind) < course.last;
        if (delta > kThreshold || delta < -kThreshold || behind) {
            offset_ = av_sat_sub64(offset_, delta);
            time = reference;
        }
    }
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
    last_ = time;
}

bool isMediaStream(const AVStream* stream) {
    const AVMediaType type = stream->codecpar->codec_type;
    return (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) &&
           (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

std::optional<Error> probeStreams(AVFormatContext* context) {
    const int ret = avformat_find_stream_info(context, nullptr);
    if (ret < 0) return errorFromAV(ret, "cannot read the stream layout");
    return std::nullopt;
}

Result<InputFormatPtr> openProbed(const std::filesystem::path& path, const AVInputFormat* format,
                                  const std::atomic<bool>* cancel) {
    auto opened = openInput(path, format, cancel);
    if (!opened) return opened.error();
    if (auto error = probeStreams(opened.value().get())) return *error;
    return opened;
}

bool followCancel(AVFormatContext* context, const std::atomic<bool>* cancel) {
    if (context->pb == nullptr || context->pb->read_packet != readDescriptor) return false;
    static_cast<DescriptorReader*>(context->pb->opaque)->cancel = cancel;
    context->interrupt_callback.callback = cancel != nullptr ? interruptCallback : nullptr;
    context->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(cancel);
    return true;
}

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
    // A second past the asset's end: nothing there is shown or heard.
    decoder->latest_ = av_rescale_q(av_sat_add64(av_sat_add64(source.origin, source.durationUs), AV_TIME_BASE),
                                    kMicroseconds, stream.timeBase);
    auto codec = openDecoder(stream, threaded);
    if (!codec) return codec.error();
    decoder->decoder_ = std::move(codec.value());
    decoder->far_ = av_rescale_q(10 * AV_TIME_BASE, kMicroseconds, stream.timeBase);
    decoder->packet_ = makePacket();
    decoder->stash_ = makePacket();
    if (!decoder->packet_ || !decoder->stash_) return errorFromAV(AVERROR(ENOMEM));
    return decoder;
}

namespace {

// The time the measure counts a packet at: none for one decoded only to be discarded.
std::int64_t countedTime(const AVPacket& packet) {
    if ((packet.flags & AV_PKT_FLAG_DISCARD) != 0) return AV_NOPTS_VALUE;
    return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
}

}  // namespace

int StreamDecoder::readPacket() {
    int ret = 0;
    if (stashed_ <= 0) {
        ret = stashed_;
        stashed_ = 1;
        if (ret == 0) av_packet_move_ref(packet_.get(), stash_.get());
    } else {
        ret = readMended(packet_.get());
    }
    if (ret < 0) return ret;
    const std::int64_t time = countedTime(*packet_);
    if (time == AV_NOPTS_VALUE) return 0;
    const auto isFar = [this](std::int64_t t) {
        const std::int64_t gap = av_sat_sub64(t, seen_);
        return gap > far_ || gap < -far_;
    };
    if (seen_ != AV_NOPTS_VALUE && isFar(time)) {
        stashed_ = readMended(stash_.get());
        if (stashed_ == AVERROR_EXIT) return AVERROR_EXIT;
        const std::int64_t next = stashed_ == 0 ? countedTime(*stash_) : AV_NOPTS_VALUE;
        if (next != AV_NOPTS_VALUE && !isFar(next)) {
            packet_->pts = AV_NOPTS_VALUE;
            packet_->dts = AV_NOPTS_VALUE;
            return 0;
        }
    }
    seen_ = time;
    return 0;
}

int StreamDecoder::readMended(AVPacket* packet) {
    // A demuxer that keeps finding nothing but damage will not recover.
    constexpr int kMaxDamagedReads = 64;
    int damaged = 0;
    AVFormatContext* ctx = demuxer_.context.get();
    for (;;) {
        if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) return AVERROR_EXIT;
        const int ret = av_read_frame(ctx, packet);
        if (ret >= 0) {
            const auto index = static_cast<unsigned>(packet->stream_index);
            if (index < ctx->nb_streams && isMediaStream(ctx->streams[index])) {
                mender_.mend(packet, ctx->streams[index]->time_base);
            }
            if (packet->stream_index == demuxer_.streamIndex) return 0;
            av_packet_unref(packet);
            continue;
        }
        if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) return AVERROR_EXIT;
        if (ret == AVERROR_EOF) return AVERROR_EOF;
        // An I/O error is fatal; damage that runs into the end of the file (a truncated
        // recording) ends the stream cleanly, as players do.
        if (ctx->pb != nullptr && ctx->pb->error < 0) return ctx->pb->error;
        if (ctx->pb != nullptr && avio_feof(ctx->pb)) return AVERROR_EOF;
        if ((ret == AVERROR_INVALIDDATA || ret == AVERROR(EAGAIN)) && ++damaged < kMaxDamagedReads) continue;
        return ret;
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
        PacketPtr packet;
        if (!spare_.empty()) {
            packet = std::move(spare_.back());
            spare_.pop_back();
        } else {
            packet = makePacket();
            if (!packet) return AVERROR(ENOMEM);
        }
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

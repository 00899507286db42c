#include "media/ffmpeg/picture/deinterlacer.h"

namespace media::ff {
namespace {

#ifdef AV_FRAME_FLAG_INTERLACED
bool interlacedFlag(const AVFrame& f) { return (f.flags & AV_FRAME_FLAG_INTERLACED) != 0; }
void setTopFieldFirst(AVFrame& f, bool top) {
    if (top) {
        f.flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
    } else {
        f.flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
    }
}
#else
bool interlacedFlag(const AVFrame& f) { return f.interlaced_frame != 0; }
void setTopFieldFirst(AVFrame& f, bool top) { f.top_field_first = top ? 1 : 0; }
#endif

std::int64_t durationOf(const AVFrame& f) {
#if LIBAVUTIL_VERSION_MAJOR >= 58
    return f.duration;
#else
    return f.pkt_duration;
#endif
}

void setDuration(AVFrame& f, std::int64_t duration) {
#if LIBAVUTIL_VERSION_MAJOR >= 58
    f.duration = duration;
#else
    f.pkt_duration = duration;
#endif
}

}  // namespace

bool isInterlaced(const AVFrame& frame) { return interlacedFlag(frame); }

bool isInterlacedStream(AVFieldOrder order) {
    return order == AV_FIELD_TT || order == AV_FIELD_BB || order == AV_FIELD_TB || order == AV_FIELD_BT;
}

std::optional<Error> Deinterlacer::build(const AVFrame& picture) {
    built_ = Key{};
    const AVRational sar = picture.sample_aspect_ratio.num > 0 && picture.sample_aspect_ratio.den > 0
                               ? picture.sample_aspect_ratio
                               : AVRational{1, 1};
    // One picture out for each in (send_frame), at the moment of its first field; each
    // picture is deinterlaced with its own field order (parity auto, which send() has
    // set), and only those that are interlaced (deint interlaced): any other passes
    // through as it came, the very same buffers.
    if (auto error = graph_.build(FilterGraph::Input{picture.width, picture.height, picture.format, sar}, "bwdif",
                                  "deinterlace", "mode=send_frame:parity=auto:deint=interlaced",
                                  "cannot set up the deinterlacing")) {
        return error;
    }
    built_ = Key{picture.width, picture.height, picture.format};
    return std::nullopt;
}

std::optional<Error> Deinterlacer::take() {
    for (;;) {
        FramePtr picture = makeFrame();
        if (!picture) return errorFromAV(AVERROR(ENOMEM));
        const int ret = graph_.receive(picture.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return std::nullopt;
        if (ret < 0) return errorFromAV(ret, "cannot deinterlace the picture");
        // The filter counts in its own time base: each picture gets back its own times.
        if (!inside_.empty()) {
            const Stamp& stamp = inside_.front();
            picture->pts = stamp.pts;
            picture->best_effort_timestamp = stamp.bestEffort;
            setDuration(*picture, stamp.duration);
            inside_.pop_front();
        }
        ready_.push_back(std::move(picture));
    }
}

std::optional<Error> Deinterlacer::drain() {
    if (!graph_) return std::nullopt;
    const int ret = graph_.send(nullptr);
    if (ret < 0) return errorFromAV(ret, "cannot deinterlace the picture");
    auto error = take();
    graph_.reset();
    built_ = Key{};
    inside_.clear();
    return error;
}

std::optional<Error> Deinterlacer::send(FramePtr picture) {
    if (!picture) {
        ended_ = true;
        return drain();
    }
    const Key key{picture->width, picture->height, picture->format};
    if (graph_ && !(key == built_)) {
        if (auto error = drain()) return error;
    }
    const bool interlaced = isInterlaced(*picture);
    if (!graph_) {
        // Until the first interlaced picture, pictures go by untouched; so do those the
        // filter cannot take (a picture of fewer than 4 lines): combed is better than none.
        if (!interlaced || key == refused_) {
            ready_.push_back(std::move(picture));
            return std::nullopt;
        }
        if (build(*picture)) {
            refused_ = key;
            ready_.push_back(std::move(picture));
            return std::nullopt;
        }
    }
    if (interlaced && isInterlacedStream(streamOrder_)) {
        // The stream's word on which field comes first, where it gives one: the H.264
        // decoder guesses it from the field order counts when the stream carries no
        // picture timing, and guesses wrong for some encoders' top-field-first streams.
        setTopFieldFirst(*picture, streamOrder_ == AV_FIELD_TT || streamOrder_ == AV_FIELD_BT);
    }
    inside_.push_back(Stamp{picture->pts, picture->best_effort_timestamp, durationOf(*picture)});
    const int ret = graph_.send(picture.get());
    if (ret < 0) {
        inside_.pop_back();
        return errorFromAV(ret, "cannot deinterlace the picture");
    }
    return take();
}

int Deinterlacer::receive(FramePtr& picture) {
    if (!ready_.empty()) {
        picture = std::move(ready_.front());
        ready_.pop_front();
        return 0;
    }
    return ended_ ? AVERROR_EOF : AVERROR(EAGAIN);
}

}  // namespace media::ff

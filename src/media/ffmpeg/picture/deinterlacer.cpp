#include "media/ffmpeg/picture/deinterlacer.h"

#include <cstdio>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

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
    graph_.reset(avfilter_graph_alloc());
    input_ = nullptr;
    output_ = nullptr;
    built_ = Key{};
    if (!graph_) return errorFromAV(AVERROR(ENOMEM));
    const AVRational sar = picture.sample_aspect_ratio.num > 0 && picture.sample_aspect_ratio.den > 0
                               ? picture.sample_aspect_ratio
                               : AVRational{1, 1};
    char args[256];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/1:pixel_aspect=%d/%d", picture.width,
                  picture.height, picture.format, sar.num, sar.den);
    int ret = avfilter_graph_create_filter(&input_, avfilter_get_by_name("buffer"), "in", args, nullptr, graph_.get());
    if (ret < 0) return errorFromAV(ret, "cannot set up the deinterlacing");
    ret = avfilter_graph_create_filter(&output_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                       graph_.get());
    if (ret < 0) return errorFromAV(ret, "cannot set up the deinterlacing");
    // One picture out for each in (send_frame), at the moment of its first field; each
    // picture is deinterlaced with its own field order (parity auto, which send() has
    // set), and only those that are interlaced (deint interlaced): any other passes
    // through as it came, the very same buffers.
    AVFilterContext* bwdif = nullptr;
    ret = avfilter_graph_create_filter(&bwdif, avfilter_get_by_name("bwdif"), "deinterlace",
                                       "mode=send_frame:parity=auto:deint=interlaced", nullptr, graph_.get());
    if (ret < 0) return errorFromAV(ret, "cannot set up the deinterlacing");
    ret = avfilter_link(input_, 0, bwdif, 0);
    if (ret >= 0) ret = avfilter_link(bwdif, 0, output_, 0);
    if (ret >= 0) ret = avfilter_graph_config(graph_.get(), nullptr);
    if (ret < 0) return errorFromAV(ret, "cannot set up the deinterlacing");
    built_ = Key{picture.width, picture.height, picture.format};
    return std::nullopt;
}

std::optional<Error> Deinterlacer::take() {
    for (;;) {
        FramePtr picture = makeFrame();
        if (!picture) return errorFromAV(AVERROR(ENOMEM));
        const int ret = av_buffersink_get_frame(output_, picture.get());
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
    const int ret = av_buffersrc_add_frame_flags(input_, nullptr, 0);
    if (ret < 0) return errorFromAV(ret, "cannot deinterlace the picture");
    auto error = take();
    graph_.reset();
    input_ = output_ = nullptr;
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
            graph_.reset();
            input_ = output_ = nullptr;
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
    const int ret = av_buffersrc_add_frame_flags(input_, picture.get(), 0);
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

// Turns interlaced pictures (two fields woven into one frame, as camcorders, broadcasts,
// DVDs and tape transfers store them) into whole pictures before they are drawn, one
// picture per frame, with libavfilter's bwdif. Pictures the decoder calls progressive
// pass through untouched: a stream that never holds an interlaced picture never meets
// the filter at all.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "media/ffmpeg/libav.h"
#include "media/ffmpeg/picture/filter_graph.h"

namespace media::ff {

// Whether the decoder calls the picture interlaced.
bool isInterlaced(const AVFrame& frame);

// Whether the stream says its pictures are interlaced (its field order is known and not
// progressive).
bool isInterlacedStream(AVFieldOrder order);

class Deinterlacer {
public:
    // streamOrder: the field order the stream states, which decides which field comes
    // first when it states one.
    explicit Deinterlacer(AVFieldOrder streamOrder) : streamOrder_(streamOrder) {}

    // Hands over the next decoded picture; null at the end of the stream.
    std::optional<Error> send(FramePtr picture);
    // The next picture in the order they were sent, with its own times: 0 with a
    // picture, AVERROR(EAGAIN) while it waits for the picture after it (the filter looks
    // one picture ahead), AVERROR_EOF once the end has been sent and everything given.
    int receive(FramePtr& picture);

private:
    struct Key {
        int width = -1, height = -1, format = -1;
        bool operator==(const Key&) const = default;
    };
    struct Stamp {
        std::int64_t pts = AV_NOPTS_VALUE;
        std::int64_t bestEffort = AV_NOPTS_VALUE;
        std::int64_t duration = 0;
    };
    std::optional<Error> build(const AVFrame& picture);
    // Ends the filter's stream and takes every picture it still holds.
    std::optional<Error> drain();
    std::optional<Error> take();

    AVFieldOrder streamOrder_;
    FilterGraph graph_;
    Key built_;
    Key refused_;  // pictures the filter could not be set up for
    std::deque<Stamp> inside_;  // of the pictures in the filter, in order
    std::deque<FramePtr> ready_;
    bool ended_ = false;
};

}  // namespace media::ff

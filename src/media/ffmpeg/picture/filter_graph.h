// One libavfilter graph: pictures go in at a buffer source, through the filters, and
// come out of a buffer sink. The deinterlacer and the renderer both run theirs through
// this, so the plumbing of libavfilter lives here once.
#pragma once

#include <optional>
#include <string>

#include "media/ffmpeg/libav.h"

namespace media::ff {

class FilterGraph {
public:
    // The pictures that go in: their size, pixel format and pixel aspect ratio. Times are
    // counted in whole units (time base 1/1): no filter here looks at them.
    struct Input {
        int width = 0;
        int height = 0;
        int format = AV_PIX_FMT_NONE;
        AVRational pixelAspect{1, 1};
    };

    // Builds the graph with the filters between source and sink given as libavfilter's
    // text ("scale=w=1280:h=720,format=nv12"). On failure the graph is left empty and the
    // error reads "<failure>: <libav's reason>" (allocations failing say only that).
    std::optional<Error> build(const Input& input, const std::string& filters, const char* failure);
    // The same with one filter between source and sink, by its name, the name of this
    // instance of it and its options.
    std::optional<Error> build(const Input& input, const char* filter, const char* instance, const char* options,
                               const char* failure);

    explicit operator bool() const { return graph_ != nullptr; }
    void reset();

    // Hands a picture to the source (null ends the stream); libav's return code.
    int send(AVFrame* picture, int flags = 0);
    // Takes the next picture from the sink into picture; libav's return code
    // (AVERROR(EAGAIN) while the filters wait for more, AVERROR_EOF at the end).
    int receive(AVFrame* picture);
    // One picture in, kept by the caller (the source takes a reference of its own), and
    // the one it makes out; failure prefixes the error.
    Result<FramePtr> convert(AVFrame* picture, const char* failure);

    // What the sink delivers, once built.
    int outputFormat() const;
    int outputWidth() const;
    int outputHeight() const;

private:
    // The graph with its source and sink and nothing between them yet.
    std::optional<Error> open(const Input& input, const char* failure);
    std::optional<Error> fail(std::optional<Error> error);

    FilterGraphPtr graph_;
    AVFilterContext* source_ = nullptr;  // owned by graph_
    AVFilterContext* sink_ = nullptr;    // owned by graph_
};

}  // namespace media::ff

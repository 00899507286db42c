/*
 * Holds one libavfilter graph from a buffer source to a buffer sink. Both build variants call
 * open, which drops any earlier graph and makes the two ends. One variant then parses a text
 * description between them, and the other links a single named filter. Every failure goes through
 * fail, which empties the graph so the object tests false. Once it is built, pictures go in
 * through send and come out through receive, or both at once through convert.
 */
#include "media/ffmpeg/picture/filter_graph.h"

#include <cstdio>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace media::ff {

void FilterGraph::reset() {
    graph_.reset();
    source_ = nullptr;
    sink_ = nullptr;
}

std::optional<Error> FilterGraph::fail(std::optional<Error> error) {
    reset();
    return error;
}

std::optional<Error> FilterGraph::open(const Input& input, const char* failure) {
    reset();
    graph_.reset(avfilter_graph_alloc());
    if (!graph_) return errorFromAV(AVERROR(ENOMEM));
    char args[256];
    // Times are counted in units of 1/1 because no filter here reads them. The pixel format goes
    // in as its integer value.
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/1:pixel_aspect=%d/%d", input.width,
                  input.height, input.format, input.pixelAspect.num, input.pixelAspect.den);
    int ret = avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", args, nullptr, graph_.get());
    if (ret < 0) return errorFromAV(ret, failure);
    ret = avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                       graph_.get());
    if (ret < 0) return errorFromAV(ret, failure);
    return std::nullopt;
}

std::optional<Error> FilterGraph::build(const Input& input, const std::string& filters, const char* failure) {
    if (auto error = open(input, failure)) return fail(std::move(error));

    FilterInOutPtr outputs(avfilter_inout_alloc());
    FilterInOutPtr inputs(avfilter_inout_alloc());
    if (!outputs || !inputs) return fail(errorFromAV(AVERROR(ENOMEM)));
    // outputs names the source's open output "in" and inputs the sink's open input "out"; these
    // are the two ends the parsed description is wired to.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    outputs->pad_idx = 0;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    inputs->pad_idx = 0;

    // avfilter_graph_parse_ptr takes the lists by address and may consume or replace them, so
    // whatever it hands back goes into the owners again to be freed.
    AVFilterInOut* in = inputs.release();
    AVFilterInOut* out = outputs.release();
    int ret = avfilter_graph_parse_ptr(graph_.get(), filters.c_str(), &in, &out, nullptr);
    inputs.reset(in);
    outputs.reset(out);
    if (ret < 0) return fail(errorFromAV(ret, failure));
    ret = avfilter_graph_config(graph_.get(), nullptr);
    if (ret < 0) return fail(errorFromAV(ret, failure));
    return std::nullopt;
}

std::optional<Error> FilterGraph::build(const Input& input, const char* filter, const char* instance,
                                        const char* options, const char* failure) {
    if (auto error = open(input, failure)) return fail(std::move(error));
    AVFilterContext* between = nullptr;
    int ret = avfilter_graph_create_filter(&between, avfilter_get_by_name(filter), instance, options, nullptr,
                                           graph_.get());
    if (ret < 0) return fail(errorFromAV(ret, failure));
    ret = avfilter_link(source_, 0, between, 0);
    // Each link is tried only if the one before it succeeded. Configuring the graph then
    // negotiates the formats along the chain.
    if (ret >= 0) ret = avfilter_link(between, 0, sink_, 0);
    if (ret >= 0) ret = avfilter_graph_config(graph_.get(), nullptr);
    if (ret < 0) return fail(errorFromAV(ret, failure));
    return std::nullopt;
}

int FilterGraph::send(AVFrame* picture, int flags) { return av_buffersrc_add_frame_flags(source_, picture, flags); }

int FilterGraph::receive(AVFrame* picture) { return av_buffersink_get_frame(sink_, picture); }

Result<FramePtr> FilterGraph::convert(AVFrame* picture, const char* failure) {
    // AV_BUFFERSRC_FLAG_KEEP_REF makes the source take a reference of its own, so the caller's
    // frame is left as it was. The picture must come out at once: if a filter holds it, receive
    // returns EAGAIN, and that comes back as an error.
    int ret = send(picture, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (ret < 0) return errorFromAV(ret, failure);
    FramePtr out = makeFrame();
    if (!out) return errorFromAV(AVERROR(ENOMEM));
    ret = receive(out.get());
    if (ret < 0) return errorFromAV(ret, failure);
    return out;
}

// These are meaningful only after a successful build, when sink_ points into the graph.
int FilterGraph::outputFormat() const { return av_buffersink_get_format(sink_); }
int FilterGraph::outputWidth() const { return av_buffersink_get_w(sink_); }
int FilterGraph::outputHeight() const { return av_buffersink_get_h(sink_); }

}  // namespace media::ff

/*
 * Draws decoded pictures at the render size through one or two filter graphs, which are rebuilt
 * whenever a picture's size, format or colour tags change. For an HDR source the first graph
 * delivers planar float linear light, the tone curve is applied in place, and the second graph
 * finishes the picture. Every frame it delivers, including black ones, carries the target's tags.
 */
#include "media/ffmpeg/picture/render.h"

#include <cstring>

#include "media/ffmpeg/picture/render_filters.h"
#include "media/keys.h"

namespace media::ff {
namespace {

constexpr const char* kSetUpFailure = "cannot set up the picture conversion";
constexpr const char* kConvertFailure = "cannot convert the picture";

// The delivered picture's tags, and what it must not carry from the decoded one: its
// side data and metadata. (Its picture type is the encoder's to drop.)
void tagForDelivery(AVFrame* frame, const ColourTarget& target) {
    frame->color_primaries = target.primaries;
    frame->color_trc = target.transfer;
    frame->colorspace = target.matrix;
    frame->color_range = AVCOL_RANGE_MPEG;
    frame->chroma_location = AVCHROMA_LOC_LEFT;
    frame->sample_aspect_ratio = AVRational{1, 1};
    while (frame->nb_side_data > 0) av_frame_remove_side_data(frame, frame->side_data[0]->type);
    av_dict_free(&frame->metadata);
}

}  // namespace

PictureRenderer::SourceKey PictureRenderer::SourceKey::of(const AVFrame& frame) {
    return SourceKey{frame.width,      frame.height,          frame.format,   frame.colorspace,
                     frame.color_range, frame.color_primaries, frame.color_trc};
}

Result<ColourTarget> colourTarget(const std::string& primaries, const std::string& transferFunction,
                                  const std::string& yCbCrMatrix) {
    // The filter chains convert into BT.709 and nothing else.
    if (primaries != AVVideoColorPrimaries_ITU_R_709_2 || transferFunction != AVVideoTransferFunction_ITU_R_709_2 ||
        yCbCrMatrix != AVVideoYCbCrMatrix_ITU_R_709_2) {
        return mediaError("the composition asks for colours other than BT.709, the only ones pictures are drawn in");
    }
    return ColourTarget{};
}

std::optional<Error> PictureRenderer::configure(const AVFrame& source) {
    // The key is cleared first so that any failure below leaves it unmatched, and the next picture
    // tries the build again.
    built_ = SourceKey{};
    curve_.reset();
    second_.reset();
    const RenderSteps filters = renderSteps(plan_, source, streamPeak_);
    if (auto error = first_.build(FilterGraph::Input{source.width, source.height, source.format}, filters.first,
                                  kSetUpFailure)) {
        return error;
    }
    if (filters.curve) {
        // The second chain starts from what the first delivers: linear light, planar float.
        if (first_.outputFormat() != AV_PIX_FMT_GBRPF32) {
            return mediaError("cannot set up the picture conversion: the tone curve needs planar float pictures");
        }
        if (auto error = second_.build(
                FilterGraph::Input{first_.outputWidth(), first_.outputHeight(), AV_PIX_FMT_GBRPF32}, filters.second,
                kSetUpFailure)) {
            return error;
        }
        // The curve is kept only once both chains are built, so a half-built HDR set-up never
        // applies it.
        curve_ = filters.curve;
    }
    built_ = SourceKey::of(source);
    return std::nullopt;
}

Result<FramePtr> PictureRenderer::blank() const {
    FramePtr frame = makeFrame();
    if (!frame) return errorFromAV(AVERROR(ENOMEM));
    frame->format = AV_PIX_FMT_NV12;
    frame->width = plan_.width;
    frame->height = plan_.height;
    const int ret = av_frame_get_buffer(frame.get(), 0);
    if (ret < 0) return errorFromAV(ret);
    // This makes video-range black in NV12: luma 16 on each row, then chroma 128 for the
    // interleaved Cb and Cr pairs at half size rounded up. For example, a 5x5 picture has 3 chroma
    // rows of 6 bytes.
    for (int y = 0; y < frame->height; ++y) std::memset(frame->data[0] + y * frame->linesize[0], 16, frame->width);
    for (int y = 0; y < (frame->height + 1) / 2; ++y) {
        std::memset(frame->data[1] + y * frame->linesize[1], 128, static_cast<std::size_t>((frame->width + 1) / 2) * 2);
    }
    tagForDelivery(frame.get(), target_);
    return frame;
}

Result<FramePtr> PictureRenderer::render(const AVFrame& source) {
    // A blank plan, or a picture with no area, gives black at the render size without touching the
    // graphs.
    if (plan_.kind == RenderPlan::Kind::Blank || source.width <= 0 || source.height <= 0) return blank();
    if (!(SourceKey::of(source) == built_)) {
        if (auto error = configure(source)) return *error;
    }
    // convert keeps its own reference, so the source is left unchanged even though the call takes
    // a non-const pointer.
    Result<FramePtr> frame = first_.convert(const_cast<AVFrame*>(&source), kConvertFailure);
    if (frame && curve_) {
        AVFrame* light = frame.value().get();
        // The filter's output may share its planes, and the curve writes into them, so they are
        // copied first if anything else holds them.
        const int ret = av_frame_make_writable(light);
        if (ret < 0) return errorFromAV(ret, "cannot convert the picture");
        if (!applyToneCurve(*curve_, *light)) return mediaError("cannot convert the picture: not in planar float");
        frame = second_.convert(light, kConvertFailure);
    }
    // An error from either chain returns here, before tagging.
    if (!frame) return frame;
    tagForDelivery(frame.value().get(), target_);
    return frame;
}

}  // namespace media::ff

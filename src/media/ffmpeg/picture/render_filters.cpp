#include "media/ffmpeg/picture/render_filters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace media::ff {
namespace {

// What a source picture's colours are, as far as drawing it in BT.709 SDR needs.
struct SourceColour {
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    bool fullRange = false;
    bool rgb = false;  // the picture is R'G'B', not Y'CbCr
    bool grey = false;  // the picture is Y' alone
    int height = 0;    // untagged Y'CbCr follows the usual rule: HD and up BT.709, else BT.601
    int width = 0;
    int format = AV_PIX_FMT_NONE;  // the decoded picture's pixel format
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    double peakLuminance = 0;  // cd/m², the brightest light a PQ picture holds; 0 unknown
};

// What a picture's colours must go through on the way to BT.709 SDR.
enum class ColourConversion {
    Matrix,   // SDR in BT.709's gamut (or untagged): only the Y'CbCr matrix and range change
    Gamut,    // SDR in a wider gamut: primaries converted in linear light, no tone mapping
    ToneMap,  // PQ or HLG: linearised, tone-mapped, gamut-mapped, re-encoded
};
ColourConversion colourConversion(const SourceColour& colour);

bool isRGB(int format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

// Grey pictures (with or without alpha), which FFmpeg takes for full range.
bool isGrey(int format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return desc != nullptr && desc->nb_components <= 2 && (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0 &&
           (desc->flags & AV_PIX_FMT_FLAG_PAL) == 0 && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0;
}

// The old full-range formats carry their range in the format rather than the tag; grey
// pictures are full range unless tagged otherwise.
bool isFullRange(const AVFrame& frame) {
    switch (frame.format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            if (isGrey(frame.format)) return frame.color_range != AVCOL_RANGE_MPEG;
            return frame.color_range == AVCOL_RANGE_JPEG || isRGB(frame.format);
    }
}

// The usual rule for Y'CbCr whose matrix is not tagged (or not one we know): HD, 720
// lines and up, is BT.709; anything smaller BT.601.
bool untaggedIsBT709(int height) { return height >= 720; }

// Primaries wider than BT.709's whose pictures are converted into its gamut. The older
// SD primaries differ from BT.709 by less than their own tolerances and are left alone.
bool wideGamut(AVColorPrimaries primaries) {
    return primaries == AVCOL_PRI_BT2020 || primaries == AVCOL_PRI_SMPTE431 || primaries == AVCOL_PRI_SMPTE432;
}

// zscale's names for the source's matrix and primaries. Untagged HDR is
// BT.2020, as every HDR format defines it.
const char* zimgMatrix(const SourceColour& colour, bool hdr) {
    switch (colour.matrix) {
        case AVCOL_SPC_BT709:
            return "709";
        case AVCOL_SPC_BT470BG:
            return "470bg";
        case AVCOL_SPC_SMPTE170M:
            return "170m";
        case AVCOL_SPC_BT2020_NCL:
            return "2020_ncl";
        case AVCOL_SPC_BT2020_CL:
            return "2020_cl";
        default:
            if (hdr) return "2020_ncl";
            return untaggedIsBT709(colour.height) ? "709" : "170m";
    }
}

const char* zimgPrimaries(AVColorPrimaries primaries) {
    switch (primaries) {
        case AVCOL_PRI_BT709:
            return "709";
        case AVCOL_PRI_BT470BG:
            return "bt470bg";
        case AVCOL_PRI_SMPTE170M:
            return "170m";
        case AVCOL_PRI_SMPTE431:
            return "smpte431";
        case AVCOL_PRI_SMPTE432:
            return "smpte432";
        default:
            return "2020";
    }
}

// After scaling: from the source's colours to 8-bit BT.709 SDR, video range, planar
// 4:2:0 (a following format filter chooses the final layout). Only the stretch from the
// linearised picture to the tone-mapped one is in floating point; the way back to 8 bits
// is dithered, so smooth gradients gain no bands.
RenderSteps colourSteps(const SourceColour& colour, ColourConversion conversion) {
    RenderSteps steps;
    std::ostringstream chain;
    const bool hdr = conversion == ColourConversion::ToneMap;
    chain << "zscale=rangein=" << (colour.fullRange ? "full" : "limited");
    if (!colour.rgb) chain << ":matrixin=" << zimgMatrix(colour, hdr);
    chain << ":primariesin=" << zimgPrimaries(colour.primaries) << ":primaries=709";
    if (hdr) {
        const bool pq = colour.transfer == AVCOL_TRC_SMPTE2084;
        // Linear light with reference white at 1.0; HLG's own display peak is its nominal one.
        chain << ":transferin=" << (pq ? "smpte2084" : "arib-std-b67") << ":transfer=linear:npl=" << kReferenceWhite
              << ",format=gbrpf32le";
        steps.first = chain.str();
        chain.str({});
        double peak = pq && colour.peakLuminance > 0 ? colour.peakLuminance : kDefaultPeak;
        peak = std::clamp(peak, 1.0, 10000.0) / kReferenceWhite;
        // The figure as the benchmark's command lines give it to the filter: four decimals.
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.4f", peak * kHighlightHeadroom);
        // Möbius keeps everything up to 60 % of reference white as it is (shadows, faces,
        // mid greys) and rolls the rest smoothly into what SDR can show, scaling the three
        // components together so hues hold. The roll-off is drawn towards a point beyond
        // the source's peak (kHighlightHeadroom), so the brightest light the source can
        // hold lands just under SDR white instead of on it: phone footage keeps a large
        // share of its picture (skies, windows, lamps) close to that peak, and a curve
        // that ends there pressed it all into the last few codes, a flat white sheet.
        // Nothing is pulled towards grey: a desaturation above reference white lifted
        // coloured highlights (a blue sky) into the same few codes and paled them.
        // Content that never passes reference white needs no curve, only a clip of stray
        // overshoots.
        if (peak > 1.0) {
            steps.curve =
                ToneCurve{ToneCurve::Shape::Mobius, static_cast<float>(kToneKnee), std::strtod(figure, nullptr)};
        } else {
            steps.curve = ToneCurve{ToneCurve::Shape::Clip};
        }
        chain << "zscale=transferin=linear:primariesin=709:npl=" << kReferenceWhite;
    } else {
        // The transfer stays as it is; zimg goes through linear light for the primaries.
        chain << ":transferin=709";
    }
    // Chroma sited as every delivered picture is tagged (tagForDelivery), whatever siting
    // the source was stored with: zscale would otherwise keep the source's.
    chain << ":transfer=709:matrix=709:range=limited:chromal=left:dither=ordered";
    (hdr ? steps.second : steps.first) = chain.str();
    return steps;
}

ColourConversion colourConversion(const SourceColour& colour) {
    if (colour.transfer == AVCOL_TRC_SMPTE2084 || colour.transfer == AVCOL_TRC_ARIB_STD_B67) {
        return ColourConversion::ToneMap;
    }
    if (wideGamut(colour.primaries)) return ColourConversion::Gamut;
    return ColourConversion::Matrix;
}

const char* sourceMatrixName(AVColorSpace space, int height);

// Whether the picture is 4:2:0 or 4:2:2 Y'CbCr of ten bits, which comes down to eight.
bool tenBitsSubsampled(int format) { return format == AV_PIX_FMT_YUV420P10LE || format == AV_PIX_FMT_YUV422P10LE; }

// Whether zimg's resizer scales the picture instead of libswscale: a 4:2:0 or 4:2:2
// Y'CbCr picture of 8 or 10 bits (video or full range) whose size changes. It is the
// same bicubic kernel as libswscale's (B = 0, C = 0.6, kZimgBicubic) in about half the
// time on a 4K picture brought to 1080 lines, and it puts the chroma samples where the
// picture's tag says they are (untagged: to the left, as H.264, HEVC and MPEG-2 store
// them), where libswscale takes them for centred and so moves the colours a quarter of
// a chroma sample. Any other picture stays with libswscale.
bool zimgResizes(const SourceColour& colour, int width, int height) {
    const bool subsampled = colour.format == AV_PIX_FMT_YUV420P || colour.format == AV_PIX_FMT_YUV422P ||
                            colour.format == AV_PIX_FMT_YUVJ420P || colour.format == AV_PIX_FMT_YUVJ422P ||
                            tenBitsSubsampled(colour.format);
    const bool even = colour.width % 2 == 0 && colour.height % 2 == 0;
    const bool resized = colour.width != width || colour.height != height;
    return subsampled && even && resized;
}
constexpr const char* kZimgBicubic = ":filter=bicubic:param_a=0:param_b=0.6";

// Whether the picture's Y'CbCr matrix is BT.709's or BT.601's (tagged, or untagged and
// read by the usual rule), the two zimg is given by name below.
bool bt709Or601(const SourceColour& colour) {
    if (colour.rgb || colour.grey) return false;
    const char* name = sourceMatrixName(colour.matrix, colour.height);
    return std::strcmp(name, "bt709") == 0 || std::strcmp(name, "bt601") == 0;
}

// What draws a picture for a plan, for a source with the given colours.
RenderSteps renderFilters(const RenderPlan& plan, const SourceColour& colour) {
    RenderSteps result;
    std::ostringstream first, second;
    std::ostringstream* chain = &first;
    const ColourConversion conversion = colourConversion(colour);
    // SDR in BT.709's gamut changes matrix and range in the scaler itself; anything else
    // is scaled as it is and converted afterwards, so the cost follows the render size.
    const auto scale = [&](int w, int h) {
        const bool zimg = plan.kind == RenderPlan::Kind::Exact && zimgResizes(colour, w, h);
        if (zimg && conversion == ColourConversion::Matrix && bt709Or601(colour)) {
            // Every tag given on both sides, so nothing changes but the size (with a 4:2:2
            // picture's chroma rows halved), the matrix and the range: the same transfer
            // and primaries on both sides keep zimg out of linear light. Ten bits come
            // down to eight dithered, as libswscale does.
            *chain << "zscale=w=" << w << ":h=" << h << kZimgBicubic << ":matrixin=" << zimgMatrix(colour, false)
                   << ":matrix=709:transferin=709:transfer=709:primariesin=709:primaries=709:rangein="
                   << (colour.fullRange ? "full" : "limited") << ":range=limited:chromal=left"
                   << (tenBitsSubsampled(colour.format) ? ":dither=ordered" : "") << ",format=yuv420p";
            return;
        }
        if (zimg && conversion != ColourConversion::Matrix) {
            // The size alone: colours, tags and depth go on as they are to the conversion.
            *chain << "zscale=w=" << w << ":h=" << h << kZimgBicubic << ",format="
                   << av_get_pix_fmt_name(static_cast<AVPixelFormat>(colour.format));
        } else {
            *chain << "scale=w=" << w << ":h=" << h << ":flags=bicubic";
        }
        if (conversion == ColourConversion::Matrix) {
            // A grey picture has no colour for a matrix to change: it is given the output's,
            // as the scaler would otherwise take it through its matrix conversion, which
            // loses a video-range grey picture's range.
            *chain << ":in_color_matrix=" << (colour.grey ? "bt709" : sourceMatrixName(colour.matrix, colour.height))
                   << ":in_range=" << (colour.fullRange ? "jpeg" : "mpeg") << ":out_color_matrix=bt709:out_range=mpeg";
        } else {
            const RenderSteps steps = colourSteps(colour, conversion);
            *chain << "," << steps.first;
            if (steps.curve) {
                // What follows goes into the second chain, after the curve.
                result.curve = steps.curve;
                chain = &second;
                *chain << steps.second;
            }
        }
    };
    if (plan.kind == RenderPlan::Kind::Exact) {
        if (plan.flipVertically) *chain << "vflip,";
        scale(plan.scaledWidth, plan.scaledHeight);
        if (conversion != ColourConversion::Matrix) *chain << ",format=yuv420p";
        *chain << ",format=nv12";
        if (plan.transposeDirection >= 0) *chain << ",transpose=dir=" << plan.transposeDirection;
        if (plan.flipHorizontally) *chain << ",hflip";
    } else if (plan.kind == RenderPlan::Kind::General) {
        scale(plan.width - 2, plan.height - 2);
        *chain << ",format=yuv444p,pad=w=" << plan.width << ":h=" << plan.height << ":x=1:y=1:color=black";
        *chain << ",perspective=";
        char number[64];
        for (int i = 0; i < 4; ++i) {
            std::snprintf(number, sizeof number, "%sx%d=%.6f:y%d=%.6f", i == 0 ? "" : ":", i,
                          plan.corners[static_cast<std::size_t>(i)].x, i,
                          plan.corners[static_cast<std::size_t>(i)].y);
            *chain << number;
        }
        *chain << ":sense=destination:interpolation=linear,format=nv12";
    }
    result.first = first.str();
    result.second = second.str();
    return result;
}

// The colour matrix a source picture was encoded with, by the scaler's names;
// an untagged picture follows the usual rule (HD and up: BT.709, else BT.601).
const char* sourceMatrixName(AVColorSpace space, int height) {
    switch (space) {
        case AVCOL_SPC_BT709:
            return "bt709";
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return "bt601";
        case AVCOL_SPC_SMPTE240M:
            return "smpte240m";
        case AVCOL_SPC_FCC:
            return "fcc";
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return "bt2020";
        default:
            return untaggedIsBT709(height) ? "bt709" : "bt601";
    }
}

// The colours of a decoded picture; streamPeakLuminance (cd/m², 0 unknown) stands in
// when the picture carries no light level of its own.
SourceColour sourceColour(const AVFrame& frame, double streamPeakLuminance) {
    SourceColour colour;
    colour.matrix = frame.colorspace;
    colour.fullRange = isFullRange(frame);
    colour.rgb = isRGB(frame.format);
    colour.grey = isGrey(frame.format);
    colour.height = frame.height;
    colour.width = frame.width;
    colour.format = frame.format;
    colour.primaries = frame.color_primaries;
    colour.transfer = frame.color_trc;
    const auto record = [&frame](AVFrameSideDataType type) {
        const AVFrameSideData* sd = av_frame_get_side_data(&frame, type);
        return sd != nullptr ? std::pair<const void*, std::size_t>{sd->data, sd->size}
                             : std::pair<const void*, std::size_t>{nullptr, 0};
    };
    const auto [light, lightSize] = record(AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    const auto [display, displaySize] = record(AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    const double own = peakLuminance(sideDataAs<AVContentLightMetadata>(light, lightSize),
                                     sideDataAs<AVMasteringDisplayMetadata>(display, displaySize));
    colour.peakLuminance = own > 0 ? own : streamPeakLuminance;
    return colour;
}

}  // namespace

RenderSteps renderSteps(const RenderPlan& plan, const AVFrame& source, double streamPeakLuminance) {
    return renderFilters(plan, sourceColour(source, streamPeakLuminance));
}

}  // namespace media::ff

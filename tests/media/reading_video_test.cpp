// The composed-video output on clips made by the ffmpeg tool: frame timing like a film
// projector, turned and mirrored pictures, render size and colour conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "media/ffmpeg/decoding/stream_decoder.h"
#include "media/ffmpeg/picture/deinterlacer.h"
#include "media/ffmpeg/picture/tone_curve.h"
#include "media/ffmpeg/probe/probe.h"
#include "reading_fixtures.h"
#include "support/track_matrix.h"

#include <random>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace {

using namespace reading_test;
using media::AffineTransform;
using media::MediaType;
using media::Time;

// ---- Helpers reading the delivered NV12 pictures ------------------------------------

double meanLuma(const AVFrame& f, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) sum += f.data[0][y * f.linesize[0] + x];
    }
    return sum / ((x1 - x0) * (y1 - y0));
}

void expectDeliveredFormat(const AVFrame& f, int width, int height) {
    EXPECT_EQ(f.format, AV_PIX_FMT_NV12);
    EXPECT_EQ(f.width, width);
    EXPECT_EQ(f.height, height);
    EXPECT_EQ(f.color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(f.color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(f.colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(f.color_range, AVCOL_RANGE_MPEG);
}

// The first picture a composition of file at width x height delivers (one frame every
// 1/10 s), with what keeps it alive; checked for the delivered format. frame is null,
// and the test has failed, when no picture comes.
struct FirstPicture {
    VideoRead read;
    media::SampleBufferPtr buffer;
    const AVFrame* frame = nullptr;
};

FirstPicture firstPicture(const fs::path& file, int width, int height) {
    FirstPicture picture;
    picture.read = startVideo(openAsset(file), width, height, Time::make(6000, 60000));
    if (!picture.read.output) {
        ADD_FAILURE() << "no composed-video output";
        return picture;
    }
    picture.buffer = picture.read.output->copyNextSampleBuffer();
    if (!picture.buffer) {
        ADD_FAILURE() << "no picture delivered";
        return picture;
    }
    picture.frame = frameOf(picture.buffer);
    expectDeliveredFormat(*picture.frame, width, height);
    return picture;
}

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

const char* name(Corner c) {
    switch (c) {
        case Corner::TopLeft: return "top left";
        case Corner::TopRight: return "top right";
        case Corner::BottomLeft: return "bottom left";
        case Corner::BottomRight: return "bottom right";
    }
    return "?";
}

// The quarter of the picture that holds the bright marker.
Corner brightCorner(const std::uint8_t* luma, int stride, int width, int height) {
    double best = -1;
    Corner corner = Corner::TopLeft;
    for (Corner c : {Corner::TopLeft, Corner::TopRight, Corner::BottomLeft, Corner::BottomRight}) {
        const int x0 = (c == Corner::TopRight || c == Corner::BottomRight) ? width / 2 : 0;
        const int y0 = (c == Corner::BottomLeft || c == Corner::BottomRight) ? height / 2 : 0;
        double sum = 0;
        for (int y = y0; y < y0 + height / 2; ++y) {
            for (int x = x0; x < x0 + width / 2; ++x) sum += luma[y * stride + x];
        }
        if (sum > best) {
            best = sum;
            corner = c;
        }
    }
    return corner;
}

// ---- Frame timing -----------------------------------------------------------------

TEST(ReadingVideo, FramesAreShownLikeAFilmProjector) {
    // Each source picture carries its number in its brightness (16 + n * step), so the
    // delivered picture tells which source picture was on display.
    struct Case {
        const char* file;
        int rateNum, rateDen;  // source rate
        const char* seconds;
        int step;
        std::int64_t frameDuration;  // output, in 1/60000 s
    };
    const Case cases[] = {
        {"count-30.mp4", 30, 1, "1", 6, 4000},              // 30 -> 15: every other picture
        {"count-ntsc.mp4", 30000, 1001, "2", 3, 7500},      // 29.97 -> 8
        {"count-24.mp4", 24, 1, "1", 8, 2000},              // 24 -> 30: some pictures twice
        {"count-25.mkv", 25, 1, "1", 8, 12000},             // 25 -> 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string rate = std::to_string(c.rateNum) + "/" + std::to_string(c.rateDen);
        const fs::path file = fixture(c.file, "-f lavfi -i color=black:s=64x48:r=" + rate + ":d=" + c.seconds +
                                                  ",format=yuv420p,geq=lum=16+N*" + std::to_string(c.step) +
                                                  ":cb=128:cr=128 -c:v libx264 -qp 0 -preset ultrafast");
        auto asset = openAsset(file);
        const Time duration = asset->loadDuration().value();
        const Time frameDuration = Time::make(c.frameDuration, 60000);
        VideoRead read = startVideo(asset, 64, 48, frameDuration);
        ASSERT_TRUE(read.output);

        // Output frames from 0 while k * frame duration < duration.
        const std::int64_t expectedCount =
            (duration.value * 60000 + duration.timescale * c.frameDuration - 1) / (duration.timescale * c.frameDuration);
        const std::int64_t sourcePictures = static_cast<std::int64_t>(std::stod(c.seconds) * c.rateNum / c.rateDen + 0.5);
        std::int64_t k = 0;
        while (auto buffer = read.output->copyNextSampleBuffer()) {
            EXPECT_EQ(buffer->presentationTimeStamp(), Time::make(k * c.frameDuration, 60000));
            // Each lasts a frame, the last only to the end of the source.
            const std::int64_t end = (duration.value * 60000 + duration.timescale - 1) / duration.timescale;
            EXPECT_EQ(buffer->duration(), Time::make(std::min(c.frameDuration, end - k * c.frameDuration), 60000));
            const AVFrame* f = frameOf(buffer);
            ASSERT_NE(f, nullptr);
            expectDeliveredFormat(*f, 64, 48);
            // The last source picture whose time has come: n / rate <= k * frame duration.
            const std::int64_t shown = std::min<std::int64_t>(
                k * c.frameDuration * c.rateNum / (60000LL * c.rateDen), sourcePictures - 1);
            const double luma = meanLuma(*f, 8, 8, 56, 40);
            EXPECT_NEAR((luma - 16) / c.step, static_cast<double>(shown), 0.34) << "frame " << k;
            ++k;
        }
        EXPECT_EQ(k, expectedCount);
        EXPECT_EQ(read.reader->status(), media::AssetReaderStatus::Completed);
        EXPECT_FALSE(read.reader->error().has_value());
    }
}

// ---- Orientation --------------------------------------------------------------------

// Remuxes the clip with a display matrix of our choosing: the ffmpeg tool of this
// version cannot write mirrorings.
void remuxWithMatrix(const fs::path& in, const fs::path& out, const std::array<std::int32_t, 9>& matrix) {
    AVFormatContext* input = nullptr;
    ASSERT_EQ(avformat_open_input(&input, in.c_str(), nullptr, nullptr), 0);
    media::ff::InputFormatPtr inputOwner(input);
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    AVFormatContext* output = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, nullptr, out.c_str()), 0);
    media::ff::OutputFormatPtr outputOwner(output);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* st = avformat_new_stream(output, nullptr);
        ASSERT_NE(st, nullptr);
        ASSERT_GE(avcodec_parameters_copy(st->codecpar, input->streams[i]->codecpar), 0);
        st->codecpar->codec_tag = 0;
        st->time_base = input->streams[i]->time_base;
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            auto* data = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix);
            ASSERT_NE(data, nullptr);
            std::memcpy(data, matrix.data(), sizeof matrix);
        }
    }
    ASSERT_GE(avio_open(&output->pb, out.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(output, nullptr), 0);
    media::ff::PacketPtr packet = media::ff::makePacket();
    while (av_read_frame(input, packet.get()) >= 0) {
        av_packet_rescale_ts(packet.get(), input->streams[packet->stream_index]->time_base,
                             output->streams[packet->stream_index]->time_base);
        ASSERT_GE(av_interleaved_write_frame(output, packet.get()), 0);
    }
    ASSERT_GE(av_write_trailer(output), 0);
}

TEST(ReadingVideo, TurnedAndMirroredPicturesComeOutUpright) {
    // A 64 x 32 picture, black but for a bright block in its top left corner.
    const fs::path plain = fixture("marker.mp4",
                                   "-f lavfi -i color=black:s=64x32:r=10:d=0.5,drawbox=x=0:y=0:w=16:h=8:"
                                   "color=white:t=fill -c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv420p");
    struct Case {
        const char* name;
        fs::path file;
        Corner expected;  // where the marker is seen upright
        bool judgedByTool;  // the ffmpeg tool's own turning agrees (it ignores mirrorings)
    };
    const fs::path mirrored = scratchDir() / "marker-mirrored.mp4";
    const fs::path mirroredTurned = scratchDir() / "marker-mirrored-turned.mp4";
    remuxWithMatrix(plain, mirrored, {-65536, 0, 0, 0, 65536, 0, 0, 0, 1 << 30});
    remuxWithMatrix(plain, mirroredTurned, {0, 65536, 0, 65536, 0, 0, 0, 0, 1 << 30});
    const Case cases[] = {
        {"as stored", plain, Corner::TopLeft, true},
        {"rotate 90", rotated(plain, 90, "marker-90.mp4"), Corner::BottomLeft, true},
        {"rotate 180", rotated(plain, 180, "marker-180.mp4"), Corner::BottomRight, true},
        {"rotate 270", rotated(plain, 270, "marker-270.mp4"), Corner::TopRight, true},
        {"mirrored", mirrored, Corner::TopRight, false},
        {"mirrored and turned (transposed)", mirroredTurned, Corner::TopLeft, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.judgedByTool) {
            const fs::path gray = scratchDir() / "judge.gray";
            ASSERT_EQ(run("ffmpeg -nostdin -v error -y -i '" + c.file.string() +
                          "' -frames:v 1 -f rawvideo -pix_fmt gray '" + gray.string() + "'"),
                      0);
            std::vector<std::uint8_t> judged(64 * 32);
            std::FILE* f = std::fopen(gray.c_str(), "rb");
            ASSERT_EQ(std::fread(judged.data(), 1, judged.size(), f), judged.size());
            std::fclose(f);
            const bool portrait = c.expected == Corner::BottomLeft || c.expected == Corner::TopRight;
            const int w = portrait ? 32 : 64, h = portrait ? 64 : 32;
            ASSERT_EQ(brightCorner(judged.data(), w, w, h), c.expected) << name(c.expected);
        }
        auto asset = openAsset(c.file);
        auto video = tracks(asset, MediaType::Video);
        ASSERT_EQ(video.size(), 1u);
        const media::Size natural = video[0]->loadNaturalSize().value();
        const AffineTransform t = video[0]->loadPreferredTransform().value();
        const media::Rect upright = media::applyAffineTransform({0, 0, natural.width, natural.height}, t);
        // Half the upright size: turned and scaled in one go.
        const int width = static_cast<int>(std::fabs(upright.width)) / 2;
        const int height = static_cast<int>(std::fabs(upright.height)) / 2;
        VideoRead read = startVideo(asset, width, height, Time::make(6000, 60000));
        ASSERT_TRUE(read.output);
        auto buffer = read.output->copyNextSampleBuffer();
        ASSERT_TRUE(buffer);
        const AVFrame* f = frameOf(buffer);
        expectDeliveredFormat(*f, width, height);
        const Corner seen = brightCorner(f->data[0], f->linesize[0], width, height);
        EXPECT_EQ(seen, c.expected) << "seen " << name(seen) << ", expected " << name(c.expected);
        // The block reaches right into the corner.
        const int x = (c.expected == Corner::TopRight || c.expected == Corner::BottomRight) ? width - 1 : 0;
        const int y = (c.expected == Corner::BottomLeft || c.expected == Corner::BottomRight) ? height - 1 : 0;
        EXPECT_GT(f->data[0][y * f->linesize[0] + x], 200);
    }
}

// A track matrix that stretches the picture twice as wide, and turns or mirrors it in
// each of the eight ways: the picture comes out at the size the matrix means, its
// corner where the turn puts it.
TEST(ReadingVideo, StretchedAndTurnedPicturesComeOutAtTheSizeTheMatrixMeans) {
    const fs::path plain = fixture("marker.mp4",
                                   "-f lavfi -i color=black:s=64x32:r=10:d=0.5,drawbox=x=0:y=0:w=16:h=8:"
                                   "color=white:t=fill -c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv420p");
    struct Case {
        const char* name;
        std::array<int, 4> abcd;
        Corner expected;
    };
    const Case cases[] = {
        {"upright", {1, 0, 0, 1}, Corner::TopLeft},
        {"quarter turn", {0, 1, -1, 0}, Corner::TopRight},
        {"upside down", {-1, 0, 0, -1}, Corner::BottomRight},
        {"quarter turn back", {0, -1, 1, 0}, Corner::BottomLeft},
        {"mirrored", {-1, 0, 0, 1}, Corner::TopRight},
        {"flipped", {1, 0, 0, -1}, Corner::BottomLeft},
        {"transposed", {0, 1, 1, 0}, Corner::TopLeft},
        {"transposed the other way", {0, -1, -1, 0}, Corner::BottomRight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool turned = c.abcd[0] == 0;
        const fs::path file = scratchDir() / "marker-stretched.mp4";
        // Twice as wide, then turned: the x column of the matrix doubles.
        ASSERT_TRUE(testing_support::withTrackMatrix(
            plain, file, testing_support::trackMatrix(c.abcd[0] * 2 * 65536, c.abcd[1] * 2 * 65536,
                                                      c.abcd[2] * 65536, c.abcd[3] * 65536),
            true));
        auto asset = openAsset(file);
        auto video = tracks(asset, MediaType::Video);
        ASSERT_EQ(video.size(), 1u);
        const media::Size natural = video[0]->loadNaturalSize().value();
        const media::Rect upright =
            media::applyAffineTransform({0, 0, natural.width, natural.height}, video[0]->loadPreferredTransform().value());
        EXPECT_EQ(std::fabs(upright.width), turned ? 32 : 128);
        EXPECT_EQ(std::fabs(upright.height), turned ? 128 : 32);
        const int width = turned ? 32 : 128, height = turned ? 128 : 32;
        VideoRead read = startVideo(asset, width, height, Time::make(6000, 60000));
        ASSERT_TRUE(read.output);
        auto buffer = read.output->copyNextSampleBuffer();
        ASSERT_TRUE(buffer);
        const AVFrame* f = frameOf(buffer);
        expectDeliveredFormat(*f, width, height);
        const Corner seen = brightCorner(f->data[0], f->linesize[0], width, height);
        EXPECT_EQ(seen, c.expected) << "seen " << name(seen) << ", expected " << name(c.expected);
        // The block, 16 x 8 as stored, is 32 x 8 once stretched: its far end is bright,
        // the point just beyond it dark.
        const auto at = [&](int along, int across) {
            // along the stretched axis from the corner, across it from the corner
            int x = turned ? across : along, y = turned ? along : across;
            if (c.expected == Corner::TopRight || c.expected == Corner::BottomRight) x = width - 1 - x;
            if (c.expected == Corner::BottomLeft || c.expected == Corner::BottomRight) y = height - 1 - y;
            return f->data[0][y * f->linesize[0] + x];
        };
        EXPECT_GT(at(28, 2), 200);
        EXPECT_LT(at(36, 2), 60);
    }
}

TEST(ReadingVideo, AnyOtherTransformIsDrawnWhereItSendsThePicture) {
    const fs::path plain = fixture("marker.mp4",
                                   "-f lavfi -i color=black:s=64x32:r=10:d=0.5,drawbox=x=0:y=0:w=16:h=8:"
                                   "color=white:t=fill -c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv420p");
    auto asset = openAsset(plain);
    // Turned by 30 degrees about the origin, then moved into a 96 x 96 render.
    const double angle = 30 * M_PI / 180;
    const AffineTransform t{std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 24, 8};
    VideoRead read = startVideo(asset, 96, 96, Time::make(6000, 60000), t);
    ASSERT_TRUE(read.output);
    auto buffer = read.output->copyNextSampleBuffer();
    ASSERT_TRUE(buffer);
    const AVFrame* f = frameOf(buffer);
    expectDeliveredFormat(*f, 96, 96);
    const media::Point marker = t.apply({8, 4});       // the block's centre
    const media::Point dark = t.apply({48, 24});       // far from it, still in the picture
    const auto at = [&](media::Point p) {
        return meanLuma(*f, static_cast<int>(p.x) - 1, static_cast<int>(p.y) - 1, static_cast<int>(p.x) + 2,
                        static_cast<int>(p.y) + 2);
    };
    EXPECT_GT(at(marker), 180);
    EXPECT_LT(at(dark), 40);
    EXPECT_LT(at({90, 4}), 40);  // outside the picture: black
}

// The same for an HDR picture: tone mapping runs at the render size before the picture
// is placed, and its white marker stays bright and its black stays black.
TEST(ReadingVideo, AnHdrPictureIsToneMappedWhereverTheTransformSendsIt) {
    const fs::path pq = fixture("marker-pq.mp4",
                                "-f lavfi -i color=black:s=64x32:r=10:d=0.5,drawbox=x=0:y=0:w=16:h=8:"
                                "color=white:t=fill,format=yuv444p -vf zscale=t=smpte2084:p=2020:m=2020_ncl:"
                                "tin=709:pin=709:min=709:npl=203,format=yuv420p10le -c:v libx265 -preset ultrafast "
                                "-x265-params log-level=error:lossless=1:colorprim=bt2020:transfer=smpte2084:"
                                "colormatrix=bt2020nc");
    const double angle = 30 * M_PI / 180;
    const AffineTransform turned{std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 24, 8};
    for (const AffineTransform& t : {AffineTransform::identity(), turned}) {
        const bool straight = t.b == 0;
        SCOPED_TRACE(straight ? "straight" : "turned");
        VideoRead read = startVideo(openAsset(pq), straight ? 64 : 96, straight ? 32 : 96,
                                    Time::make(6000, 60000), t);
        ASSERT_TRUE(read.output);
        auto buffer = read.output->copyNextSampleBuffer();
        ASSERT_TRUE(buffer);
        const AVFrame* f = frameOf(buffer);
        expectDeliveredFormat(*f, straight ? 64 : 96, straight ? 32 : 96);
        const auto at = [&](media::Point p) {
            return meanLuma(*f, static_cast<int>(p.x) - 1, static_cast<int>(p.y) - 1, static_cast<int>(p.x) + 2,
                            static_cast<int>(p.y) + 2);
        };
        // Reference white with the assumed 1000 cd/m² peak comes out a little below SDR white.
        EXPECT_GT(at(t.apply({8, 4})), 200);
        EXPECT_LT(at(t.apply({48, 24})), 20);
    }
}

// ---- The tone curve -------------------------------------------------------------------

// A planar float picture of light values: every combination of a few telling levels
// (below zero, zero, below the 1e-6 floor, around the Möbius knee and SDR white, around
// and far beyond the peak) in each component, so the brightest component is each plane
// in turn, then random light up to beyond the peak. An odd width leaves a remainder
// after any vector loop.
media::ff::FramePtr lightPicture(double peak) {
    const std::vector<float> levels = {-0.5f, 0.0f, 1e-7f, 1e-6f, 0.3f, 0.59999f, 0.6f, 0.60001f, 0.9f, 1.0f,
                                       1.0001f, 2.5f, static_cast<float>(peak), static_cast<float>(2 * peak), 1e4f};
    media::ff::FramePtr f = media::ff::makeFrame();
    f->format = AV_PIX_FMT_GBRPF32;
    f->width = 67;
    f->height = 61;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> light(0.0f, static_cast<float>(1.2 * peak));
    std::size_t i = 0;
    const std::size_t n = levels.size();
    for (int y = 0; y < f->height; ++y) {
        for (int x = 0; x < f->width; ++x, ++i) {
            for (int p = 0; p < 3; ++p) {
                float value = light(random);
                if (i < n * n * n) value = levels[p == 0 ? i % n : p == 1 ? i / n % n : i / (n * n)];
                reinterpret_cast<float*>(f->data[p] + y * f->linesize[p])[x] = value;
            }
        }
    }
    return f;
}

// The picture through libavfilter's tonemap filter with the given options.
media::ff::FramePtr throughFilter(const AVFrame& picture, const std::string& options) {
    media::ff::FilterGraphPtr graph(avfilter_graph_alloc());
    AVFilterContext* in = nullptr;
    AVFilterContext* out = nullptr;
    AVFilterContext* tonemap = nullptr;
    const std::string args = "video_size=" + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                             ":pix_fmt=" + std::to_string(picture.format) + ":time_base=1/1:pixel_aspect=1/1";
    EXPECT_GE(avfilter_graph_create_filter(&in, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                           graph.get()), 0);
    EXPECT_GE(avfilter_graph_create_filter(&tonemap, avfilter_get_by_name("tonemap"), "tonemap", options.c_str(),
                                           nullptr, graph.get()), 0);
    EXPECT_GE(avfilter_graph_create_filter(&out, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                           graph.get()), 0);
    EXPECT_GE(avfilter_link(in, 0, tonemap, 0), 0);
    EXPECT_GE(avfilter_link(tonemap, 0, out, 0), 0);
    EXPECT_GE(avfilter_graph_config(graph.get(), nullptr), 0);
    EXPECT_GE(av_buffersrc_add_frame_flags(in, const_cast<AVFrame*>(&picture), AV_BUFFERSRC_FLAG_KEEP_REF), 0);
    media::ff::FramePtr result = media::ff::makeFrame();
    EXPECT_GE(av_buffersink_get_frame(out, result.get()), 0);
    return result;
}

// The curve HDR pictures go through is the library filter's, bit for bit: the same
// arithmetic in the same order, whatever the compiler makes of the loop.
TEST(ReadingVideo, TheToneCurveDrawsTheLibraryFiltersPictureBitForBit) {
    using media::ff::ToneCurve;
    struct Case {
        const char* name;
        ToneCurve curve;
        std::string options;
    };
    const Case cases[] = {
        {"Mobius, HLG's nominal peak", {ToneCurve::Shape::Mobius, 0.6f, 14.7783},
         "tonemap=mobius:param=0.6:desat=0:peak=14.7783"},
        {"Mobius, a low peak", {ToneCurve::Shape::Mobius, 0.6f, 1.4778},
         "tonemap=mobius:param=0.6:desat=0:peak=1.4778"},
        {"Mobius, a peak at PQ's ceiling", {ToneCurve::Shape::Mobius, 0.6f, 147.7833},
         "tonemap=mobius:param=0.6:desat=0:peak=147.7833"},
        {"clip", {ToneCurve::Shape::Clip}, "tonemap=clip:param=1:desat=0:peak=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const media::ff::FramePtr picture = lightPicture(c.curve.peak);
        const media::ff::FramePtr expected = throughFilter(*picture, c.options);
        ASSERT_EQ(expected->format, AV_PIX_FMT_GBRPF32);
        media::ff::FramePtr ours = media::ff::makeFrame();
        ASSERT_EQ(av_frame_ref(ours.get(), picture.get()), 0);
        ASSERT_EQ(av_frame_make_writable(ours.get()), 0);
        ASSERT_TRUE(media::ff::applyToneCurve(c.curve, *ours));
        int differing = 0;
        for (int p = 0; p < 3; ++p) {
            for (int y = 0; y < ours->height; ++y) {
                for (int x = 0; x < ours->width; ++x) {
                    const float mine = reinterpret_cast<const float*>(ours->data[p] + y * ours->linesize[p])[x];
                    const float theirs =
                        reinterpret_cast<const float*>(expected->data[p] + y * expected->linesize[p])[x];
                    if (std::memcmp(&mine, &theirs, sizeof mine) != 0 && differing++ < 5) {
                        ADD_FAILURE() << "plane " << p << " at " << x << "," << y << ": " << mine << " against "
                                      << theirs;
                    }
                }
            }
        }
        EXPECT_EQ(differing, 0);
    }
    // Anything but planar float is left alone.
    media::ff::FramePtr other = media::ff::makeFrame();
    other->format = AV_PIX_FMT_YUV420P;
    other->width = 8;
    other->height = 8;
    ASSERT_EQ(av_frame_get_buffer(other.get(), 0), 0);
    EXPECT_FALSE(media::ff::applyToneCurve(ToneCurve{}, *other));
}

// ---- Deinterlacing --------------------------------------------------------------------

// A woven picture: its top field's lines at top, its bottom field's at bottom, stamped
// time, flagged interlaced or not.
media::ff::FramePtr wovenPicture(int width, int height, int top, int bottom, std::int64_t time, bool interlaced) {
    media::ff::FramePtr f = media::ff::makeFrame();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    for (int y = 0; y < height; ++y) std::memset(f->data[0] + y * f->linesize[0], y % 2 == 0 ? top : bottom, width);
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < height / 2; ++y) std::memset(f->data[p] + y * f->linesize[p], 128, width / 2);
    }
    f->pts = f->best_effort_timestamp = time;
    f->interlaced_frame = interlaced ? 1 : 0;
    f->top_field_first = 1;
    return f;
}

// How far apart neighbouring lines are, on average, from line y0 to y1: the comb teeth of
// a woven picture.
double combing(const AVFrame& f, int y0, int y1) {
    double sum = 0;
    for (int y = y0; y + 1 < y1; ++y) {
        for (int x = 0; x < f.width; ++x) {
            sum += std::abs(f.data[0][y * f.linesize[0] + x] - f.data[0][(y + 1) * f.linesize[0] + x]);
        }
    }
    return sum / ((y1 - y0 - 1) * f.width);
}

TEST(Deinterlacer, ProgressivePicturesPassUntouchedAndAtOnce) {
    media::ff::Deinterlacer deinterlacer(AV_FIELD_UNKNOWN);
    for (int i = 0; i < 4; ++i) {
        media::ff::FramePtr picture = wovenPicture(64, 32, 50 + 100 * (i % 2), 150 - 100 * (i % 2), i, false);
        const std::uint8_t* data = picture->data[0];
        ASSERT_FALSE(deinterlacer.send(std::move(picture)).has_value());
        media::ff::FramePtr out;
        ASSERT_EQ(deinterlacer.receive(out), 0) << "picture " << i;
        EXPECT_EQ(out->data[0], data) << "the very same picture";
        EXPECT_EQ(out->pts, i);
        EXPECT_EQ(deinterlacer.receive(out), AVERROR(EAGAIN));
    }
    ASSERT_FALSE(deinterlacer.send(nullptr).has_value());
    media::ff::FramePtr out;
    EXPECT_EQ(deinterlacer.receive(out), AVERROR_EOF);
}

// An interlaced picture the filter cannot take (fewer than 4 lines) goes by as it came,
// rather than stopping the stream.
TEST(Deinterlacer, PictureTooSmallForTheFilterPassesAsItCame) {
    media::ff::Deinterlacer deinterlacer(AV_FIELD_TT);
    for (int i = 0; i < 3; ++i) {
        media::ff::FramePtr picture = wovenPicture(16, 2, 50, 150, i, true);
        const std::uint8_t* data = picture->data[0];
        ASSERT_FALSE(deinterlacer.send(std::move(picture)).has_value());
        media::ff::FramePtr out;
        ASSERT_EQ(deinterlacer.receive(out), 0);
        EXPECT_EQ(out->data[0], data);
    }
}

// A scene at the moment of field k, two fields a picture: above the middle, still
// horizontal lines one sample high, every third one bright, detail that a whole picture
// has and a single field cannot hold; below, an upright bar 12 samples wide moving right
// by 8 samples a field.
int sceneLevel(int x, int y, int width, int height, int field) {
    if (y < height / 2) return y % 3 == 0 ? 200 : 60;
    return (x - field * 8 % width + width) % width < 12 ? 220 : 40;
}

// Picture n of the scene, stamped time: whole, as at field 2n, or woven as a camera
// takes it, top field first (its lines from field 2n, the bottom field's from 2n + 1).
media::ff::FramePtr scenePicture(int width, int height, int n, std::int64_t time, bool interlaced) {
    media::ff::FramePtr f = wovenPicture(width, height, 0, 0, time, interlaced);
    for (int y = 0; y < height; ++y) {
        const int field = 2 * n + (interlaced && y % 2 == 1 ? 1 : 0);
        for (int x = 0; x < width; ++x) {
            f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>(sceneLevel(x, y, width, height, field));
        }
    }
    return f;
}

// How far a picture's lines y0 to y1 are from the scene at field k, on average.
double distanceFromScene(const AVFrame& f, int y0, int y1, int field) {
    double sum = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < f.width; ++x) {
            sum += std::abs(f.data[0][y * f.linesize[0] + x] - sceneLevel(x, y, f.width, f.height, field));
        }
    }
    return sum / ((y1 - y0) * f.width);
}

// Interlaced and progressive pictures mixed, and a change of size: every picture comes
// out once, in order, with its own time; the progressive ones exactly as they came, the
// interlaced ones whole pictures of the moment of their first field. The bar comes out
// where the first field shows it and not where the second does, which tells the field
// order, and a woven picture would show it in both places. The still lines come out as
// the scene has them, which a picture of one field with each line doubled cannot; but
// the first interlaced picture at a size has no picture before it, and the filter fills
// its missing lines from its own field alone, so its still lines are not judged. (An
// interlaced picture with no other beside it shows the filter no movement, and is left
// woven: none such here.)
TEST(Deinterlacer, MixedStreamKeepsEveryPictureInOrder) {
    struct Picture {
        int width, height;
        bool interlaced;
        bool firstAtItsSize;  // the first interlaced picture since the start or a change of size
    };
    const Picture pictures[] = {
        {64, 32, false, false}, {64, 32, true, true},   {64, 32, true, false}, {64, 32, false, false},
        {64, 32, true, false},  {48, 24, true, true},   {48, 24, true, false}, {48, 24, false, false},
        {64, 32, false, false}, {64, 32, true, true},   {64, 32, true, false},
    };
    media::ff::Deinterlacer deinterlacer(AV_FIELD_TT);
    std::vector<media::ff::FramePtr> out;
    const auto collect = [&] {
        for (media::ff::FramePtr f; deinterlacer.receive(f) == 0;) out.push_back(std::move(f));
    };
    for (int n = 0; n < static_cast<int>(std::size(pictures)); ++n) {
        const Picture& p = pictures[n];
        ASSERT_FALSE(
            deinterlacer.send(scenePicture(p.width, p.height, n, 1000 * (n + 1), p.interlaced)).has_value());
        collect();
    }
    ASSERT_FALSE(deinterlacer.send(nullptr).has_value());
    collect();
    ASSERT_EQ(out.size(), std::size(pictures));
    for (int n = 0; n < static_cast<int>(out.size()); ++n) {
        SCOPED_TRACE(n);
        const AVFrame& f = *out[n];
        const std::int64_t time = 1000 * (n + 1);
        EXPECT_EQ(f.pts, time);
        EXPECT_EQ(f.best_effort_timestamp, time);
        ASSERT_EQ(f.width, pictures[n].width);
        ASSERT_EQ(f.height, pictures[n].height);
        if (pictures[n].interlaced) {
            // Lines next to the middle are left out: the filter's reach crosses it.
            const int middle = f.height / 2;
            // Seen: 0 from the first field's moment, 45 to 60 from the second's; woven, 22
            // from both; the fields in the wrong order, the other way round; blank, 89.
            EXPECT_LT(distanceFromScene(f, middle + 2, f.height, 2 * n), 5)
                << "the bar is not where its first field shows it";
            EXPECT_GT(distanceFromScene(f, middle + 2, f.height, 2 * n + 1), 40)
                << "the bar is where its second field shows it";
            EXPECT_LT(combing(f, middle + 2, f.height), 10);
            if (!pictures[n].firstAtItsSize) {
                // Seen: 0; one field's lines doubled, 50 to 56; blank, 69.
                EXPECT_LT(distanceFromScene(f, 0, middle - 2, 2 * n), 3) << "the still lines are lost";
            }
        } else {
            const media::ff::FramePtr original = scenePicture(f.width, f.height, n, time, false);
            for (int y = 0; y < f.height; ++y) {
                ASSERT_EQ(std::memcmp(f.data[0] + y * f.linesize[0], original->data[0] + y * original->linesize[0],
                                      static_cast<std::size_t>(f.width)),
                          0)
                    << "line " << y;
            }
        }
    }
}

// Which field comes first: the stream's word where it gives one, else the picture's. The
// picture deinterlaced keeps its first field and fills in the other, so with the fields
// moving apart its level tells which field it kept.
TEST(Deinterlacer, FirstFieldIsTheStreamsWhereItSaysElseThePictures) {
    struct Case {
        const char* name;
        AVFieldOrder stream;
        bool pictureTopFirst;
        bool topKept;
    };
    const Case cases[] = {
        {"stream says top first, picture bottom", AV_FIELD_TT, false, true},
        {"stream says bottom first, picture top", AV_FIELD_BB, true, false},
        {"stream says nothing, picture top", AV_FIELD_UNKNOWN, true, true},
        {"stream says nothing, picture bottom", AV_FIELD_UNKNOWN, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::ff::Deinterlacer deinterlacer(c.stream);
        std::vector<media::ff::FramePtr> out;
        // The top field at 200 and the bottom at 60, then the other way round.
        for (int i = 0; i < 3; ++i) {
            media::ff::FramePtr picture = wovenPicture(64, 32, i % 2 == 0 ? 200 : 60, i % 2 == 0 ? 60 : 200, i, true);
            picture->top_field_first = c.pictureTopFirst ? 1 : 0;
            ASSERT_FALSE(deinterlacer.send(std::move(picture)).has_value());
        }
        ASSERT_FALSE(deinterlacer.send(nullptr).has_value());
        for (media::ff::FramePtr f; deinterlacer.receive(f) == 0;) out.push_back(std::move(f));
        ASSERT_EQ(out.size(), 3u);
        // The middle picture: top field 60, bottom 200.
        const double level = meanLuma(*out[1], 0, 2, 64, 30);
        EXPECT_NEAR(level, c.topKept ? 60 : 200, 20);
    }
}

// Pictures that no frame shows are left undecoded where nothing refers to them; the
// frames that come out must be exactly those of a source in which every picture stands
// alone (all intra, so nothing can be skipped): the first source's decoded pictures
// copied losslessly with their times, steady ones and uneven ones.
TEST(ReadingVideo, SkippingUnshownPicturesChangesNoFrame) {
    struct Case {
        const char* name;  // with the container's extension
        const char* timing;
    };
    const Case cases[] = {
        {"steady.mp4", ""},
        {"uneven.mkv", ",settb=1/1000,setpts=round((N+0.4*sin(N*1.7))*1000/30)"},
    };
    // Rates that keep every other picture, a few in four, and more than the source has.
    const std::pair<int, int> durations[] = {{4000, 60000}, {2002, 60000}, {7500, 60000}, {1000, 60000}};
    const auto frames = [](const fs::path& file, int value, int timescale) {
        std::vector<std::string> pictures;
        VideoRead read = startVideo(openAsset(file), 64, 48, Time::make(value, timescale));
        if (!read.output) return pictures;
        while (auto buffer = read.output->copyNextSampleBuffer()) {
            const AVFrame* f = frameOf(buffer);
            std::string bytes;
            for (int y = 0; y < f->height; ++y) {
                bytes.append(reinterpret_cast<const char*>(f->data[0] + y * f->linesize[0]), f->width);
            }
            pictures.push_back(bytes);
        }
        EXPECT_EQ(read.reader->status(), media::AssetReaderStatus::Completed);
        return pictures;
    };
    for (const Case& c : cases) {
        // B-frames in a pyramid: two in three are referred to by nothing.
        const fs::path reordered =
            fixture(std::string("skip-b-") + c.name, std::string("-f lavfi -i 'testsrc2=s=64x48:r=30:d=2") + c.timing +
                                                         "' -fps_mode passthrough -c:v libx264 -qp 1 -preset veryfast "
                                                         "-x264-params bframes=3:b-adapt=0:b-pyramid=normal");
        // The same decoded pictures and times, each one a key frame.
        const fs::path intra = fixture(std::string("skip-i-") + c.name,
                                       "-i '" + reordered.string() +
                                           "' -fps_mode passthrough -copyts -c:v libx264 -qp 0 -preset ultrafast "
                                           "-x264-params keyint=1");
        for (const auto& [value, timescale] : durations) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(value) + "/" + std::to_string(timescale));
            const std::vector<std::string> expected = frames(intra, value, timescale);
            const std::vector<std::string> seen = frames(reordered, value, timescale);
            // Some two seconds of frames at the rate asked for (the uneven source ends a
            // little early), not two empty lists.
            EXPECT_NEAR(static_cast<double>(expected.size()), 2.0 * timescale / value, 3.0);
            ASSERT_EQ(seen.size(), expected.size());
            for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i] == expected[i]) << "frame " << i;
        }
    }
}

// And the pictures that can be left out are: with every other picture shown, each
// B-frame nothing refers to lies between two shown pictures, and the one after it on
// screen was sent to the decoder before it, so looking only at the packets still to
// come finds the wrong successor and keeps the picture. Every shown picture comes out;
// of the unshown ones only those other pictures refer to are decoded.
TEST(ReadingVideo, UnshownPicturesNothingRefersToAreNotDecoded) {
    const fs::path file = fixture("skip-count.mp4",
                                  "-f lavfi -i testsrc2=s=64x48:r=30 -frames:v 61 -c:v libx264 -qp 1 -preset veryfast "
                                  "-x264-params bframes=3:b-adapt=0:b-pyramid=normal");
    auto source = media::ff::probeSource(file, false);
    ASSERT_TRUE(source.ok());
    const media::ff::StreamInfo* video = nullptr;
    for (const auto& stream : source.value()->streams) {
        if (stream.type == AVMEDIA_TYPE_VIDEO) video = &stream;
    }
    ASSERT_NE(video, nullptr);
    // Frames at every other picture of the 30 fps source: a picture is shown when one
    // falls between its own time and the next picture's.
    const std::int64_t picture = av_rescale_q(1, AVRational{1, 30}, video->timeBase);
    const std::int64_t frame = 2 * picture;
    const auto shown = [frame](std::int64_t time, std::int64_t next) {
        return (time + frame - 1) / frame * frame < next;
    };
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "frame threads" : "one thread");
        auto decoder = media::ff::StreamDecoder::open(*source.value(), *video, nullptr, threaded);
        ASSERT_TRUE(decoder.ok());
        decoder.value()->skipUnshown(shown);
        std::vector<std::int64_t> decoded;
        media::ff::FramePtr out = media::ff::makeFrame();
        int ret = 0;
        while ((ret = decoder.value()->receive(out.get())) == 0) {
            decoded.push_back(out->pts);
            av_frame_unref(out.get());
        }
        EXPECT_EQ(ret, AVERROR_EOF);
        for (std::int64_t time = 0; time < 61 * picture; time += frame) {
            EXPECT_NE(std::find(decoded.begin(), decoded.end(), time), decoded.end()) << "shown picture at " << time;
        }
        // 61 pictures, in groups of four after the first (P, B referred to, B, B): the
        // 31 shown ones, none of the 30 unshown.
        EXPECT_EQ(decoded.size(), 31u);
    }
}

// ---- Colour -------------------------------------------------------------------------

struct Ycc {
    double y, cb, cr;
};

// BT.709, 8-bit video range, of an 8-bit RGB colour.
Ycc bt709VideoRange(int r, int g, int b) {
    const double R = r / 255.0, G = g / 255.0, B = b / 255.0;
    const double Y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
    return {16 + 219 * Y, 128 + 224 * (B - Y) / 1.8556, 128 + 224 * (R - Y) / 1.5748};
}

TEST(ReadingVideo, ColourComesOutAsBT709VideoRange) {
    struct Case {
        const char* file;
        const char* encoding;  // how the source stores the colour
    };
    const Case cases[] = {
        {"colour-601-full.mp4",
         "scale=out_color_matrix=bt601:out_range=full,format=yuv420p -color_range pc -colorspace smpte170m "
         "-color_primaries smpte170m -color_trc smpte170m"},
        {"colour-709-10bit.mp4",
         "scale=out_color_matrix=bt709:out_range=limited,format=yuv420p10le -color_range tv -colorspace bt709"},
        {"colour-2020.mkv",
         "scale=out_color_matrix=bt2020:out_range=limited,format=yuv420p -color_range tv -colorspace bt2020nc"},
        {"colour-untagged-sd.mp4", "scale=out_color_matrix=bt601:out_range=limited,format=yuv420p"},
    };
    const int r = 0x33, g = 0x66, b = 0xCC;
    const Ycc expected = bt709VideoRange(r, g, b);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = fixture(c.file, "-f lavfi -i color=c=0x3366CC:s=64x48:r=10:d=0.3,format=rgb24 -vf " +
                                                  std::string(c.encoding) + " -c:v libx264 -qp 0 -preset ultrafast");
        // At the source's size and at half of it, where the scaler converts as it scales.
        for (const int w : {64, 32}) {
            SCOPED_TRACE(w);
            const int h = w * 3 / 4;
            const FirstPicture picture = firstPicture(file, w, h);
            ASSERT_TRUE(picture.frame);
            const AVFrame* f = picture.frame;
            EXPECT_NEAR(f->data[0][h / 2 * f->linesize[0] + w / 2], expected.y, 2.0);
            EXPECT_NEAR(f->data[1][h / 4 * f->linesize[1] + w / 2], expected.cb, 2.0);
            EXPECT_NEAR(f->data[1][h / 4 * f->linesize[1] + w / 2 + 1], expected.cr, 2.0);
        }
    }
}

// A picture converted into BT.709's gamut (HDR, or SDR in a wider gamut) keeps its colour
// edges where its picture's edges are, whatever chroma siting the source was stored
// with: the delivered picture is tagged with left siting (each chroma sample between
// two rows), so that is where its samples must be. The sources are one colour above row
// 24 and another below; a rightly sited chroma edge falls as far from the upper colour
// in chroma row 11 as from the lower one in row 12, where a sample left at its stored
// place (top left: on row 2k rather than between 2k and 2k + 1) lands nearer row 12's
// colour. Seen: 3 to 5 codes apart when sited right, 13 when the stored siting was kept.
// Grey pictures, which FFmpeg takes for full range: black, middle grey and white come
// out at video range's black, middle and white, unless the source says it is in video
// range already. Three bands: black (x < 32), grey, white (x >= 48).
TEST(ReadingVideo, GreyPicturesAreFullRangeUnlessTaggedOtherwise) {
    // The bands' levels, then what follows the picture's making.
    const auto bands = [](const char* black, const char* white, const std::string& rest) {
        return std::string("-f lavfi -i \"color=c=black:s=64x48:r=10:d=0.3,format=gray,geq=lum='if(lt(X,32),") +
               black + ",if(lt(X,48),128," + white + "))'" + rest;
    };
    struct Case {
        const char* file;
        std::string make;
        double black, grey, white;  // expected luma of each band
    };
    const Case cases[] = {
        {"grey-8bit.mkv", bands("0", "255", "\" -c:v ffv1"), 16, 126, 235},
        {"grey-10bit.mkv", bands("0", "255", ",format=gray10le\" -c:v ffv1"), 16, 126, 235},
        {"grey-alpha.mov", bands("0", "255", ",format=ya8\" -c:v png"), 16, 126, 235},
        {"grey-video-range.mkv", bands("16", "235", "\" -c:v ffv1 -color_range tv"), 16, 128, 235},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = fixture(c.file, c.make);
        // As stored, and scaled: the scaler takes different paths.
        for (const int width : {64, 32}) {
            SCOPED_TRACE(width);
            const int height = width * 3 / 4, u = width / 16;
            const FirstPicture picture = firstPicture(file, width, height);
            ASSERT_TRUE(picture.frame);
            const AVFrame* f = picture.frame;
            EXPECT_NEAR(meanLuma(*f, u, 2, 7 * u, height - 2), c.black, 1.0);
            EXPECT_NEAR(meanLuma(*f, 9 * u, 2, 11 * u, height - 2), c.grey, 2.0);
            EXPECT_NEAR(meanLuma(*f, 13 * u, 2, 15 * u, height - 2), c.white, 1.0);
            // No colour.
            for (int x = 0; x < width; ++x) EXPECT_NEAR(f->data[1][height / 4 * f->linesize[1] + x], 128, 1.0) << x;
        }
    }
}

TEST(ReadingVideo, ConvertedColourEdgesStayWhereThePicturesEdgesAre) {
    struct Case {
        const char* file;
        const char* siting;    // as stored and tagged
        const char* transfer;  // the tag's name (zscale calls BT.2020's 2020_10)
    };
    const Case cases[] = {
        {"siting-hlg-topleft.mp4", "topleft", "arib-std-b67"},
        {"siting-hlg-left.mp4", "left", "arib-std-b67"},
        {"siting-2020-topleft.mp4", "topleft", "bt2020-10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string transfer = c.transfer;
        const fs::path file = fixture(
            c.file, "-f lavfi -i color=c=0x3060C0:s=64x48:r=10:d=0.3,drawbox=x=0:y=24:w=64:h=24:t=fill:"
                    "color=0xC06030,format=gbrp -vf zscale=tin=709:pin=709:t=" +
                        (transfer == "bt2020-10" ? std::string("2020_10") : transfer) +
                        ":m=2020_ncl:p=2020:r=tv:npl=203:chromal=" + c.siting +
                        ",format=yuv420p10le -c:v libx264 -qp 0 -preset ultrafast -chroma_sample_location " +
                        c.siting + " -colorspace bt2020nc -color_primaries bt2020 -color_trc " + transfer +
                        " -color_range tv");
        ASSERT_EQ(probe(file, "-select_streams v -show_entries stream=chroma_location -of csv=p=0"), c.siting);
        // At the source's size, and at half of it, where the scaler must read the siting too.
        for (const int half : {1, 2}) {
            SCOPED_TRACE(half == 1 ? "the source's size" : "half the size");
            const FirstPicture picture = firstPicture(file, 64 / half, 48 / half);
            ASSERT_TRUE(picture.frame);
            const AVFrame* f = picture.frame;
            EXPECT_EQ(f->chroma_location, AVCHROMA_LOC_LEFT);
            // Cr (the second of each interleaved pair) in the middle column of chroma row k;
            // the edge lies between rows edge - 1 and edge.
            const int middle = 16 / half;
            const int edge = 12 / half;
            const auto cr = [f, middle](int k) {
                return static_cast<double>(f->data[1][k * f->linesize[1] + 2 * middle + 1]);
            };
            const double above = cr(edge - 1 - 5 / half);
            const double below = cr(edge + 5 / half);
            ASSERT_GT(below - above, 40);  // the two colours differ enough in Cr to see the edge
            EXPECT_NEAR(cr(edge - 1) - above, below - cr(edge), 8.0)
                << "Cr rows " << edge - 1 << " and " << edge << ": " << cr(edge - 1) << ", " << cr(edge)
                << " between " << above << " and " << below;
        }
    }
}

// The composition's colour names are what the pictures are drawn in: BT.709 starts, and
// a composition asking for anything else, or leaving a name out, keeps the reader from
// starting rather than getting BT.709 pictures it did not ask for.
TEST(ReadingVideo, TheCompositionsColoursAreTheOnesDrawnOrRefused) {
    struct Case {
        const char* what;
        std::string media::VideoComposition::*name;
        const char* value;  // null: as the job sets it, BT.709
    };
    const Case cases[] = {
        {"BT.709", &media::VideoComposition::colorPrimaries, nullptr},
        {"wide primaries", &media::VideoComposition::colorPrimaries, "ITU_R_2020"},
        {"PQ transfer", &media::VideoComposition::colorTransferFunction, "SMPTE_ST_2084_PQ"},
        {"SD matrix", &media::VideoComposition::colorYCbCrMatrix, "ITU_R_601_4"},
        {"no matrix", &media::VideoComposition::colorYCbCrMatrix, ""},
    };
    const fs::path file =
        fixture("colour-target.mp4", "-f lavfi -i testsrc2=s=64x48:r=10:d=0.3 -c:v libx264 -preset ultrafast");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const media::AssetPtr asset = openAsset(file);
        auto reader = framework().makeAssetReader(asset);
        ASSERT_TRUE(reader.ok());
        const auto video = tracks(asset, MediaType::Video);
        ASSERT_FALSE(video.empty());
        auto output = framework().makeVideoCompositionOutput({video[0]}, pictureSettings());
        media::VideoComposition asked = composition(video[0], asset->loadDuration().value(), 64, 48,
                                                    Time::make(6000, 60000), uprightTo(video[0], 64, 48));
        if (c.value != nullptr) asked.*c.name = c.value;
        output->setVideoComposition(asked);
        ASSERT_TRUE(reader.value()->canAddOutput(output));
        reader.value()->addOutput(output);
        if (c.value == nullptr) {
            ASSERT_TRUE(reader.value()->startReading());
            const auto buffer = output->copyNextSampleBuffer();
            ASSERT_TRUE(buffer);
            expectDeliveredFormat(*frameOf(buffer), 64, 48);
            continue;
        }
        EXPECT_FALSE(reader.value()->startReading());
        EXPECT_EQ(reader.value()->status(), media::AssetReaderStatus::Failed);
        ASSERT_TRUE(reader.value()->error());
        EXPECT_NE(reader.value()->error()->localizedDescription.find("BT.709"), std::string::npos);
    }
}

// Untagged below HD the picture goes through libswscale; tagged BT.709, through zimg.
TEST(ReadingVideo, SourcePicturesAreScaledToTheRenderSize) {
    const std::string big = "-f lavfi -i testsrc2=s=320x240:r=30:d=0.5 -c:v libx264 -preset ultrafast";
    const fs::path untagged = fixture("big.mp4", big);
    const fs::path bt709 = fixture("big-bt709.mp4", big + " -colorspace bt709");
    const struct {
        const fs::path& file;
        int w;
        int h;
    } cases[] = {{untagged, 160, 120}, {untagged, 96, 72}, {untagged, 2, 2}, {bt709, 96, 72}, {bt709, 2, 2}};
    for (const auto& [file, w, h] : cases) {
        SCOPED_TRACE(file.filename().string() + " to " + std::to_string(w) + "x" + std::to_string(h));
        VideoRead read = startVideo(openAsset(file), w, h, Time::make(4000, 60000));
        ASSERT_TRUE(read.output);
        int count = 0;
        while (auto buffer = read.output->copyNextSampleBuffer()) {
            expectDeliveredFormat(*frameOf(buffer), w, h);
            ++count;
        }
        EXPECT_EQ(count, 8);
        EXPECT_EQ(read.reader->status(), media::AssetReaderStatus::Completed);
    }
}

// A picture that only changes size keeps its chroma where its tag says it is. The
// source's Cr rises by one level a chroma sample from left to right (by four in ten
// bits), stored and tagged as H.264 sites it, level with the left luma sample of each
// pair (in 4:2:0 and in 4:2:2, whose chroma rows are also halved on the way); at a
// quarter of its size, every delivered chroma sample must hold the source's
// value at the place its own tag (left) gives it: 32.75 + 4k for sample k. Taking the
// samples for centred, as libswscale does, reads and writes them half a luma sample off
// on each side: 0.75 of a level too high before rounding.
TEST(ReadingVideo, ScaledPicturesKeepTheirChromaWhereTheirTagPutsIt) {
    constexpr int kWidth = 96;
    constexpr int kHeight = 16;
    const std::string coded =
        " -c:v libx264 -qp 0 -preset ultrafast -colorspace bt709 -color_primaries bt709 -color_trc bt709"
        " -chroma_sample_location left";
    const std::string tags = coded + " -color_range tv";
    const std::string ramp = "-f lavfi -i color=c=black:s=384x64:r=10:d=0.3,format=";
    const fs::path eight = fixture("chroma-ramp.mp4", ramp + "yuv420p,geq=lum=128:cb=128:cr=32+X" + tags);
    const fs::path ten =
        fixture("chroma-ramp-10.mp4", ramp + "yuv420p10le,geq=lum=512:cb=512:cr=128+4*X" + tags);
    const fs::path eight422 = fixture("chroma-ramp-422.mp4", ramp + "yuv422p,geq=lum=128:cb=128:cr=32+X" + tags);
    const fs::path ten422 =
        fixture("chroma-ramp-422-10.mp4", ramp + "yuv422p10le,geq=lum=512:cb=512:cr=128+4*X" + tags);
    // Full range, as some phones record: its levels come out squeezed into video range.
    const fs::path full =
        fixture("chroma-ramp-full.mp4", ramp + "yuvj420p,geq=lum=128:cb=128:cr=32+X" + coded + " -color_range pc");
    const fs::path flipped = scratchDir() / "chroma-ramp-flipped.mp4";
    ASSERT_TRUE(testing_support::withTrackMatrix(eight, flipped, testing_support::trackMatrix(65536, 0, 0, -65536),
                                                 true));
    for (const fs::path& file : {eight, ten, flipped, eight422, ten422, full}) {
        SCOPED_TRACE(file.filename().string());
        const bool squeezed = file == full;
        const auto delivered = [squeezed](double level) { return squeezed ? 128 + (level - 128) * 224 / 255 : level; };
        const FirstPicture picture = firstPicture(file, kWidth, kHeight);
        ASSERT_TRUE(picture.frame);
        const AVFrame* f = picture.frame;
        // Away from the edges, where the filter's taps reach past the picture.
        double off = 0;
        int samples = 0;
        for (int row = 0; row < kHeight / 2; ++row) {
            for (int k = 6; k < kWidth / 2 - 6; ++k) {
                off += f->data[1][row * f->linesize[1] + 2 * k + 1] - delivered(32.75 + 4 * k);
                ++samples;
            }
        }
        EXPECT_NEAR(off / samples, 0.0, 0.5);
        EXPECT_NEAR(meanLuma(*f, 0, 0, kWidth, kHeight), squeezed ? 16 + 128.0 * 219 / 255 : 128, 0.5);
    }
}

}  // namespace

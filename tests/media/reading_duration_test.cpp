// The asset's length and its tracks' ranges against what the data holds: headers that
// claim far more give way to the data, and what the data legitimately holds stays.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "media/ffmpeg/probe/asset.h"
#include "media/ffmpeg/probe/probe.h"
#include "media/ffmpeg/decoding/stream_decoder.h"
#include "reading_fixtures.h"
#include "support/claimed_lengths.h"
#include "support/packet_times.h"

namespace {

using namespace reading_test;
using media::MediaType;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path rewritten(const fs::path& honest, const std::string& name, void (*rewrite)(std::string&)) {
    std::string bytes = readAll(honest);
    rewrite(bytes);
    const fs::path file = scratchDir() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

// Every picture one stream's reading gives: how many, the latest stamp, and what ended
// the reading.
struct PicturesRead {
    int count = 0;
    std::int64_t latest = AV_NOPTS_VALUE;
    int end = 0;
};

PicturesRead readPictures(media::ff::StreamDecoder& decoder) {
    PicturesRead read;
    media::ff::FramePtr frame = media::ff::makeFrame();
    while ((read.end = decoder.receive(frame.get())) == 0) {
        ++read.count;
        read.latest = std::max(read.latest, frame->best_effort_timestamp);
        av_frame_unref(frame.get());
    }
    return read;
}

const std::string kClip = "-f lavfi -i testsrc2=s=160x120:r=30:d=1 -f lavfi -i sine=f=440:r=48000:d=1 ";
const std::string kCodecs = "-c:v libx264 -preset ultrafast -c:a aac";

TEST(ReadingDuration, HeadersClaimingMoreGiveWayToTheData) {
    struct Case {
        const char* name;
        std::string args;
        void (*rewrite)(std::string&);
    };
    const Case cases[] = {
        {"fragmented.mp4", kClip + kCodecs + " -movflags frag_keyframe+empty_moov+default_base_moof",
         [](std::string& b) {
             testing_support::addMehd(b, 4'700'000'000'000'000ull);
             testing_support::setMp4Duration(b, "mdhd", 0xffffffffu);
         }},
        {"movie-header.mp4", kClip + kCodecs, [](std::string& b) { testing_support::setMp4Duration(b, "mvhd", 0xffffffffu); }},
        {"segment.mkv", kClip + kCodecs, [](std::string& b) { testing_support::setMatroskaDuration(b, 1e11); }},
        {"frames.avi", kClip + "-c:v mpeg4 -c:a libmp3lame",
         [](std::string& b) { testing_support::setAviFrameCounts(b, 100'000'000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path honest = fixture(std::string("honest-") + c.name, c.args);
        const fs::path file = rewritten(honest, c.name, c.rewrite);
        ASSERT_GT(std::stod(probe(file, "-show_entries format=duration -of csv=p=0")), 1000.0);
        const double real = std::stod(probe(honest, "-show_entries format=duration -of csv=p=0"));

        auto asset = openAsset(file);
        const auto duration = asset->loadDuration();
        ASSERT_TRUE(duration.ok());
        EXPECT_NEAR(duration.value().seconds(), real, 1.0 / 30);
        for (MediaType type : {MediaType::Video, MediaType::Audio}) {
            const auto found = tracks(asset, type);
            ASSERT_EQ(found.size(), 1u);
            const auto range = found[0]->loadTimeRange();
            ASSERT_TRUE(range.ok());
            EXPECT_NEAR(range.value().start.seconds() + range.value().duration.seconds(), real, 1.0 / 30);
        }
        // The video's rate is its bytes over its real length, whoever works it out.
        const auto video = tracks(asset, MediaType::Video);
        double bytes = 0;
        std::istringstream sizes(probe(honest, "-select_streams v:0 -show_entries packet=size -of csv=p=0"));
        for (std::string line; std::getline(sizes, line);) bytes += line.empty() ? 0 : std::stod(line);
        const auto rate = video[0]->loadEstimatedDataRate();
        ASSERT_TRUE(rate.ok());
        EXPECT_NEAR(rate.value(), bytes * 8 / real, bytes * 8 / real * 0.1);
    }
}

// One still picture under an hour of sound: the sound's data reaches as far as the
// picture claims to last, so both keep the hour.
TEST(ReadingDuration, StillPictureUnderAnHourOfSound) {
    const fs::path file = fixture("still-hour.mov",
                                  "-f lavfi -i color=red:s=64x48:r=1/3600:d=3600 -f lavfi -i anullsrc=r=8000:cl=mono "
                                  "-t 3600 -c:v libx264 -preset ultrafast -c:a pcm_u8");
    ASSERT_EQ(probe(file, "-select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0"), "1");
    auto asset = openAsset(file);
    EXPECT_NEAR(asset->loadDuration().value().seconds(), 3600.0, 0.1);
    for (MediaType type : {MediaType::Video, MediaType::Audio}) {
        const auto found = tracks(asset, type);
        ASSERT_EQ(found.size(), 1u);
        const auto range = found[0]->loadTimeRange().value();
        EXPECT_NEAR(range.start.seconds(), 0.0, 0.01);
        EXPECT_NEAR(range.duration.seconds(), 3600.0, 0.1);
    }
}

// Times are checked where frames leave the decoder, not only where packets leave the
// demuxer: a frame stamped a second or more past the asset's end is dropped, whatever
// its packet said. Here the asset is told it ends at 0.5 s of a 2 s clip.
TEST(ReadingDuration, DecodedFramesPastTheEndAreDropped) {
    const fs::path file = fixture("two-seconds.mp4", "-f lavfi -i testsrc2=s=64x48:r=30:d=2 -c:v libx264 -preset ultrafast");
    auto probed = media::ff::probeSource(file, false);
    ASSERT_TRUE(probed.ok());
    const media::ff::SourceInfo& whole = *probed.value();
    ASSERT_EQ(whole.streams.size(), 1u);
    const media::ff::StreamInfo& video = whole.streams[0];

    media::ff::SourceInfo cut;
    cut.path = whole.path;
    cut.format = whole.format;
    cut.origin = whole.origin;
    cut.durationUs = AV_TIME_BASE / 2;
    media::ff::StreamInfo stream;
    stream.index = video.index;
    stream.type = video.type;
    stream.timeBase = video.timeBase;
    stream.startTime = video.startTime;
    stream.parameters.reset(avcodec_parameters_alloc());
    ASSERT_GE(avcodec_parameters_copy(stream.parameters.get(), video.parameters.get()), 0);

    for (const media::ff::SourceInfo* source : {&whole, static_cast<const media::ff::SourceInfo*>(&cut)}) {
        auto decoder = media::ff::StreamDecoder::open(*source, stream, nullptr, false);
        ASSERT_TRUE(decoder.ok());
        const auto [count, latest, ret] = readPictures(*decoder.value());
        EXPECT_EQ(ret, AVERROR_EOF);
        const double end = static_cast<double>(source->durationUs) / AV_TIME_BASE;
        // Every picture of the clip up to a second past the end.
        EXPECT_EQ(count, std::min(60, static_cast<int>(std::ceil((end + 1) * 30))));
        EXPECT_LT(static_cast<double>(latest) * av_q2d(stream.timeBase), end + 1);
    }
}

// One picture far (over 10 s) from both its neighbours is damage: the measure leaves it
// out of the length and the reading takes it for a picture that follows the one before
// it, never for one that far away. Both keep packets in line by one rule, so the length
// measured is the length read: every picture is read and none lies past the length. In
// a transport stream the clock's mending brings the packet back first; packets with no
// time after it (a transport stream need carry one only every 0.7 s) change nothing.
// Damage in the middle of the data that the demuxer reports and reads past is passed
// over by both alike; a sample whose size is damage ends the packets for both.
TEST(ReadingDuration, TheMeasureAndTheReadingAgreeWhereTheDataIsDamaged) {
    using testing_support::tsPesStarts;
    const std::string pictures = "-f lavfi -i testsrc2=s=160x120:r=30:d=1 ";
    // The PES headers of the pictures' stream, the first stream of the file.
    const auto tsPictures = [](const std::string& b) {
        std::vector<std::size_t> found;
        const auto starts = tsPesStarts(b);
        for (const auto& start : starts) {
            if (start.pid == starts.front().pid) found.push_back(start.header);
        }
        return found;
    };
    const auto tsAhead = [&](std::string& b, int untimedAfter) {
        const auto pes = tsPictures(b);
        testing_support::tsShiftPes(b, pes[pes.size() / 2], 3000 * 90000);
        for (int k = 1; k <= untimedAfter; ++k) testing_support::tsUntimePes(b, pes[pes.size() / 2 + k]);
    };
    const auto mkvBlock = [](std::string& b, std::int16_t ticks) {
        const auto blocks = testing_support::matroskaBlockTimes(b);
        testing_support::setMatroskaBlockTime(b, blocks[blocks.size() / 2], ticks);
    };
    struct Case {
        const char* name;
        std::string args;
        std::function<void(std::string&)> damage;
        int lost = 0;  // pictures past where the damage ends the packets
    };
    const Case cases[] = {
        {"ahead.ts", kClip + kCodecs + " -bf 0", [&](std::string& b) { tsAhead(b, 0); }},
        {"ahead-untimed.ts", kClip + kCodecs + " -bf 0", [&](std::string& b) { tsAhead(b, 1); }},
        {"ahead-3-untimed.ts", kClip + kCodecs + " -bf 0", [&](std::string& b) { tsAhead(b, 3); }},
        // 200 kB without a sync byte in the middle: the demuxer reports damage once it has
        // looked 64 kB for one, then finds the packets after it.
        {"garbage.ts", kClip + kCodecs + " -bf 0",
         [](std::string& b) { b.insert(b.size() / 188 / 2 * 188, std::string(200000, '\0')); }},
        // A fragment listing six samples more than it has entries for: the first of them
        // claims more bytes than any file holds, and the packets end there.
        {"fragment-lists-more.mp4",
         kClip + kCodecs + " -bf 0 -g 10 -movflags frag_keyframe+empty_moov+default_base_moof",
         [](std::string& b) { testing_support::addFragmentSamples(b, 1, 6); }, 10},
        {"ahead.mkv", pictures + "-c:v libx264 -preset ultrafast -bf 0", [&](std::string& b) { mkvBlock(b, 32767); }},
        {"behind.mkv", pictures + "-c:v libx264 -preset ultrafast -bf 0", [&](std::string& b) { mkvBlock(b, -32768); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path honest = fixture(std::string("in-line-") + c.name, c.args);
        const double real = std::stod(probe(honest, "-show_entries format=duration -of csv=p=0"));
        const int count = std::stoi(
            probe(honest, "-select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0"));
        std::string bytes = readAll(honest);
        c.damage(bytes);
        const fs::path file = scratchDir() / c.name;
        std::ofstream(file, std::ios::binary) << bytes;

        auto probed = media::ff::probeSource(file, false);
        ASSERT_TRUE(probed.ok());
        const media::ff::SourceInfo& source = *probed.value();
        const double measured = static_cast<double>(source.durationUs) / AV_TIME_BASE;
        EXPECT_NEAR(measured, real - c.lost / 30.0, 1.0 / 30);

        const auto stream = std::find_if(source.streams.begin(), source.streams.end(),
                                         [](const auto& s) { return s.type == AVMEDIA_TYPE_VIDEO; });
        ASSERT_NE(stream, source.streams.end());
        auto decoder = media::ff::StreamDecoder::open(source, *stream, nullptr, false);
        ASSERT_TRUE(decoder.ok());
        const auto [read, latest, ret] = readPictures(*decoder.value());
        EXPECT_EQ(ret, AVERROR_EOF) << "the reading ends as the measure does, not with an error";
        EXPECT_EQ(read, count - c.lost);
        const double origin = static_cast<double>(source.origin) / AV_TIME_BASE;
        EXPECT_NEAR(static_cast<double>(latest) * av_q2d(stream->timeBase) + 1.0 / 30 - origin, measured, 1.0 / 30);
    }
}

}  // namespace

// Loads of the FFmpeg asset on clips made by the ffmpeg tool, judged by ffprobe.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/frame.h>
}

#include <sstream>

#include "media/ffmpeg/probe/asset.h"
#include "media/ffmpeg/probe/track_values.h"
#include "reading_fixtures.h"
#include "support/marker_box.h"
#include "support/track_matrix.h"

namespace {

using namespace reading_test;
using media::AffineTransform;
using media::MediaType;

const std::string kClip = kContainerClip;

// Asks ffprobe for the size of every packet in one stream, one number a line, and adds them up:
// packets of 1000 and 2000 bytes give 3000. The sum is bytes, not bits.
double sumOfPacketBytes(const fs::path& file, const char* stream) {
    std::istringstream sizes(probe(file, std::string("-select_streams ") + stream +
                                             " -show_entries packet=size -of csv=p=0"));
    double total = 0;
    for (std::string line; std::getline(sizes, line);) {
        // Only lines that start with a digit are added. This skips the blank last line and any
        // line that is not a number, which std::stod would throw on.
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) total += std::stod(line);
    }
    return total;
}

// Each container holds the same clip: 2 s of 160 x 120 pictures at 30 frames a second, and one
// mono sound track. Every load is checked in every container, so a load that works in only one
// container fails here.
TEST(ReadingAsset, AnswersEveryLoadInEachContainer) {
    for (const Container& c : kContainers) {
        SCOPED_TRACE(c.file);
        const fs::path file = containerClip(c);
        auto asset = openAsset(file);

        auto duration = asset->loadDuration();
        ASSERT_TRUE(duration.ok());
        // 0.06 s is a little under two frames at 30 frames a second (2/30 is about 0.067 s).
        EXPECT_NEAR(duration.value().seconds(), 2.0, 0.06);

        const auto video = tracks(asset, MediaType::Video);
        const auto audio = tracks(asset, MediaType::Audio);
        ASSERT_EQ(video.size(), 1u);
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(video[0]->mediaType(), MediaType::Video);
        EXPECT_EQ(audio[0]->mediaType(), MediaType::Audio);

        EXPECT_EQ(video[0]->loadNaturalSize().value(), (media::Size{160, 120}));
        EXPECT_EQ(video[0]->loadPreferredTransform().value(), AffineTransform::identity());
        EXPECT_EQ(video[0]->loadNominalFrameRate().value(), 30.0f);

        const auto range = audio[0]->loadTimeRange();
        ASSERT_TRUE(range.ok());
        EXPECT_TRUE(range.value().isValid());
        EXPECT_NEAR(range.value().start.seconds(), 0.0, 0.05);
        EXPECT_NEAR(range.value().duration.seconds(), 2.0, 0.1);

        const auto descriptions = audio[0]->loadFormatDescriptions();
        ASSERT_TRUE(descriptions.ok());
        ASSERT_FALSE(descriptions.value().empty());
        const auto asbd = media::getStreamBasicDescription(descriptions.value()[0]);
        ASSERT_TRUE(asbd.has_value());
        EXPECT_EQ(asbd->channelsPerFrame, 1u);

        // Whether from the container or from the packets, the rate is what the packets weigh.
        const double judged = sumOfPacketBytes(file, "v:0") * 8 / 2.0;
        // The judged rate is bits over the clip's 2 s. For example, 50,000 bytes of packets gives
        // 50,000 × 8 / 2 = 200,000 bits a second, and the load must be within a tenth of that.
        const auto rate = video[0]->loadEstimatedDataRate();
        ASSERT_TRUE(rate.ok());
        EXPECT_NEAR(rate.value(), judged, judged * 0.1);
        // The sound's rate is not weighed against its packets; it must only be more than zero.
        EXPECT_GT(audio[0]->loadEstimatedDataRate().value(), 0.0f);
    }
}

// The container's clock starts late, but the asset must still measure a 2 s length from zero. It
// must not count the late start as part of the length.
TEST(ReadingAsset, DurationStartsAtZeroWhenTheContainerClockDoesNot) {
    // A transport stream's clock starts at 1.4 s; the asset's timeline still starts at 0.
    const fs::path file = fixture("late.ts", kClip + "-c:v libx264 -preset ultrafast -c:a aac -shortest");
    // The probe first makes sure the fixture really starts past 1 s, so the test checks the case
    // it means to.
    ASSERT_GT(std::stod(probe(file, "-show_entries format=start_time -of csv=p=0")), 1.0);
    auto asset = openAsset(file);
    EXPECT_NEAR(asset->loadDuration().value().seconds(), 2.0, 0.06);
    const auto video = tracks(asset, MediaType::Video);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_NEAR(video[0]->loadTimeRange().value().start.seconds(), 0.0, 0.05);
}

// -itsoffset 1 moves the 2 s tone one second later, beside 3 s of pictures. The asset is then 3 s
// long, and its sound track must run from 1 s to 3 s rather than be pulled back to zero.
TEST(ReadingAsset, SoundTrackThatStartsLateKeepsItsStart) {
    const fs::path file = fixture("late-sound.mp4",
                                  "-f lavfi -i testsrc2=s=160x120:r=30:d=3 -itsoffset 1 -f lavfi -i "
                                  "sine=f=440:r=48000:d=2 -c:v libx264 -preset ultrafast -c:a aac");
    auto asset = openAsset(file);
    EXPECT_NEAR(asset->loadDuration().value().seconds(), 3.0, 0.06);
    const auto audio = tracks(asset, MediaType::Audio);
    ASSERT_EQ(audio.size(), 1u);
    const auto range = audio[0]->loadTimeRange().value();
    EXPECT_NEAR(range.start.seconds(), 1.0, 0.03);
    EXPECT_NEAR(range.duration.seconds(), 2.0, 0.05);
}

// A picture marked attached_pic is cover art. It is left out of the video tracks both beside a
// real picture track and in a file whose only video stream is the cover.
TEST(ReadingAsset, CoverArtIsNotAVideoTrack) {
    const fs::path clip = fixture("plain.mp4", kClip + "-c:v libx264 -preset ultrafast -c:a aac -shortest");
    const fs::path cover = fixture("cover.png", "-f lavfi -i color=red:s=32x32 -frames:v 1");
    const fs::path withCover = fixture("with-cover.mp4", "-i '" + clip.string() + "' -i '" + cover.string() +
                                                             "' -map 0 -map 1 -c copy -c:v:1 png "
                                                             "-disposition:v:1 attached_pic");
    // ffprobe lists the cover as a second video stream, so leaving it out is up to the asset, not
    // the file.
    ASSERT_EQ(probe(withCover, "-show_entries stream=codec_type -of csv=p=0"), "video\naudio\nvideo");
    const fs::path song = fixture("song.mp3", "-f lavfi -i sine=d=1 -i '" + cover.string() +
                                                  "' -map 0 -map 1 -c:a libmp3lame -c:v png "
                                                  "-disposition:v:0 attached_pic");
    struct Case {
        fs::path file;
        std::size_t videoTracks;
        std::size_t audioTracks;
    };
    // The MP4 keeps its one real picture track. The MP3's only video stream is its cover, so it
    // has no video track.
    for (const Case& c : {Case{withCover, 1, 1}, Case{song, 0, 1}}) {
        SCOPED_TRACE(c.file.filename().string());
        auto asset = openAsset(c.file);
        const auto video = tracks(asset, MediaType::Video);
        EXPECT_EQ(video.size(), c.videoTracks);
        EXPECT_EQ(tracks(asset, MediaType::Audio).size(), c.audioTracks);
        if (!video.empty()) {
            // The one track left must be the clip's 160 x 120 picture, not the 32 x 32 cover.
            EXPECT_EQ(video[0]->loadNaturalSize().value(), (media::Size{160, 120}));
        }
    }
}

// A finished output is checked by counting its tracks, which reads less than the
// asset's loads: the count must be what the asset lists, in every container (a
// program stream lists its tracks only in its packets), beside a cover picture,
// without sound or without pictures, and a file that is not media must fail it.
TEST(ReadingAsset, TrackCountsAreWhatTheAssetLists) {
    // The first container's clip is the source of the cover, silent and sound-only files.
    const fs::path clip = containerClip(kContainers[0]);
    const fs::path cover = fixture("cover.png", "-f lavfi -i color=red:s=32x32 -frames:v 1");
    const fs::path withCover = fixture("with-cover.mp4", "-i '" + clip.string() + "' -i '" + cover.string() +
                                                             "' -map 0 -map 1 -c copy -c:v:1 png "
                                                             "-disposition:v:1 attached_pic");
    const fs::path silent = fixture("silent.mp4", "-i '" + clip.string() + "' -map 0:v -c copy");
    const fs::path sound = fixture("sound.m4a", "-i '" + clip.string() + "' -map 0:a -c copy");
    const fs::path programStream = fixture("clip.mpg", kClip + "-c:v mpeg2video -c:a mp2 -shortest");
    // The cut is a copy cut to half its size. Its index was at the end, so the copy has none, and
    // both ways of counting must fail on it.
    const fs::path cut = scratchDir() / "cut.mp4";
    fs::copy_file(fixture("moov-last.mp4", kClip + "-c:v libx264 -preset ultrafast -c:a aac -shortest"), cut,
                  fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    struct Case {
        fs::path file;
        int video;  // -1: no count, the file is not media
        int audio;
    };
    // missing.mp4 is never made, so it stands for a path with no file at all.
    std::vector<Case> cases = {{withCover, 1, 1}, {silent, 1, 0},     {sound, 0, 1},
                               {cut, -1, -1},     {programStream, 1, 1}, {scratchDir() / "missing.mp4", -1, -1}};
    // Every container clip is also expected to give one video and one sound track.
    for (const Container& c : kContainers) cases.push_back({containerClip(c), 1, 1});
    for (const Case& c : cases) {
        const auto asset = openAsset(c.file);
        for (const auto& [type, expected] : {std::pair{MediaType::Video, c.video}, {MediaType::Audio, c.audio}}) {
            SCOPED_TRACE(c.file.filename().string() + (type == MediaType::Video ? " video" : " audio"));
            // countTracks reads the file itself, and loadTracks goes through the asset. The two
            // must agree on both success and count.
            const auto count = framework().countTracks(c.file, type);
            const auto listed = asset->loadTracks(type);
            // A negative expected count means both must fail; any other count means both must
            // succeed.
            ASSERT_EQ(count.ok(), expected >= 0);
            ASSERT_EQ(listed.ok(), expected >= 0);
            if (expected < 0) continue;
            EXPECT_EQ(count.value(), static_cast<std::size_t>(expected));
            EXPECT_EQ(listed.value().size(), static_cast<std::size_t>(expected));
        }
    }
}

// Stored pixels that are not square are stretched to the size shown. For example, 120 x 120 at 4/3
// gives 120 × 4/3 = 160 wide, and 180 x 120 at 8/9 gives 180 × 8/9 = 160 wide. Both come out as
// 160 x 120.
TEST(ReadingAsset, NaturalSizeAppliesThePixelAspectRatio) {
    struct Case {
        const char* file;
        const char* filter;
        media::Size natural;
    };
    const Case cases[] = {
        {"square.mp4", "setsar=1", {160, 120}},
        {"anamorphic-4-3.mp4", "scale=120:120,setsar=4/3", {160, 120}},
        {"anamorphic-8-9.mkv", "scale=180:120,setsar=8/9", {160, 120}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = fixture(c.file, "-f lavfi -i testsrc2=s=160x120:r=30:d=0.2 -vf " +
                                                  std::string(c.filter) + " -c:v libx264 -preset ultrafast");
        auto video = tracks(openAsset(file), MediaType::Video);
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(video[0]->loadNaturalSize().value(), c.natural);
    }
}

// The rates are compared with EXPECT_EQ on floats. The load must give that very float for each
// rate, not just one near it.
TEST(ReadingAsset, NominalFrameRateIsTheSinglePrecisionRate) {
    struct Case {
        const char* file;
        const char* rate;
        float expected;
    };
    const Case cases[] = {
        {"rate-30.mp4", "30", 30.0f},
        {"rate-ntsc.mp4", "30000/1001", 29.97f},
        {"rate-ntsc-film.mp4", "24000/1001", 23.976f},
        {"rate-24.mkv", "24", 24.0f},
        {"rate-25.ts", "25", 25.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = fixture(c.file, std::string("-f lavfi -i testsrc2=s=64x48:d=0.5:r=") + c.rate +
                                                  " -c:v libx264 -preset ultrafast");
        auto video = tracks(openAsset(file), MediaType::Video);
        ASSERT_EQ(video.size(), 1u);
        // Exact float equality, as the test name demands.
        EXPECT_EQ(video[0]->loadNominalFrameRate().value(), c.expected);
    }
}

// When the container states a bit rate, the load gives exactly that figure as a float. It does not
// estimate the rate from the packets.
TEST(ReadingAsset, DataRateIsTheContainersFigureWhenItHasOne) {
    const fs::path file = fixture("plain.mp4", kClip + "-c:v libx264 -preset ultrafast -c:a aac -shortest");
    auto asset = openAsset(file);
    const auto video = tracks(asset, MediaType::Video);
    const auto audio = tracks(asset, MediaType::Audio);
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0]->loadEstimatedDataRate().value(),
              static_cast<float>(std::stod(probe(file, "-select_streams v:0 -show_entries stream=bit_rate -of csv=p=0"))));
    EXPECT_EQ(audio[0]->loadEstimatedDataRate().value(),
              static_cast<float>(std::stod(probe(file, "-select_streams a:0 -show_entries stream=bit_rate -of csv=p=0"))));
}

// ---- Sound tracks without samples --------------------------------------------------

// A sound track the container lists but no packet carries: the library still gives it
// the file's length.
const std::string kNoSound = "-f lavfi -i anullsrc=r=48000:cl=stereo,atrim=end_sample=0 ";
// A 2 s tone, as long as the picture below.
const std::string kTone = "-f lavfi -i sine=f=440:r=48000:d=2 ";
// 2 s of 160 x 120 pictures at 30 frames a second. Every sound case has this as its first input.
const std::string kPicture = "-f lavfi -i testsrc2=s=160x120:r=30:d=2 ";
const std::string kCodecs = " -c:v libx264 -preset ultrafast -c:a aac";
// frag_keyframe+empty_moov writes an MP4 whose header holds an empty index, with the samples in
// fragments after it.
const std::string kFragmented = " -movflags frag_keyframe+empty_moov";

// A track the container lists but no packet carries must report a range of zero length. Tracks
// that do carry sound keep the range their stream gives, in both MP4 and Matroska and in either
// order.
TEST(ReadingAsset, SoundTrackWithoutSamplesHasAnEmptyRange) {
    struct Case {
        const char* file;
        std::string args;
        std::vector<bool> empty;  // per sound track, in order
    };
    const Case cases[] = {
        {"no-sound.mp4", kPicture + kNoSound + "-map 0 -map 1" + kCodecs + kFragmented, {true}},
        {"no-sound.mkv", kPicture + kNoSound + "-map 0 -map 1" + kCodecs, {true}},
        {"no-sound-then-tone.mp4", kPicture + kNoSound + kTone + "-map 0 -map 1 -map 2" + kCodecs + kFragmented,
         {true, false}},
        {"tone-then-no-sound.mkv", kPicture + kTone + kNoSound + "-map 0 -map 1 -map 2" + kCodecs, {false, true}},
        // The index in a fragmented MP4's header lists no sample of any track: the
        // fragments carry them all.
        {"fragmented-tone.mp4", kPicture + kTone + "-map 0 -map 1" + kCodecs + kFragmented, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = fixture(c.file, c.args);
        const auto audio = tracks(openAsset(file), MediaType::Audio);
        // The count and order of sound tracks must match the fixture's -map order.
        ASSERT_EQ(audio.size(), c.empty.size());
        for (std::size_t i = 0; i < audio.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string packets =
                probe(file, "-select_streams a:" + std::to_string(i) + " -show_entries packet=pts -of csv=p=0");
            // No packet times for a track means the fixture made the empty track meant, and the
            // other way round.
            ASSERT_EQ(packets.empty(), c.empty[i]) << "the fixture is not the case meant";
            // What the stream's own times give: the file's length even for an empty track.
            const auto& track = dynamic_cast<const media::ff::FileTrack&>(*audio[i]);
            const media::TimeRange given = media::ff::streamTimeRange(*track.source(), track.stream());
            // Just under the 2 s the file runs, so the stream's own figure is the whole file even
            // for an empty track.
            EXPECT_GT(given.duration.seconds(), 1.9);

            const auto range = audio[i]->loadTimeRange();
            ASSERT_TRUE(range.ok()) << range.error().localizedDescription;
            ASSERT_TRUE(range.value().isValid());
            // So an empty track's load must not take the stream's figure, but report zero length.
            if (c.empty[i]) {
                EXPECT_EQ(range.value().duration.seconds(), 0.0);
                continue;
            }
            // A track with samples gives the stream's own start and length exactly.
            EXPECT_EQ(range.value().start, given.start);
            EXPECT_EQ(range.value().duration, given.duration);
            EXPECT_NEAR(range.value().duration.seconds(), 2.0, 0.1);
        }
    }
}

// Two assets are opened on one copy. Only the first has a sound track's range asked for.
TEST(ReadingAsset, WhetherSoundHasSamplesIsAskedOfTheFileOnce) {
    const fs::path made = fixture("no-sound-then-tone.mp4",
                                  kPicture + kNoSound + kTone + "-map 0 -map 1 -map 2" + kCodecs + kFragmented);
    const fs::path copy = scratchDir() / "asked-once.mp4";
    fs::copy_file(made, copy, fs::copy_options::overwrite_existing);

    // A fragmented file's index does not list every sample, so the probe reads its
    // packets once to measure its length; that pass answers every sound track too, and
    // the file is not needed again, asked or not.
    auto answered = openAsset(copy);
    const auto audio = tracks(answered, MediaType::Audio);
    ASSERT_EQ(audio.size(), 2u);
    ASSERT_TRUE(audio[0]->loadTimeRange().ok());
    auto unanswered = openAsset(copy);
    const auto unasked = tracks(unanswered, MediaType::Audio);
    ASSERT_EQ(unasked.size(), 2u);
    // With the copy gone, any later read of the file would fail, so the loads below can only use
    // what was read before.
    fs::remove(copy);

    for (const auto& sound : {audio, unasked}) {
        // The first sound track is the empty one, and the second is the 2 s tone.
        EXPECT_EQ(sound[0]->loadTimeRange().value().duration.seconds(), 0.0);
        EXPECT_NEAR(sound[1]->loadTimeRange().value().duration.seconds(), 2.0, 0.1);
    }
}

// ---- Orientation ------------------------------------------------------------------

std::array<std::int32_t, 9> displayMatrix(int a, int b, int c, int d) {
    // The libavutil display matrix layout: the linear part in 16.16 fixed point (1 is 65536), no
    // translation, and the last entry 1 in 2.30 fixed point. The entries run a, b, 0, c, d, 0, 0,
    // 0, w.
    return {a * 65536, b * 65536, 0, c * 65536, d * 65536, 0, 0, 0, 1 << 30};
}

// With x' = a·x + c·y + tx and y' = b·x + d·y + ty, each expected transform moves the turned
// picture back to the origin. For the portrait case, (0, 0) goes to (1080, 0) and (1920, 1080)
// goes to (0, 1920), so the picture fills 1080 x 1920.
TEST(ReadingAsset, DisplayMatrixBecomesTheUprightTransform) {
    // A 1920 x 1080 picture. The phone's portrait clip reports -90 (libavutil's angle runs
    // counter-clockwise) and must come out as the quarter turn (0, 1, -1, 0, h, 0).
    struct Case {
        const char* name;
        std::array<int, 4> abcd;  // the matrix's linear part
        double reportedAngle;     // NAN for mirrorings
        AffineTransform expected;
    };
    const Case cases[] = {
        {"upright", {1, 0, 0, 1}, 0, {1, 0, 0, 1, 0, 0}},
        {"portrait phone", {0, 1, -1, 0}, -90, {0, 1, -1, 0, 1080, 0}},
        {"upside down", {-1, 0, 0, -1}, 180, {-1, 0, 0, -1, 1920, 1080}},
        {"turned the other way", {0, -1, 1, 0}, 90, {0, -1, 1, 0, 0, 1920}},
        {"mirrored", {-1, 0, 0, 1}, NAN, {-1, 0, 0, 1, 1920, 0}},
        {"flipped", {1, 0, 0, -1}, NAN, {1, 0, 0, -1, 0, 1080}},
        {"transposed", {0, 1, 1, 0}, NAN, {0, 1, 1, 0, 0, 0}},
        {"transposed the other way", {0, -1, -1, 0}, NAN, {0, -1, -1, 0, 1080, 1920}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = displayMatrix(c.abcd[0], c.abcd[1], c.abcd[2], c.abcd[3]);
        if (!std::isnan(c.reportedAngle)) {
            // std::remainder by 360 compares angles a whole turn apart as equal, so 180 and -180
            // agree.
            EXPECT_NEAR(std::remainder(av_display_rotation_get(m.data()) - c.reportedAngle, 360.0), 0.0, 1e-9);
        }
        // Mirrorings have no single angle, so only the transform is checked for them.
        EXPECT_EQ(media::ff::transformFromDisplayMatrix(m, {1920, 1080}), c.expected);
    }
    // A matrix that collapses the picture is damage: the picture stays as stored.
    EXPECT_EQ(media::ff::transformFromDisplayMatrix({}, {1920, 1080}), AffineTransform::identity());
}

// Files tagged with a rotation must give a transform of exact whole numbers, with no rounding left
// from an angle.
TEST(ReadingAsset, RotationTagsOfRealFilesGiveExactQuarterTurns) {
    const fs::path plain =
        fixture("orient.mp4", "-f lavfi -i testsrc2=s=160x120:r=30:d=0.2 -c:v libx264 -preset ultrafast");
    // This ffmpeg writes rotate=N as a counter-clockwise turn by N degrees.
    struct Case {
        int degrees;
        const char* probed;
        AffineTransform expected;
    };
    // For a 160 x 120 picture, the 90 case maps (x, y) to (y, 160 − x). That fills 120 x 160 from
    // the origin. ffprobe reports the tags of 180 and 270 as -180 and -90.
    const Case cases[] = {
        {90, "90", {0, -1, 1, 0, 0, 160}},
        {180, "-180", {-1, 0, 0, -1, 160, 120}},
        {270, "-90", {0, 1, -1, 0, 120, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        const fs::path file = rotated(plain, c.degrees, "orient-" + std::to_string(c.degrees) + ".mp4");
        // Makes sure the fixture carries the tag as ffprobe reports it, before the asset is
        // judged.
        ASSERT_EQ(probe(file, "-select_streams v:0 -show_entries stream_side_data=rotation -of csv=p=0"), c.probed);
        auto video = tracks(openAsset(file), MediaType::Video);
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(video[0]->loadPreferredTransform().value(), c.expected);
        // The natural size stays the stored one; the turn lives only in the transform.
        EXPECT_EQ(video[0]->loadNaturalSize().value(), (media::Size{160, 120}));
    }
}

// The eight ways a picture can be turned or mirrored, as matrices (a, b, c, d).
struct Orientation {
    const char* name;
    std::array<int, 4> abcd;
    bool turned;  // width and height change places
};
// Exactly the four whose a and d are zero swap width and height.
const Orientation kOrientations[] = {
    {"upright", {1, 0, 0, 1}, false},          {"quarter turn", {0, 1, -1, 0}, true},
    {"upside down", {-1, 0, 0, -1}, false},    {"quarter turn back", {0, -1, 1, 0}, true},
    {"mirrored", {-1, 0, 0, 1}, false},        {"flipped", {1, 0, 0, -1}, false},
    {"transposed", {0, 1, 1, 0}, true},        {"transposed the other way", {0, -1, -1, 0}, true},
};

// A track matrix that stretches the stored picture by (sx, sy), given in 1/65536, and
// then turns or mirrors it.
testing_support::TrackMatrix stretchedMatrix(const Orientation& o, std::int32_t sx, std::int32_t sy) {
    const auto& m = o.abcd;
    // The first column (a, b) is scaled by sx and the second (c, d) by sy. For example, "quarter
    // turn" with sx = 2 × 65536 gives (0, 131072, -65536, 0).
    return testing_support::trackMatrix(m[0] * sx, m[1] * sx, m[2] * sy, m[3] * sy);
}

// What the reader delivers is the picture the matrix means: at the size it gives, a
// bright block in the stored picture's top left corner seen where the matrix shows it
// and as large, with square pixels and no display matrix left to apply a second time.
TEST(ReadingAsset, TrackMatrixThatStretchesGivesTheSizeItMeans) {
    struct Case {
        const char* name;
        int width, height;      // stored
        std::int32_t sx, sy;    // the stretch, 1/65536
        double shownWidth, shownHeight;  // before any turn
        bool keepPixelAspect;   // the file keeps the ffmpeg tool's square pixel aspect box
    };
    // 93208/65536 is about 1.4222, so 540 stored columns are shown as 540 × 1.4222 ≈ 768. That
    // matches the 768 x 576 of a 4:3 PAL picture.
    const Case cases[] = {
        {"anamorphic PAL", 540, 576, 93208, 65536, 768, 576, false},
        {"anamorphic PAL with a pixel aspect box", 540, 576, 93208, 65536, 768, 576, true},
        {"twice as wide", 320, 240, 2 * 65536, 65536, 640, 240, false},
        {"twice as tall", 320, 240, 65536, 2 * 65536, 320, 480, false},
        {"narrow picture made wide", 160, 240, 2 * 65536, 65536, 320, 240, false},
    };
    for (const Case& c : cases) {
        const std::string stem = std::to_string(c.width) + "x" + std::to_string(c.height);
        // The block's corner is (0, 0) and its size is a quarter of the width by half of the
        // height. For 540 x 576 that is 135 x 288.
        const testing_support::Box block{0, 0, c.width / 4.0, c.height / 2.0};
        const fs::path stored =
            fixture("stretch-" + stem + ".mov",
                    "-f lavfi -i color=black:s=" + stem + ":r=10:d=0.2,drawbox=x=0:y=0:w=" +
                        std::to_string(c.width / 4) + ":h=" + std::to_string(c.height / 2) +
                        ":color=white:t=fill -c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv420p");
        for (const Orientation& o : kOrientations) {
            SCOPED_TRACE(std::string(c.name) + ", " + o.name);
            // The same scratch file is rewritten for every orientation.
            const fs::path file = scratchDir() / "stretched.mov";
            const testing_support::TrackMatrix matrix = stretchedMatrix(o, c.sx, c.sy);
            // The last argument is false only for the case whose file keeps the pixel aspect box.
            ASSERT_TRUE(testing_support::withTrackMatrix(stored, file, matrix, !c.keepPixelAspect));
            auto asset = openAsset(file);
            auto video = tracks(asset, MediaType::Video);
            ASSERT_EQ(video.size(), 1u);
            const media::Size natural = video[0]->loadNaturalSize().value();
            const AffineTransform t = video[0]->loadPreferredTransform().value();
            // The natural rectangle taken through the transform must have the stretched size,
            // swapped when turned, and sit at the origin.
            const media::Rect shown = media::applyAffineTransform({0, 0, natural.width, natural.height}, t);
            EXPECT_NEAR(shown.width, o.turned ? c.shownHeight : c.shownWidth, 0.05);
            EXPECT_NEAR(shown.height, o.turned ? c.shownWidth : c.shownHeight, 0.05);
            EXPECT_NEAR(shown.x, 0, 1e-9);
            EXPECT_NEAR(shown.y, 0, 1e-9);

            // The reader's picture at that size, as the job asks for it.
            const int width = static_cast<int>(std::lround(o.turned ? c.shownHeight : c.shownWidth));
            const int height = static_cast<int>(std::lround(o.turned ? c.shownWidth : c.shownHeight));
            VideoRead read = startVideo(asset, width, height, media::Time::make(6000, 60000));
            ASSERT_TRUE(read.output);
            const auto buffer = read.output->copyNextSampleBuffer();
            ASSERT_TRUE(buffer);
            const AVFrame* f = frameOf(buffer);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(f->width, width);
            ASSERT_EQ(f->height, height);
            // A pixel aspect of num == den is square. A num of 0 is FFmpeg's mark for an aspect
            // left unstated.
            EXPECT_TRUE(f->sample_aspect_ratio.num == f->sample_aspect_ratio.den || f->sample_aspect_ratio.num == 0)
                << "pixel aspect " << f->sample_aspect_ratio.num << ":" << f->sample_aspect_ratio.den;
            // A display matrix left on the frame would let a consumer turn the picture a second
            // time.
            EXPECT_EQ(av_frame_get_side_data(f, AV_FRAME_DATA_DISPLAYMATRIX), nullptr) << "a display matrix is left";
            // The block is looked for in the brightness plane only, and must be within 2 pixels of
            // where the matrix shows it.
            const testing_support::Box seen = testing_support::brightBox(f->data[0], f->linesize[0], width, height);
            const testing_support::Box meant = testing_support::shownBox(matrix, c.width, c.height, block);
            EXPECT_TRUE(testing_support::near(seen, meant, 2)) << "block seen at " << seen << ", meant at " << meant;
        }
    }
}

// ---- Files that are not media ------------------------------------------------------

TEST(ReadingAsset, FilesThatAreNotMediaFailTheFirstLoadWithAClearError) {
    const fs::path dir = scratchDir();
    {
        // Plain text that no container reader should take for media.
        std::FILE* f = std::fopen((dir / "notes.txt").c_str(), "w");
        std::fputs("Shopping list\n- milk\n- bread\n", f);
        std::fclose(f);
        f = std::fopen((dir / "empty.mp4").c_str(), "w");
        std::fclose(f);
        f = std::fopen((dir / "garbage.mov").c_str(), "w");
        // A fixed seed and a fixed linear congruential step write the same 64 KiB on every run.
        // The top byte of each state is written.
        unsigned state = 12345;
        for (int i = 0; i < 65536; ++i) {
            state = state * 1103515245u + 12345u;
            std::fputc(static_cast<int>(state >> 24), f);
        }
        std::fclose(f);
    }
    // The index of the file sits at its end, so a cut file has none.
    const fs::path whole = fixture("moov-last.mp4", kClip + "-c:v libx264 -preset ultrafast -c:a aac -shortest");
    fs::copy_file(whole, dir / "cut.mp4", fs::copy_options::overwrite_existing);
    // Half of the whole file's size, so the index at its end is lost.
    fs::resize_file(dir / "cut.mp4", fs::file_size(whole) / 2);

    // A directory given a movie's name.
    fs::create_directories(dir / "folder.mov");
    // What the libraries say of a file, and what is said in their place of what a person
    // may give by mistake: "Invalid data" of an empty file, "Permission denied" of a folder.
    struct Case {
        const char* name;
        const char* domain;
        const char* description;  // null: the libraries' own
    };
    const Case cases[] = {
        {"notes.txt", media::kFFmpegErrorDomain, nullptr},
        {"garbage.mov", media::kFFmpegErrorDomain, nullptr},
        {"cut.mp4", media::kFFmpegErrorDomain, nullptr},
        {"missing.mp4", media::kFFmpegErrorDomain, nullptr},
        {"empty.mp4", media::kMediaErrorDomain, "not a media file but an empty file"},
        {"folder.mov", media::kMediaErrorDomain, "not a media file but a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto asset = openAsset(dir / c.name);
        const auto duration = asset->loadDuration();
        // The first load must fail, and its error must carry a description, the expected domain
        // and a negative code.
        ASSERT_FALSE(duration.ok());
        EXPECT_FALSE(duration.error().localizedDescription.empty());
        if (c.description != nullptr) {
            EXPECT_EQ(duration.error().localizedDescription, c.description);
        }
        EXPECT_EQ(duration.error().domain, c.domain);
        EXPECT_LT(duration.error().code, 0);
        // Once the file has failed, listing tracks and making a reader fail as well.
        EXPECT_FALSE(asset->loadTracks(MediaType::Video).ok());
        EXPECT_FALSE(framework().makeAssetReader(asset).ok());
    }
    // A missing file's error keeps the system's own cause beneath it: ENOENT in the POSIX domain.
    const auto missing = openAsset(dir / "missing.mp4")->loadDuration();
    ASSERT_FALSE(missing.ok());
    ASSERT_NE(missing.error().underlyingError(), nullptr);
    EXPECT_EQ(missing.error().underlyingError()->domain, media::kPOSIXErrorDomain);
    EXPECT_EQ(missing.error().underlyingError()->code, ENOENT);
}

// Names with a colon could be read as a protocol prefix. Opened by relative path, each must still
// be read as the file of that name.
TEST(ReadingAsset, NamesThatLookLikeURLsAreStillFiles) {
    const fs::path clip = containerClip(kContainers[0]);
    const fs::path here = fs::current_path();
    // The names are then relative to the scratch folder. The loop uses EXPECT rather than ASSERT,
    // so the old folder is always put back at the end.
    fs::current_path(scratchDir());
    for (const char* name : {"take:1.mp4", "pipe:0.mp4", "http:clip.mp4"}) {
        SCOPED_TRACE(name);
        fs::copy_file(clip, name, fs::copy_options::overwrite_existing);
        auto asset = openAsset(name);  // relative, as the user typed it
        const auto duration = asset->loadDuration();
        EXPECT_TRUE(duration.ok()) << (duration.ok() ? "" : duration.error().localizedDescription);
        EXPECT_TRUE(framework().makeAssetReader(asset).ok());
    }
    fs::current_path(here);
}

// A single picture is media, but it runs for no time: the load succeeds with zero length rather
// than failing.
TEST(ReadingAsset, StillImageHasNoLength) {
    const fs::path image = fixture("still.jpg", "-f lavfi -i testsrc2=s=64x48 -frames:v 1");
    auto asset = openAsset(image);
    const auto duration = asset->loadDuration();
    ASSERT_TRUE(duration.ok());
    EXPECT_EQ(duration.value().seconds(), 0.0);
}

}  // namespace

// The mixed-sound output on clips made by the ffmpeg tool: levels of the fold-down and
// the mix, and one timeline from 0 to the end of the asset.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "media/ffmpeg/sound/audio_output.h"
#include "reading_fixtures.h"

namespace {

using namespace reading_test;
using media::MediaType;

constexpr float kStereoLevel = 0.70710677f;  // the job's level for a track of several channels

// Turns the window in seconds into sample indices at 48000 per second and clamps its end to the
// buffer, then returns the square root of the mean square; an empty window gives 0. For example,
// 0.25 to 1.75 s covers samples 12000 to 84000, and a sine of amplitude 0.5 gives 0.5/√2 ≈ 0.3536.
double rms(const std::vector<float>& samples, double fromSeconds, double toSeconds) {
    const auto from = static_cast<std::size_t>(fromSeconds * 48000);
    const auto to = std::min(samples.size(), static_cast<std::size_t>(toSeconds * 48000));
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// Uses the same window as rms and keeps the largest absolute sample; an empty window gives 0.
double peak(const std::vector<float>& samples, double fromSeconds, double toSeconds) {
    const auto from = static_cast<std::size_t>(fromSeconds * 48000);
    const auto to = std::min(samples.size(), static_cast<std::size_t>(toSeconds * 48000));
    double top = 0;
    for (std::size_t i = from; i < to; ++i) top = std::max(top, std::fabs(static_cast<double>(samples[i])));
    return top;
}

// 20·log10 of an amplitude ratio, so 0.7071 comes out near −3.01 dB; comparing in dB makes the
// tolerance a ratio and not an absolute difference.
double dB(double level) { return 20 * std::log10(level); }

// Input 0 of every clip is a 2 s black picture at 10 frames per second, so each asset has a video
// track and its sound inputs come after it.
const std::string kPicture = "-f lavfi -i color=black:s=64x48:r=10:d=2 ";

TEST(ReadingSound, LevelsFollowTheVolumesAndTheFoldDown) {
    // Tones of amplitude 0.5 (RMS 0.3536); 16-bit PCM so that only the mix shapes the level.
    struct Case {
        const char* file;
        std::string sound;  // inputs and mapping after the picture
        std::vector<float> volumes;
        double expectedRms;
    };
    // A mono 440 Hz tone of amplitude 0.5 at 48 kHz for 2 s. In the two-tracks case each track at
    // volume 0.5 has amplitude 0.25, and the two pitches add as powers: √(2·0.25²/2) = 0.25.
    const std::string tone440 = "'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=2'";
    const Case cases[] = {
        {"mono.mov", "-f lavfi -i " + tone440, {1.0f}, 0.5 / std::sqrt(2)},
        // Left + right at unit gain, then the track level: the usual -3 dB fold-down.
        {"stereo.mov", "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=2'",
         {kStereoLevel},
         kStereoLevel * 1.0 / std::sqrt(2)},
        {"stereo-left-only.mov", "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0:s=48000:d=2'", {kStereoLevel},
         kStereoLevel * 0.5 / std::sqrt(2)},
        // Resampled from 44.1 kHz without a change of level.
        {"mono-44100.mov", "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=2'", {1.0f}, 0.5 / std::sqrt(2)},
        // Two tracks at half level each; tones of different pitch add as powers.
        {"two-tracks.mov",
         "-f lavfi -i " + tone440 + " -f lavfi -i 'aevalsrc=0.5*sin(2*PI*660*t):s=48000:d=2' -map 0 -map 1 -map 2",
         {0.5f, 0.5f},
         std::sqrt(2 * 0.25 * 0.25 / 2)},
        // 5.1: the centre at unit gain, the loud low-frequency channel left out.
        {"surround.mov",
         "-f lavfi -i 'aevalsrc=0|0|0.5*sin(2*PI*440*t)|0.9*sin(2*PI*50*t)|0|0:s=48000:d=2:c=5.1'",
         {kStereoLevel},
         kStereoLevel * 0.5 / std::sqrt(2)},
        // 5.1: the surrounds at -3 dB.
        {"surround-back.mov", "-f lavfi -i 'aevalsrc=0|0|0|0|0.5*sin(2*PI*440*t)|0:s=48000:d=2:c=5.1'",
         {1.0f},
         0.70710677 * 0.5 / std::sqrt(2)},
    };
    // Each case is encoded with 16-bit PCM sound, mixed at its volumes, and drained. The delivered
    // length must equal the asset's duration at 48 kHz, and the level must match the expected RMS
    // to within 0.5 dB.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = fixture(c.file, kPicture + c.sound + " -c:v libx264 -preset ultrafast -c:a pcm_s16le");
        auto asset = openAsset(file);
        SoundRead read = startSound(asset, c.volumes);
        ASSERT_TRUE(read.output);
        const std::vector<float> samples = drainSound(*read.output);
        EXPECT_EQ(read.reader->status(), media::AssetReaderStatus::Completed);
        // A 2.0 s asset must give exactly 96000 samples.
        EXPECT_EQ(static_cast<double>(samples.size()),
                  std::round(asset->loadDuration().value().seconds() * 48000));
        // The window leaves out the first and last 0.25 s of the clip.
        EXPECT_NEAR(dB(rms(samples, 0.25, 1.75)), dB(c.expectedRms), 0.5);
    }
}

TEST(ReadingSound, SilenceWhereATrackHasNotStartedOrHasEnded) {
    struct Case {
        const char* file;
        std::string args;
        double soundFrom, soundTo;  // seconds of the timeline where the tone plays
        double total;               // seconds of the asset
    };
    // starts-late puts the tone at 1–3 s of a 3 s asset through -itsoffset; ends-early plays a 1 s
    // tone in a 3 s asset.
    const Case cases[] = {
        {"starts-late.mp4",
         "-f lavfi -i color=black:s=64x48:r=10:d=3 -itsoffset 1 -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=2' "
         "-c:v libx264 -preset ultrafast -c:a aac",
         1.0, 3.0, 3.0},
        {"ends-early.mkv",
         "-f lavfi -i color=black:s=64x48:r=10:d=3 -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=1' "
         "-c:v libx264 -preset ultrafast -c:a pcm_s16le",
         0.0, 1.0, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto asset = openAsset(fixture(c.file, c.args));
        EXPECT_NEAR(asset->loadDuration().value().seconds(), c.total, 0.05);
        SoundRead read = startSound(asset, {1.0f});
        ASSERT_TRUE(read.output);
        const std::vector<float> samples = drainSound(*read.output);
        EXPECT_EQ(static_cast<double>(samples.size()), std::round(asset->loadDuration().value().seconds() * 48000));
        // Silence before the tone is checked only when the tone starts after 0. A 0.03 s margin is
        // left at the edge, and the peak must stay under 1e-3, which is −60 dB.
        if (c.soundFrom > 0) {
            EXPECT_LT(peak(samples, 0, c.soundFrom - 0.03), 1e-3);
        }
        // Trimming 0.1 s from each end of the tone leaves a stretch that must have the tone's own
        // RMS, 0.5/√2.
        EXPECT_NEAR(dB(rms(samples, c.soundFrom + 0.1, c.soundTo - 0.1)), dB(0.5 / std::sqrt(2)), 0.5);
        if (c.soundTo < c.total) {
            EXPECT_LT(peak(samples, c.soundTo + 0.03, c.total), 1e-3);
        }
    }
}

// Two tracks of amplitude 0.9 at unit volume would sum to a peak of 1.8. The mix must peak just
// under full scale (above 0.99, at most 1.0), so it is held at the ceiling rather than scaled down
// or left to exceed it.
TEST(ReadingSound, LoudMixIsLimitedToFullScale) {
    const fs::path file = fixture("loud.mov", kPicture + "-f lavfi -i 'aevalsrc=0.9*sin(2*PI*440*t):s=48000:d=2' "
                                                         "-f lavfi -i 'aevalsrc=0.9*sin(2*PI*440*t):s=48000:d=2' "
                                                         "-map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a pcm_s16le");
    SoundRead read = startSound(openAsset(file), {1.0f, 1.0f});
    ASSERT_TRUE(read.output);
    const std::vector<float> samples = drainSound(*read.output);
    EXPECT_LE(peak(samples, 0, 2), 1.0);
    EXPECT_GT(peak(samples, 0, 2), 0.99);
}

// Builds a native-order layout from a channel mask with libavutil.
AVChannelLayout ordered(std::uint64_t mask) {
    AVChannelLayout layout{};
    av_channel_layout_from_mask(&layout, mask);
    return layout;
}

// Gives only a channel count with an unspecified order and no mask, so the fold-down cannot use
// channel positions.
AVChannelLayout unordered(int channels) {
    AVChannelLayout layout{};
    layout.order = AV_CHANNEL_ORDER_UNSPEC;
    layout.nb_channels = channels;
    return layout;
}

TEST(ReadingSound, FoldDownMatrixOfEachLayout) {
    const double s = 0.70710677;
    struct Case {
        const char* name;
        AVChannelLayout layout;
        std::vector<double> gains;
    };
    const Case cases[] = {
        {"mono", ordered(AV_CH_LAYOUT_MONO), {1}},
        {"stereo", ordered(AV_CH_LAYOUT_STEREO), {1, 1}},
        {"5.1 (FL FR FC LFE BL BR)", ordered(AV_CH_LAYOUT_5POINT1_BACK), {1, 1, 1, 0, s, s}},
        {"5.1 (side)", ordered(AV_CH_LAYOUT_5POINT1), {1, 1, 1, 0, s, s}},
        {"7.1", ordered(AV_CH_LAYOUT_7POINT1), {1, 1, 1, 0, s, s, s, s}},
        {"two channels of no stated order", unordered(2), {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One gain per channel in layout order. Front and centre channels take 1, the LFE channel
        // takes 0, and back or side surrounds take 0.7071. Channels of no stated order take 1
        // each. The sizes must match before the gains are compared.
        const std::vector<double> gains = media::ff::monoFoldMatrix(c.layout);
        ASSERT_EQ(gains.size(), c.gains.size());
        for (std::size_t i = 0; i < gains.size(); ++i) EXPECT_NEAR(gains[i], c.gains[i], 1e-7) << i;
    }
}

}  // namespace

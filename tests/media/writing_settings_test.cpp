// What the writer accepts: the key-frame arithmetic, the encoder's params per bit rate,
// the sound settings it can honour, video settings it must refuse rather than
// half-honour, and the three encoder specifications on a machine without video hardware.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "media/ffmpeg/encoding/encoder_settings.h"
#include "media/ffmpeg/libav.h"
#include "media/ffmpeg/writing/writer.h"
#include "writing_support.h"

namespace writing_test {
namespace {

using media::Settings;

struct IntervalCase {
    const char* name;
    double seconds;
    double fps;
    int frames;
};

// Each row checks the largest whole number of frames within the interval. For example, 4 s at 15
// fps gives 60. At the 32-bit NTSC rate, 4 × 29.9699993 = 119.88, which gives 119, not 120. The
// zero and sub-frame intervals still expect 1, so the result never drops below one frame.
TEST(WritingKeyFrameInterval, IsTheLargestWholeNumberOfFramesWithinTheInterval) {
    const IntervalCase cases[] = {
        {"camera profile at 15 fps", 4, 15, 60},
        {"screen profile at 30 fps", 2, 30, 60},
        {"32-bit NTSC rate, 4 s", 4, 29.9699993133544921875, 119},
        {"32-bit NTSC rate, 2 s", 2, 29.9699993133544921875, 59},
        // 60000/11 rounds up to 5455 ticks: 44 frames would last 4.0003 s.
        {"frame duration rounded up", 4, 11, 43},
        {"interval shorter than a frame", 0.05, 15, 1},
        {"zero interval", 0, 30, 1},
    };
    // The row's name is streamed into the failure message, so a failing row identifies itself.
    for (const auto& c : cases) {
        EXPECT_EQ(media::ff::keyFrameInterval(c.seconds, c.fps), c.frames) << c.name;
    }
}

// lowRate says whether the row expects kX264LowRateParams rather than kX264Params for the bits per
// pixel per frame worked out from the other fields.
struct RateCase {
    const char* name;
    int width;
    int height;
    std::int64_t bitRate;
    double fps;
    bool lowRate;
};

// The 248000 and 249000 rows bracket the threshold. 8900 / 62.2 M is about 0.00014 bits per pixel,
// well under it. At 720p and 1 fps, 20000 bit/s is 20000 / 921600, about 0.022 per pixel, which is
// above it. A zero bit rate or zero frame rate must fall back to the ordinary params, not the
// low-rate ones.
TEST(WritingEncoderParams, OnlyJobsBelowTheLowRateThresholdGetTheLowRateParams) {
    // 1920 x 1080 x 30 = 62.2 Mpixel/s: the threshold lies at about 249 kbit/s.
    const RateCase cases[] = {
        {"slides at 8.9 kbit/s, 1080p30", 1920, 1080, 8900, 30, true},
        {"just under the threshold", 1920, 1080, 248000, 30, true},
        {"just over the threshold", 1920, 1080, 249000, 30, false},
        {"camera-balanced, 720p15 at 1 Mbit/s", 1280, 720, 1000000, 15, false},
        {"camera-high, 1080p30 at 2.4 Mbit/s", 1920, 1080, 2400000, 30, false},
        {"a low rate at a low frame rate is not low per frame", 1280, 720, 20000, 1, false},
        {"no bit rate asked", 1920, 1080, 0, 30, false},
        {"no frame rate known", 1920, 1080, 8900, 0, false},
    };
    for (const auto& c : cases) {
        media::ff::VideoConfig config;
        config.width = c.width;
        config.height = c.height;
        config.bitRate = c.bitRate;
        config.frameRate = c.fps;
        // The computed value is appended to the failure message, so a wrong choice shows the
        // number it was based on.
        const double bpp = media::ff::bitsPerPixelPerFrame(config);
        const std::string params = media::ff::x264Params(bpp);
        EXPECT_EQ(params, c.lowRate ? media::ff::kX264LowRateParams : media::ff::kX264Params) << c.name << ", " << bpp;
    }
    // If the two constants were equal, every row above would pass whichever branch x264Params
    // took.
    EXPECT_STRNE(media::ff::kX264LowRateParams, media::ff::kX264Params);
}

// Each test gets a fresh MPEG-4 writer on out.mp4 inside its own temporary directory. Library
// logging is silenced before the writer is made.
class WritingSettings : public ::testing::Test {
protected:
    void SetUp() override {
        media::ff::silenceLibraryLogs();
        auto made = media::ff::makeWriter(dir_.path() / "out.mp4", media::FileType::MPEG4);
        // An assertion failure in SetUp stops the test before writer_ is used.
        ASSERT_TRUE(made);
        writer_ = made.value();
    }
    // A new input is built on every call, so this asks whether a fresh input with these settings
    // would be accepted. It never adds anything to the writer.
    bool canAdd(media::MediaType type, const Settings& settings) {
        return writer_->canAddInput(media::ff::makeWriterInput(type, settings));
    }

    TempDir dir_;
    media::AssetWriterPtr writer_;
};

// The accepted range is 16000 to 192000 inclusive; one bit per second outside either edge is
// refused.
TEST_F(WritingSettings, SoundBitRatesAreAcceptedExactlyWithinTheEncodersRange) {
    const std::pair<std::int64_t, bool> cases[] = {
        // The profiles' rates and the planning's floor.
        {32000, true}, {40000, true}, {48000, true}, {64000, true},
        // The range's edges.
        {16000, true}, {192000, true}, {15999, false}, {192001, false},
        // Absurd ones.
        {0, false}, {-48000, false}, {10000000, false},
    };
    // The same rate is checked through both canApplyOutputSettings and canAddInput, and the two
    // must agree.
    for (const auto& [rate, accepted] : cases) {
        EXPECT_EQ(writer_->canApplyOutputSettings(aacSettings(rate), media::MediaType::Audio), accepted) << rate;
        // The job adds the input even when no rate was accepted: the refusal comes here.
        EXPECT_EQ(canAdd(media::MediaType::Audio, aacSettings(rate)), accepted) << rate;
    }
}

// A named change applied to a settings dictionary that is otherwise valid, so each case isolates
// one reason for refusal.
struct SettingsCase {
    const char* name;
    std::function<void(Settings&)> change;
};

// Rebuilds a nested dictionary with one change.
Settings withNested(const Settings& s, const char* key, const std::function<void(Settings&)>& change) {
    Settings nested = *s.nested(key);
    change(nested);
    Settings copy = s;
    copy.set(key, nested);
    return copy;
}

// Several cases keep the right value but store it with another type (integer format, integer
// sample rate, float bit rate). These settings are refused, so the value's type is checked as well
// as its value.
TEST_F(WritingSettings, SoundSettingsOtherThanMonoAacAt48kAreRefused) {
    using namespace media;
    const SettingsCase cases[] = {
        {"linear PCM", [](Settings& s) { s.set(AVFormatIDKey, kAudioFormatLinearPCM); }},
        {"format as a signed integer", [](Settings& s) { s.set(AVFormatIDKey, std::int64_t{kAudioFormatMPEG4AAC}); }},
        {"two channels", [](Settings& s) { s.set(AVNumberOfChannelsKey, std::int64_t{2}); }},
        {"44.1 kHz", [](Settings& s) { s.set(AVSampleRateKey, 44100.0); }},
        {"rate as an integer", [](Settings& s) { s.set(AVSampleRateKey, std::int64_t{48000}); }},
        {"stereo layout", [](Settings& s) {
             // Starts from the valid mono record and changes only the tag bytes, so the record
             // length stays valid.
             Bytes stereo = writing_test::monoLayout();
             stereo[0] = 0x02;  // (101 << 16) | 2
             stereo[2] = 0x65;
             s.set(AVChannelLayoutKey, stereo);
         }},
        {"short layout record", [](Settings& s) { s.set(AVChannelLayoutKey, Bytes{0x01, 0x00, 0x64}); }},
        {"bit rate as a float", [](Settings& s) { s.set(AVEncoderBitRateKey, 48000.0); }},
        {"unknown key", [](Settings& s) { s.set("AVEncoderQualityKey", std::int64_t{96}); }},
    };
    // Asserting the unchanged baseline first means each refusal in the loop is caused by that
    // case's single change.
    ASSERT_TRUE(writer_->canApplyOutputSettings(aacSettings(48000), MediaType::Audio));
    for (const auto& c : cases) {
        Settings s = aacSettings(48000);
        c.change(s);
        EXPECT_FALSE(writer_->canApplyOutputSettings(s, MediaType::Audio)) << c.name;
        EXPECT_FALSE(canAdd(MediaType::Audio, s)) << c.name;
    }
}

// Refusal must happen at canAddInput, before any writing starts.
TEST_F(WritingSettings, VideoSettingsThatCannotBeHonouredAreRefusedAtCanAddInput) {
    using namespace media;
    // Turns a change to the compression-properties dictionary into a change to the whole settings,
    // through withNested.
    auto compression = [](std::function<void(Settings&)> change) {
        // The change is captured by value, so the returned lambda stays valid after compression
        // returns.
        return [change](Settings& s) { s = withNested(s, AVVideoCompressionPropertiesKey, change); };
    };
    const SettingsCase cases[] = {
        {"another codec", [](Settings& s) { s.set(AVVideoCodecKey, "hvc1"); }},
        {"odd width", [](Settings& s) { s.set(AVVideoWidthKey, std::int64_t{321}); }},
        {"zero height", [](Settings& s) { s.set(AVVideoHeightKey, std::int64_t{0}); }},
        {"huge width", [](Settings& s) { s.set(AVVideoWidthKey, std::int64_t{1} << 20); }},
        {"width as a float", [](Settings& s) { s.set(AVVideoWidthKey, 320.0); }},
        {"unknown key", [](Settings& s) { s.set("AVVideoScalingModeKey", "fit"); }},
        {"other colour primaries",
         [](Settings& s) {
             s = withNested(s, AVVideoColorPropertiesKey,
                            [](Settings& c) { c.set(AVVideoColorPrimariesKey, "ITU_R_2020"); });
         }},
        {"hardware spec as text",
         [](Settings& s) {
             s = withNested(s, AVVideoEncoderSpecificationKey, [](Settings& c) {
                 c.set(kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder, "yes");
             });
         }},
        {"negative bit rate", compression([](Settings& c) { c.set(AVVideoAverageBitRateKey, std::int64_t{-1}); })},
        {"another profile", compression([](Settings& c) { c.set(AVVideoProfileLevelKey, "H264_Main_AutoLevel"); })},
        {"zero frame rate", compression([](Settings& c) { c.set(AVVideoExpectedSourceFrameRateKey, 0.0); })},
        {"NaN key-frame interval",
         compression([](Settings& c) {
             c.set(AVVideoMaxKeyFrameIntervalDurationKey, std::numeric_limits<double>::quiet_NaN());
         })},
        {"peak rate asked", compression([](Settings& c) { c.set("AVVideoMaxBitRateKey", std::int64_t{1000000}); })},
    };
    // The default video settings must be accepted, otherwise every refusal below would prove
    // nothing.
    ASSERT_TRUE(canAdd(MediaType::Video, videoSettings({})));
    for (const auto& c : cases) {
        Settings s = videoSettings({});
        c.change(s);
        EXPECT_FALSE(canAdd(MediaType::Video, s)) << c.name;
    }
}

TEST_F(WritingSettings, AZeroBitRateGetsTheSmallestRateTheEncoderCanProduce) {
    // The planning gives 0 for a source of less than 1 bit/s: the file is still made,
    // as small as the encoder can make it.
    VideoParams video;
    video.width = 64;
    video.height = 64;
    video.bitRate = 0;
    const fs::path raw = makeRawPictures(dir_.path(), 64, 64, 15, 2);
    const fs::path out = dir_.path() / "zero.mp4";
    ASSERT_EQ(writeClip(out, raw, video, 2).status, media::AssetWriterStatus::Completed);
    // probeStream returns fields by name; at() throws if bit_rate was not reported.
    const Fields v = probeStream(out, "v:0", "bit_rate");
    // The bound checks that a zero bit rate gives a small stream rather than an encoder default or
    // a failure.
    EXPECT_LT(std::atof(v.at("bit_rate").c_str()), 20000);
}

TEST_F(WritingSettings, TheEncoderRunsWithTheParamsOfItsBitsPerPixel) {
    // libx264 writes the options it ran with into the stream (a user-data message in
    // the first picture): read them back from the file.
    struct Case {
        const char* name;
        std::int64_t bitRate;  // 320 x 240 x 15: the threshold lies at about 4.6 kbit/s
        const char* expected;
        const char* absent;
    };
    // At 320 × 240 × 15 = 1,152,000 pixels/s, 2000 bit/s is well under the threshold and 400000
    // well over it. The spaces around each option keep a match such as subme=4 from hitting
    // subme=40.
    const Case cases[] = {
        {"low rate", 2000, " subme=7 ", " subme=4 "},
        {"ordinary rate", 400000, " subme=4 ", " subme=7 "},
    };
    const fs::path raw = makeRawPictures(dir_.path(), 320, 240, 15, 1);
    for (const auto& c : cases) {
        VideoParams video;
        video.bitRate = c.bitRate;
        const fs::path out = dir_.path() / (std::string(c.name) + ".mp4");
        ASSERT_EQ(writeClip(out, raw, video, 1).status, media::AssetWriterStatus::Completed) << c.name;
        const std::string bytes = readFile(out);
        // The options text runs from "options: " to the next NUL byte. If there is no NUL, find
        // returns npos and substr takes the rest of the file.
        const auto options = bytes.find("options: ");
        ASSERT_NE(options, std::string::npos) << c.name << ": no encoder options in the stream";
        const std::string text = bytes.substr(options, bytes.find('\0', options) - options);
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << ": " << text;
        // ref=3 and rc_lookahead=40 are expected at both rates, so only subme tells the two param
        // sets apart here.
        EXPECT_NE(text.find(" ref=3 "), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find(" rc_lookahead=40 "), std::string::npos) << c.name << ": " << text;
    }
}

// The same input is refused after being added once. After startWriting, even a different audio
// input is refused. cancelWriting ends the session that was started.
TEST_F(WritingSettings, AnInputIsAddedOnceAndOnlyBeforeWritingStarts) {
    auto first = media::ff::makeWriterInput(media::MediaType::Video, videoSettings({}));
    ASSERT_TRUE(writer_->canAddInput(first));
    writer_->addInput(first);
    EXPECT_FALSE(writer_->canAddInput(first));
    ASSERT_TRUE(writer_->startWriting());
    EXPECT_FALSE(writer_->canAddInput(media::ff::makeWriterInput(media::MediaType::Audio, aacSettings(48000))));
    writer_->cancelWriting();
}

// ---- Encoder specifications --------------------------------------------------------

bool machineHasVideoHardware() {
    namespace fs = std::filesystem;
    // Errors end the directory iteration quietly. A missing /dev/dri or /dev therefore counts as
    // no entry rather than failing the test.
    std::error_code e;
    auto hasEntry = [&e](const char* dir, const char* prefix) {
        for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
            // rfind(prefix, 0) == 0 is a prefix test on the file name, for example renderD128 or
            // video0.
            if (it->path().filename().string().rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    // Any DRM render node, any /dev/video device, or the NVIDIA control device counts as video
    // hardware.
    return hasEntry("/dev/dri", "renderD") || hasEntry("/dev", "video") || fs::exists("/dev/nvidiactl", e);
}

// Everything written to file descriptor 2 while it lives.
class StderrCapture {
public:
    // Flushing first sends anything already buffered to the real standard error. dup keeps the
    // original descriptor so finish can restore it. Once dup2 has copied the file's descriptor
    // onto 2, the extra descriptor is no longer needed.
    explicit StderrCapture(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Standard error stays redirected until this is called. It flushes, puts the saved descriptor
    // back on 2, and returns what the file caught.
    std::string finish() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        return readFile(file_);
    }

private:
    fs::path file_;
    int saved_;
};

// added is whether canAddInput should accept video settings built with these enable and require
// flags on a machine without video hardware.
struct SpecCase {
    const char* encoder;
    bool enable;
    bool require;
    bool added;
};

TEST_F(WritingSettings, EncoderSpecificationsOnAMachineWithoutVideoHardware) {
    // The expectations assume no hardware, so the test is skipped where any is found.
    if (machineHasVideoHardware()) GTEST_SKIP() << "this machine has video hardware";
    const SpecCase cases[] = {
        {"software", false, false, true},
        // Hardware allowed but absent: libx264.
        {"auto", true, false, true},
        // Hardware required and absent: refused, never a quiet software encode.
        {"hardware", true, true, false},
    };
    const fs::path raw = makeRawPictures(dir_.path(), 64, 64, 15, 1);
    for (const auto& c : cases) {
        VideoParams video;
        video.width = 64;
        video.height = 64;
        video.bitRate = 100000;
        video.enableHardware = c.enable;
        video.requireHardware = c.require;

        // The probe is silent: nothing at all reaches standard error.
        StderrCapture capture(dir_.path() / "stderr.txt");
        // Only the canAddInput probe runs inside the capture, so the empty check covers just that
        // probe.
        const bool added = canAdd(media::MediaType::Video, videoSettings(video));
        EXPECT_EQ(capture.finish(), "") << c.encoder;
        EXPECT_EQ(added, c.added) << c.encoder;
        // A refused specification is not written, since there is no input to write with.
        if (!c.added) continue;

        const fs::path out = dir_.path() / (std::string(c.encoder) + ".mp4");
        ASSERT_EQ(writeClip(out, raw, video, 1).status, media::AssetWriterStatus::Completed) << c.encoder;
        // libx264 signs its streams.
        EXPECT_NE(readFile(out).find("x264 - core"), std::string::npos) << c.encoder;
        EXPECT_EQ(probeStream(out, "v:0", "profile").at("profile"), "High") << c.encoder;
    }
}

}  // namespace
}  // namespace writing_test

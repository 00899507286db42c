// The built program as the host runs it, on small files made by the ffmpeg tool;
// what it wrote is judged by ffprobe, never by our own reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/ffmpeg_tool.h"
#include "support/child_process.h"
#include "support/marker_box.h"
#include "support/temp_dir.h"
#include "support/track_matrix.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildRun;
using testing_support::splitLines;

// "key=value" lines of ffprobe for the given selection.
std::map<std::string, std::string> probe(const fs::path& file, const std::vector<std::string>& selection) {
    std::vector<std::string> argv = {QVC_FFPROBE, "-v", "error"};
    argv.insert(argv.end(), selection.begin(), selection.end());
    argv.insert(argv.end(), {"-of", "default=noprint_wrappers=1", file.string()});
    const ChildRun run = testing_support::runProgram(QVC_FFPROBE, argv);
    std::map<std::string, std::string> values;
    for (const std::string& line : splitLines(run.out)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::map<std::string, std::string> probeVideo(const fs::path& file) {
    return probe(file, {"-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,profile,width,height,sample_aspect_ratio,avg_frame_rate,color_primaries,"
                        "color_transfer,color_space:stream_side_data=side_data_type"});
}

// One "codec,channels,sample rate" entry per sound stream.
std::vector<std::string> soundStreams(const fs::path& file) {
    const ChildRun run = testing_support::runProgram(
        QVC_FFPROBE, {QVC_FFPROBE, "-v", "error", "-select_streams", "a", "-show_entries",
                      "stream=codec_name,channels,sample_rate", "-of", "csv=p=0", file.string()});
    return splitLines(run.out);
}

// The mean level of the sound in dB, as the ffmpeg tool measures it.
double meanVolume(const fs::path& file) {
    const ChildRun run = testing_support::runProgram(
        QVC_FFMPEG, {QVC_FFMPEG, "-nostdin", "-nostats", "-v", "info", "-i", file.string(), "-map", "0:a:0", "-af",
                     "volumedetect", "-f", "null", "-"});
    const std::string key = "mean_volume: ";
    const auto at = run.err.find(key);
    EXPECT_NE(at, std::string::npos) << run.err;
    return at == std::string::npos ? NAN : std::atof(run.err.c_str() + at + key.size());
}

double rate(const std::string& fraction) {
    const auto slash = fraction.find('/');
    if (slash == std::string::npos) return std::stod(fraction);
    const double denominator = std::stod(fraction.substr(slash + 1));
    return denominator == 0 ? 0 : std::stod(fraction.substr(0, slash)) / denominator;
}

// The brightness of the first picture, width x height, a byte a sample; empty when it
// has another size. autorotate decides whether ffmpeg turns it upright first.
std::string firstPicture(const fs::path& file, int width, int height, bool autorotate) {
    std::vector<std::string> argv = {QVC_FFMPEG, "-nostdin", "-v", "error"};
    if (!autorotate) argv.push_back("-noautorotate");
    argv.insert(argv.end(), {"-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    const ChildRun run = testing_support::runProgram(QVC_FFMPEG, argv);
    EXPECT_EQ(run.out.size(), static_cast<std::size_t>(width * height)) << file;
    return run.out.size() == static_cast<std::size_t>(width * height) ? run.out : std::string();
}

// Average brightness of the four quarters of the first picture: top left, top right,
// bottom left, bottom right.
std::vector<double> quarters(const fs::path& file, int width, int height, bool autorotate) {
    const std::string picture = firstPicture(file, width, height, autorotate);
    std::vector<double> sums(4, 0);
    if (picture.empty()) return sums;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int quarter = (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
            sums[quarter] += static_cast<unsigned char>(picture[static_cast<std::size_t>(y * width + x)]);
        }
    }
    for (double& s : sums) s /= width * height / 4.0;
    return sums;
}

// The lines a successful run must print: 0 first, strictly rising, then the encoder
// line and 100 last.
void expectSuccessProtocol(const ChildRun& run, const std::string& encoder = "auto") {
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = splitLines(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines.front(), "PROGRESS 0");
    EXPECT_EQ(lines[lines.size() - 2], "ENCODER " + encoder);
    EXPECT_EQ(lines.back(), "PROGRESS 100");
    long last = -1;
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        ASSERT_EQ(lines[i].rfind("PROGRESS ", 0), 0u) << lines[i];
        const long percent = std::stol(lines[i].substr(9));
        EXPECT_GT(percent, last) << run.out;
        EXPECT_LE(percent, 99);
        last = percent;
    }
}

class EndToEnd : public ::testing::Test {
protected:
    ChildRun compress(const fs::path& input, const fs::path& output, const std::string& profile,
                      const testing_support::OutputWatch& watch = {}) {
        return testing_support::runProgram(
            QVC_PROGRAM, {QVC_PROGRAM, input.string(), output.string(), "--profile", profile}, watch);
    }
    ChildRun compressWith(const std::string& encoder, const fs::path& input, const fs::path& output) {
        return testing_support::runProgram(QVC_PROGRAM, {QVC_PROGRAM, input.string(), output.string(), "--encoder",
                                                         encoder, "--profile", "camera"});
    }

    // A test picture with a 440 Hz tone (stereo unless told), made by the ffmpeg tool.
    fs::path clip(const std::string& name, const std::string& size, double seconds, bool sound = true,
                  int channels = 2) {
        const fs::path path = dir / name;
        std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30"};
        if (sound) arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
        arguments.insert(arguments.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                           "-pix_fmt", "yuv420p"});
        if (sound) arguments.insert(arguments.end(), {"-c:a", "aac", "-ac", std::to_string(channels)});
        arguments.push_back(path.string());
        e2e::ffmpeg(arguments);
        return path;
    }

    testing_support::TempDir dir;
};

// The average bit rate of the first video stream as ffprobe works it out, and the
// longest stretch without a key frame, the end of the stream included.
struct VideoPace {
    double bitRate = 0;
    double longestWithoutKeyFrame = 0;
};

VideoPace videoPace(const fs::path& file) {
    VideoPace pace;
    pace.bitRate = std::atof(probe(file, {"-select_streams", "v:0", "-show_entries", "stream=bit_rate"})["bit_rate"].c_str());
    const ChildRun run = testing_support::runProgram(
        QVC_FFPROBE, {QVC_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "packet=pts_time,duration_time,flags", "-of", "csv=p=0", file.string()});
    std::vector<double> keys;
    double end = 0;
    for (const std::string& line : splitLines(run.out)) {
        // pts_time,duration_time,flags
        const auto first = line.find(',');
        const auto second = line.find(',', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const double pts = std::atof(line.substr(0, first).c_str());
        const double duration = std::atof(line.substr(first + 1, second - first - 1).c_str());
        if (line.find('K', second) != std::string::npos) keys.push_back(pts);
        end = std::max(end, pts + duration);
    }
    std::sort(keys.begin(), keys.end());
    if (keys.empty()) return {pace.bitRate, end};
    keys.push_back(end);
    for (std::size_t i = 1; i < keys.size(); ++i) {
        pace.longestWithoutKeyFrame = std::max(pace.longestWithoutKeyFrame, keys[i] - keys[i - 1]);
    }
    return pace;
}

TEST_F(EndToEnd, EveryProfileGivesItsSizeRateFormatsBitRateAndKeyFrames) {
    struct Case {
        const char* profile;
        int width;
        int height;
        double fps;
        double bitRate;           // the profile's ceiling, which this source exceeds
        double keyFrameSeconds;
    };
    // A 2000 x 1000 source is shrunk under every profile's long edge.
    const Case cases[] = {
        {"camera-optimized", 960, 480, 8, 400000, 4},  {"camera-balanced", 1280, 640, 15, 1000000, 4},
        {"camera-high", 1920, 960, 30, 2400000, 4},    {"screen-optimized", 960, 480, 5, 200000, 2},
        {"screen-balanced", 1280, 640, 8, 500000, 2},  {"screen-high", 1920, 960, 15, 1200000, 2},
    };
    // Moving noise over the test picture: rich enough that every profile's encoder
    // spends its whole bit rate, at 8 Mb/s above every ceiling; and longer than the
    // longest key-frame interval, so each output needs a second key frame in time.
    const fs::path source = dir / "wide.mp4";
    e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=2000x1000:rate=30,noise=alls=10:allf=t", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=44100", "-t", "4.5", "-c:v", "libx264", "-preset", "ultrafast",
                 "-b:v", "8M", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", source.string()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const fs::path output = dir / (std::string(c.profile) + ".mp4");
        expectSuccessProtocol(compress(source, output, c.profile));

        const auto video = probeVideo(output);
        EXPECT_EQ(video.at("codec_name"), "h264");
        EXPECT_EQ(video.at("profile"), "High");
        EXPECT_EQ(video.at("width"), std::to_string(c.width));
        EXPECT_EQ(video.at("height"), std::to_string(c.height));
        EXPECT_NEAR(rate(video.at("avg_frame_rate")), c.fps, c.fps * 0.05);
        EXPECT_EQ(video.at("color_primaries"), "bt709");
        EXPECT_EQ(video.at("color_transfer"), "bt709");
        EXPECT_EQ(video.at("color_space"), "bt709");
        EXPECT_EQ(soundStreams(output), (std::vector<std::string>{"aac,48000,1"}));

        const VideoPace pace = videoPace(output);
        EXPECT_NEAR(pace.bitRate, c.bitRate, c.bitRate * 0.15);
        EXPECT_GT(pace.longestWithoutKeyFrame, 0);
        EXPECT_LE(pace.longestWithoutKeyFrame, c.keyFrameSeconds + 0.001);
    }
}

TEST_F(EndToEnd, TurnedPhoneClipComesOutUpright) {
    // One bright quarter shows where the picture's corner went.
    const fs::path stored = dir / "stored.mp4";
    e2e::ffmpeg({"-f", "lavfi", "-i", "color=black:s=320x240:r=30,drawbox=x=0:y=0:w=160:h=120:color=white:t=fill",
                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", stored.string()});
    for (const char* rotate : {"90", "270"}) {
        SCOPED_TRACE(std::string("rotate=") + rotate);
        const fs::path turned = dir / (std::string("turned") + rotate + ".mp4");
        e2e::ffmpeg({"-i", stored.string(), "-c", "copy", "-metadata:s:v:0", std::string("rotate=") + rotate,
                     turned.string()});
        ASSERT_EQ(probeVideo(turned)["side_data_type"], "Display Matrix");

        const fs::path output = dir / (std::string("upright") + rotate + ".mp4");
        expectSuccessProtocol(compress(turned, output, "camera-high"));
        const auto video = probeVideo(output);
        EXPECT_EQ(video.at("width"), "240");
        EXPECT_EQ(video.at("height"), "320");
        EXPECT_EQ(video.count("side_data_type"), 0u) << "the picture itself is turned";

        // Judged against how ffmpeg itself shows the turned source.
        const std::vector<double> expected = quarters(turned, 240, 320, true);
        const std::vector<double> actual = quarters(output, 240, 320, false);
        for (int q = 0; q < 4; ++q) EXPECT_NEAR(actual[q], expected[q], 40) << "quarter " << q;
    }
}

// QuickTime track matrices that stretch the picture, as anamorphic cameras and editors
// write them: the output has the size the matrix means, stretched once. The picture
// itself is turned and stretched: no matrix and no pixel aspect is left for a player to
// apply a second time, and a bright block in the stored picture's top left corner is
// seen where the matrix shows it, at the size it shows it (the stored picture merely
// scaled to the output's size would put it elsewhere, or give it another shape).
TEST_F(EndToEnd, StretchingTrackMatrixGivesTheSizeItMeans) {
    struct Case {
        const char* name;
        int width, height;  // stored
        testing_support::TrackMatrix matrix;
        int shownWidth, shownHeight;
    };
    const Case cases[] = {
        {"anamorphic PAL", 540, 576, testing_support::trackMatrix(93208, 0, 0, 65536), 768, 576},
        // The stored top left corner is shown top right, its block twice as tall.
        {"turned and twice as wide", 160, 240, testing_support::trackMatrix(0, 2 * 65536, -65536, 0), 240, 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::Box block{0, 0, c.width / 4.0, c.height / 2.0};
        const fs::path stored = dir / "stored.mov";
        e2e::ffmpeg({"-f", "lavfi", "-i",
                     "color=black:size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         ":rate=25,drawbox=x=0:y=0:w=" + std::to_string(c.width / 4) +
                         ":h=" + std::to_string(c.height / 2) + ":color=white:t=fill",
                     "-t", "0.4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", stored.string()});
        const fs::path stretched = dir / "stretched.mov";
        ASSERT_TRUE(testing_support::withTrackMatrix(stored, stretched, c.matrix, true));
        const fs::path output = dir / "stretched.mp4";
        expectSuccessProtocol(compress(stretched, output, "camera-high"));
        const auto video = probeVideo(output);
        EXPECT_EQ(video.at("width"), std::to_string(c.shownWidth));
        EXPECT_EQ(video.at("height"), std::to_string(c.shownHeight));
        EXPECT_EQ(video.count("side_data_type"), 0u) << "a display matrix is left for players to apply";
        const std::string aspect = video.count("sample_aspect_ratio") ? video.at("sample_aspect_ratio") : "N/A";
        EXPECT_TRUE(aspect == "1:1" || aspect == "N/A" || aspect == "0:1") << "pixel aspect " << aspect;

        // As stored, without ffmpeg turning anything.
        const std::string picture = firstPicture(output, c.shownWidth, c.shownHeight, false);
        ASSERT_FALSE(picture.empty());
        const testing_support::Box seen = testing_support::brightBox(
            reinterpret_cast<const std::uint8_t*>(picture.data()), c.shownWidth, c.shownWidth, c.shownHeight);
        const testing_support::Box meant = testing_support::shownBox(c.matrix, c.width, c.height, block);
        EXPECT_TRUE(testing_support::near(seen, meant, 2)) << "block seen at " << seen << ", meant at " << meant;
    }
}

// Runs the ffmpeg tool on the inputs through the filter graph, throwing away what comes
// out, and returns what its filters reported.
std::string measure(const std::vector<std::string>& inputs, const std::string& graph) {
    std::vector<std::string> argv = {QVC_FFMPEG, "-nostdin", "-nostats", "-v", "info"};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    argv.insert(argv.end(), {"-filter_complex", graph, "-f", "null", "-"});
    const ChildRun run = testing_support::runProgram(QVC_FFMPEG, argv);
    EXPECT_EQ(run.exitCode(), 0) << run.err;
    return run.err;
}

// The SSIM (all planes, all pictures) that each ssim filter of a measurement found, in
// the order its graph lists them.
std::vector<double> ssimScores(const std::string& report) {
    std::map<int, double> scores;
    const std::string name = "[Parsed_ssim_";
    for (const std::string& line : splitLines(report)) {
        const auto at = line.find(name);
        const auto all = line.find("All:");
        if (at == std::string::npos || all == std::string::npos) continue;
        // A filter set up again reports again: only one report each is expected.
        const int index = std::atoi(line.c_str() + at + name.size());
        EXPECT_EQ(scores.count(index), 0u) << "ssim filter " << index << " reported twice";
        scores[index] = std::atof(line.c_str() + all + 4);
    }
    std::vector<double> inOrder;
    for (const auto& [index, score] : scores) inOrder.push_back(score);
    return inOrder;
}

// What ffmpeg's field-pattern detector (idet) made of the pictures of a measurement:
// how many it called progressive, single-frame and multi-frame detection.
struct FieldPattern {
    int single = -1;
    int multi = -1;
};

FieldPattern progressivePictures(const std::string& report) {
    FieldPattern pattern;
    for (const std::string& line : splitLines(report)) {
        const auto at = line.find("Progressive:");
        if (at == std::string::npos) continue;
        const int count = std::atoi(line.c_str() + at + 12);
        if (line.find("Single frame") != std::string::npos) pattern.single = count;
        if (line.find("Multi frame") != std::string::npos) pattern.multi = count;
    }
    return pattern;
}

// A scene at 50 pictures a second that shows how interlaced pictures were put together
// again. Its upper half is still, crossed by lines one sample high on every fifth line:
// detail a whole picture holds and a picture made of one field, its lines doubled,
// loses. Its lower half is the moving test picture scrolling sideways, some 10 samples a
// picture: a field taken for the other moves it visibly.
const std::string kScene =
    "testsrc2=size=352x144:rate=50:duration=1,split[top][bottom];"
    "[top]trim=end_frame=1,loop=loop=49:size=1,setpts=N/50/TB,drawgrid=w=iw:h=5:t=1:c=white[still];"
    "[bottom]scroll=h=0.03[moving];[still][moving]vstack,format=yuv420p";

// The scene woven into 25 interlaced frames a second of each field order, stored as
// interlaced H.264 and MPEG-2. Each output frame must be the whole picture of the moment
// of its picture's first field: the detector sees whole pictures, the still half keeps
// its lines, and the moving half is far nearer the scene at the first field's moment than
// at the second's. Seen (SSIM): the still half 0.90 to 0.92, against 0.37 with one
// field's lines doubled and 0.08 blank; the moving half 0.92 to 0.93 at the first field's
// moment and 0.54 to 0.56 at the second's; FFmpeg's own deinterlacing with the fields
// taken in the wrong order gives 0.56 and 0.94, woven pictures 0.69 at both.
TEST_F(EndToEnd, InterlacedSourcesComeOutAsWholePictures) {
    struct Case {
        const char* name;
        const char* parity;
        std::vector<std::string> encoding;
        const char* source;  // the file name, one per encoding
        const char* profile;
        const char* picked;  // which of the 25 pictures a second the profile's frames show
        int frames;          // how many frames that makes
    };
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-flags", "+ildct+ilme"};
    const std::vector<std::string> mpeg2 = {"-c:v", "mpeg2video", "-q:v", "2", "-flags", "+ildct+ilme"};
    const auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    const Case cases[] = {
        {"H.264 top field first", "tff", with(h264, {"-x264opts", "tff=1"}), "tff.mp4", "camera-high", "1", 25},
        {"H.264 bottom field first", "bff", with(h264, {"-x264opts", "bff=1"}), "bff.mp4", "camera-high", "1", 25},
        {"MPEG-2 top field first", "tff", with(mpeg2, {"-top", "1"}), "tff.ts", "camera-high", "1", 25},
        {"MPEG-2 bottom field first", "bff", with(mpeg2, {"-top", "0"}), "bff.ts", "camera-high", "1", 25},
        // 25 to 15 frames a second: frame k shows picture floor(5k / 3).
        {"H.264 top field first, fewer frames", "tff", with(h264, {"-x264opts", "tff=1"}), "tff.mp4",
         "camera-balanced", "eq(n\\,floor(5*ceil(3*n/5)/3))", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool top = std::string(c.parity) == "tff";
        const fs::path source = dir / c.source;
        if (!fs::exists(source)) {
            e2e::ffmpeg(with({"-f", "lavfi", "-i",
                              kScene + ",tinterlace=" + (top ? "interleave_top" : "interleave_bottom") +
                                  ",setfield=" + c.parity},
                             c.encoding),
                        source);
            ASSERT_FALSE(HasFatalFailure());
        }
        const fs::path output = dir / "deinterlaced.mp4";
        expectSuccessProtocol(compress(source, output, c.profile));

        // One pass: the output against the scene at each frame's first field (even
        // pictures) and second field (odd ones), both halves, and the detector.
        // Frame k of each stamped k / rate exactly, for ssim to pair them.
        const std::string count = "settb=1/" + std::to_string(c.frames) + ",setpts=N";
        const std::string frames = ",select='" + std::string(c.picked) + "'," + count;
        const std::string upper = "crop=iw:ih/2:0:0", lower = "crop=iw:ih/2:0:ih/2";
        const std::string report = measure(
            {"-i", output.string(), "-f", "lavfi", "-i", kScene},
            "[0:v]" + count + ",split=4[o1][o2][o3][o4];"
            "[1:v]split[e][l];[e]select='not(mod(n\\,2))'" + frames + ",split[f1][f2];"
            "[l]select='mod(n\\,2)'" + frames + "[s];"
            "[o1]" + upper + "[a];[f1]" + upper + "[b];[a][b]ssim;"
            "[o2]" + lower + "[c];[f2]" + lower + "[d];[c][d]ssim;"
            "[o3]" + lower + "[e2];[s]" + lower + "[f];[e2][f]ssim;"
            "[o4]idet");
        const std::vector<double> scores = ssimScores(report);
        ASSERT_EQ(scores.size(), 3u) << report;
        EXPECT_GT(scores[0], 0.8) << "the still half's lines are lost";
        EXPECT_GT(scores[1], 0.85) << "the moving half is not at its first field's moment";
        EXPECT_GT(scores[1] - scores[2], 0.25) << "the moving half is as near its second field's moment";

        const FieldPattern pattern = progressivePictures(report);
        // As many as in FFmpeg's own rendering: the multi-frame detection takes a few
        // frames to settle.
        EXPECT_GE(pattern.single, c.frames * 4 / 5) << "of " << c.frames;
        EXPECT_GE(pattern.multi, c.frames - 6) << "of " << c.frames;
    }
}

// A recording whose pictures change size part way, as a transport stream made of two
// recordings does (or a call whose sender changed its camera's size): every picture
// comes out at the planned size, the later ones stretched to fill it as the first
// were. Against FFmpeg's own scaling of the same pictures the output scores about
// 0.97; the later pictures cut to the planned size instead would score about 0.80 and
// black ones 0.75 to 0.77.
TEST_F(EndToEnd, PicturesThatChangeSizePartWayAreAllScaledToThePlannedSize) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {"larger pictures later", "320x240", "640x360"},
        {"smaller pictures later", "640x360", "320x240"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path first = dir / "first.ts";
        const fs::path second = dir / "second.ts";
        e2e::ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=") + c.first + ":rate=30", "-t", "1", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                    first);
        e2e::ffmpeg({"-f", "lavfi", "-i", std::string("smptehdbars=size=") + c.second + ":rate=30", "-t", "1",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-output_ts_offset", "1"},
                    second);
        ASSERT_FALSE(HasFatalFailure());
        const fs::path source = dir / "joined.ts";
        testing_support::writeFile(source, testing_support::readFile(first) + testing_support::readFile(second));
        const fs::path output = dir / "out.mp4";
        expectSuccessProtocol(compress(source, output, "camera-high"));
        const std::string size = c.first;
        const std::string width = size.substr(0, size.find('x'));
        const std::string height = size.substr(size.find('x') + 1);
        auto video = probeVideo(output);
        EXPECT_EQ(video["width"], width);
        EXPECT_EQ(video["height"], height);
        const auto counted = probe(output, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                                            "stream=nb_read_frames"});
        EXPECT_NEAR(std::atoi(counted.at("nb_read_frames").c_str()), 60, 2);

        // One graph for both sizes of the source: the ffmpeg tool would otherwise set up
        // a new one, with a new ssim filter, where the pictures change size.
        const std::vector<double> scores = ssimScores(measure(
            {"-i", output.string(), "-reinit_filter", "0", "-i", source.string()},
            "[1:v]scale=" + width + ":" + height + ",setsar=1[reference];[0:v][reference]ssim"));
        ASSERT_EQ(scores.size(), 1u);
        EXPECT_GT(scores[0], 0.94);
    }
}

TEST_F(EndToEnd, SoundTracksBecomeOneMonoTrackOrNone) {
    const fs::path silent = clip("silent.mp4", "320x240", 1, false);
    const fs::path two = dir / "two-sounds.mkv";
    e2e::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=44100", "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000",
                 "-t", "1", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "libx264", "-preset", "ultrafast",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac:a:0", "2", "-ac:a:1", "1", two.string()});
    struct Case {
        const char* name;
        fs::path source;
        std::vector<std::string> sound;
    };
    const Case cases[] = {
        {"no sound", silent, {}},
        {"two sound tracks", two, {"aac,48000,1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = dir / "out.m4v";
        expectSuccessProtocol(compress(c.source, output, "camera-balanced"));
        EXPECT_EQ(soundStreams(output), c.sound);
        EXPECT_EQ(probeVideo(output).at("codec_name"), "h264");
    }
}

TEST_F(EndToEnd, SoundTrackWithoutSamplesIsLeftOutOfTheMix) {
    // Fragmented MP4s with a tone, one with a sound track before it that no fragment
    // carries: mixed as one of two, the tone would come out 6 dB down.
    const std::string picture = "testsrc2=size=320x240:rate=30:duration=2";
    const std::string empty = "anullsrc=r=48000:cl=stereo,atrim=end_sample=0";
    const std::string tone = "sine=frequency=440:sample_rate=48000:duration=2";
    const fs::path alone = dir / "alone.mp4";
    const fs::path beside = dir / "beside.mp4";
    e2e::ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-preset", "ultrafast",
                 "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov", alone.string()});
    e2e::ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", empty, "-f", "lavfi", "-i", tone, "-map", "0",
                 "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-movflags",
                 "frag_keyframe+empty_moov", beside.string()});
    ASSERT_EQ(soundStreams(beside).size(), 2u);

    const fs::path fromAlone = dir / "from-alone.mp4";
    const fs::path fromBeside = dir / "from-beside.mp4";
    expectSuccessProtocol(compress(alone, fromAlone, "camera"));
    expectSuccessProtocol(compress(beside, fromBeside, "camera"));
    EXPECT_EQ(soundStreams(fromBeside), (std::vector<std::string>{"aac,48000,1"}));
    const double level = meanVolume(fromAlone);
    EXPECT_GT(level, -30) << "the tone is heard";
    EXPECT_NEAR(meanVolume(fromBeside), level, 0.5);
}

TEST_F(EndToEnd, MovOutputIsMpeg4AndReplacesWhatWasThere) {
    const fs::path source = clip("in.mp4", "320x240", 1);
    const fs::path output = dir / "out.MOV";
    std::ofstream(output) << "an earlier output";
    expectSuccessProtocol(compress(source, output, "screen"));

    const auto container = probe(output, {"-show_entries", "format=format_name:format_tags=major_brand"});
    EXPECT_EQ(container.count("format_name"), 1u);
    EXPECT_NE(container.at("TAG:major_brand"), "qt  ");
    EXPECT_EQ(container.at("TAG:major_brand").substr(0, 3), "iso");
    EXPECT_EQ(probeVideo(output).at("width"), "320");
}

// libx264 writes its name and settings into the stream it makes (a user-data SEI
// message that starts "x264 - core"); a hardware encoder writes no such mark.
bool madeByX264(const fs::path& file) {
    return testing_support::readFile(file).find("x264 - core") != std::string::npos;
}

// Whether this machine has a device node through which one of the hardware encoders
// could be reached (VA-API and Quick Sync, NVENC, V4L2); without one, none can work.
bool mayHaveHardwareEncoder() {
    std::error_code error;
    if (fs::exists("/dev/nvidiactl", error)) return true;
    for (const char* folder : {"/dev/dri", "/dev"}) {
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("renderD", 0) == 0 || name.rfind("video", 0) == 0) return true;
        }
    }
    return false;
}

// Whoever runs the tests on a machine whose hardware encoder is known to work says so
// (QVC_TEST_WORKING_HARDWARE_ENCODER=1): there, a job that cannot use it fails.
bool declaredWorkingHardware() {
    const char* declared = std::getenv("QVC_TEST_WORKING_HARDWARE_ENCODER");
    return declared != nullptr && std::string(declared) == "1";
}

TEST_F(EndToEnd, EncoderModeIsHonouredWithoutFallback) {
    const fs::path source = clip("in.mp4", "320x240", 1);
    const bool noHardware = !mayHaveHardwareEncoder();
    const bool working = declaredWorkingHardware();

    const fs::path software = dir / "software.mp4";
    expectSuccessProtocol(compressWith("software", source, software), "software");
    EXPECT_EQ(probeVideo(software).at("profile"), "High");
    EXPECT_TRUE(madeByX264(software));

    // Without hardware, auto is libx264 too.
    const fs::path automatic = dir / "auto.mp4";
    expectSuccessProtocol(compress(source, automatic, "camera"), "auto");
    if (noHardware) {
        EXPECT_TRUE(madeByX264(automatic));
    }
    if (working) {
        EXPECT_FALSE(madeByX264(automatic)) << "auto went on with libx264 on a machine with a working encoder";
    }

    // Hardware encoding or a clean failure, never a quiet software encoding under the
    // hardware name; a machine without an encoder device must take the failure.
    const fs::path hardware = dir / "hardware.mp4";
    const ChildRun run = compressWith("hardware", source, hardware);
    if (working) {
        ASSERT_EQ(run.exitCode(), 0) << "the declared hardware encoder failed: " << run.err;
    }
    if (run.exitCode() == 0 && !noHardware) {
        expectSuccessProtocol(run, "hardware");
        EXPECT_EQ(probeVideo(hardware).at("codec_name"), "h264");
        EXPECT_FALSE(madeByX264(hardware));
    } else {
        EXPECT_EQ(run.exitCode(), 1);
        EXPECT_EQ(run.err, "the encoder refused the video settings\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(hardware));
    }
}

TEST_F(EndToEnd, AFinishedFileWhoseSoundCannotBeSeenFailsTheJobAsSoundLost) {
    // The finished file is opened anew to see its sound track. A host whose umask
    // leaves the owner no right to read gets a file that an ordinary user's job can
    // write but not open again: what the check cannot see, it must not pass. (The
    // writer itself always gives a source with sound a sound track, silence where
    // the source's sound is damaged, so no source makes it leave one out.)
    const fs::path source = clip("in.mp4", "320x240", 1);
    testing_support::handToUnprivileged(dir.path());
    const fs::path output = dir / "out.mp4";
    // Opened here and run through its descriptor: the build may lie in a folder the
    // ordinary user cannot reach.
    const int program = open(QVC_PROGRAM, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    std::vector<std::string> arguments = {QVC_PROGRAM, source.string(), output.string(), "--profile", "camera"};
    const ChildRun run = testing_support::runInChild([&](int) {
        umask(0477);
        testing_support::dropPrivileges();
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        fexecve(program, argv.data(), environ);
        _exit(122);
    });
    close(program);
    if (run.exitCode() == testing_support::kCannotDropPrivileges) {
        GTEST_SKIP() << "the system refuses to let the test give up its privileges";
    }

    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_EQ(run.err, "AUDIO_LOST: the output has no sound track\n");
    EXPECT_NE(run.out.find("PROGRESS 0\n"), std::string::npos) << "the file was written";
    EXPECT_EQ(run.out.find("ENCODER"), std::string::npos);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(EndToEnd, DamagedSourceFailsWithOneLineAndNoFile) {
    const fs::path good = clip("good.mp4", "320x240", 1);
    const std::string bytes = testing_support::readFile(good);
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"not a media file", std::string(4096, '\x5a')},
        {"cut short before its index", bytes.substr(0, bytes.size() / 2)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / "damaged.mp4";
        std::ofstream(source, std::ios::binary) << c.content;
        const fs::path output = dir / "out.mp4";
        const ChildRun run = compress(source, output, "camera");

        EXPECT_EQ(run.exitCode(), 1);
        EXPECT_EQ(splitLines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
        EXPECT_EQ(run.out.find("ENCODER"), std::string::npos);
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST_F(EndToEnd, ClosedStandardStreamsNeverReachTheOutputFile) {
    const fs::path source = clip("in.mp4", "320x240", 1);
    // A host that started us with some of the standard descriptors closed: the job
    // still runs, and no file it opens may take one of their numbers and receive the
    // status lines, nor be read or closed as one of them.
    struct Case {
        const char* name;
        std::vector<int> closed;
    };
    const Case cases[] = {
        {"standard input", {STDIN_FILENO}},
        {"standard input and output", {STDIN_FILENO, STDOUT_FILENO}},
        {"standard output and error", {STDOUT_FILENO, STDERR_FILENO}},
        {"all three", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = dir / "out.mp4";
        const ChildRun run = testing_support::runInChild([&](int) {
            for (int fd : c.closed) close(fd);
            testing_support::execute(QVC_PROGRAM,
                                     {QVC_PROGRAM, source.string(), output.string(), "--profile", "camera"});
        });

        EXPECT_EQ(run.exitCode(), 0) << run.err;
        const std::string bytes = testing_support::readFile(output);
        EXPECT_EQ(bytes.find("PROGRESS"), std::string::npos);
        EXPECT_EQ(bytes.find("ENCODER"), std::string::npos);
        EXPECT_EQ(probeVideo(output).at("codec_name"), "h264");
        EXPECT_EQ(soundStreams(output), (std::vector<std::string>{"aac,48000,1"}));
        if (std::find(c.closed.begin(), c.closed.end(), STDOUT_FILENO) == c.closed.end()) {
            EXPECT_NE(run.out.find("ENCODER auto\nPROGRESS 100\n"), std::string::npos) << run.out;
        }
    }
}

TEST_F(EndToEnd, TerminationWhilePumpingLeavesNothing) {
    const fs::path source = clip("long.mp4", "320x240", 20, true, 2);
    const fs::path output = dir / "out.mp4";
    std::atomic<bool> sent{false};
    const ChildRun run = compress(source, output, "camera-high", [&](pid_t pid, const std::string& out) {
        // Once the pumps have reported progress, the output is being written.
        if (!sent && out.find("PROGRESS 0\nPROGRESS ") != std::string::npos && out.back() == '\n') {
            sent = true;
            kill(pid, SIGTERM);
        }
    });

    ASSERT_TRUE(sent) << run.out;
    EXPECT_EQ(run.exitCode(), 143);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find("ENCODER"), std::string::npos);
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace

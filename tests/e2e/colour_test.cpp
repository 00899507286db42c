// Colour on the way to BT.709 SDR, as a viewer sees it. One SDR test picture (grey
// patches, saturated and skin-tone patches, a grey ramp) is carried by the ffmpeg tool
// into HDR (PQ, HLG) and into BT.2020's gamut; the tool's output of each must look like
// the SDR picture again. Judged by ffmpeg's own measuring filters, signalstats and ssim,
// all of a picture's figures from one pass of ffprobe.
// Two real phone HLG clips kept in data/ (a sky, a colour chart in a bright room) must
// keep their highlights off SDR white, and the chart its greys and colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/ffmpeg_tool.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildRun;
using testing_support::splitLines;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Grey patches at 12.5 % steps of the 8-bit signal, 0x20 to 0xFF, left to right; the
// 50 % one is left out, as it is the background's grey.
constexpr std::array<int, 7> kGreyPatchX = {40, 190, 340, 640, 790, 940, 1090};
constexpr std::array<const char*, 7> kGreyPatchColour = {"0x202020", "0x404040", "0x606060", "0xA0A0A0",
                                                         "0xC0C0C0", "0xE0E0E0", "0xFFFFFF"};
// Red, green, blue, cyan, magenta, yellow at 75 %, then a light and a dark skin tone.
constexpr std::array<const char*, 8> kColourPatch = {"0xBF0000", "0x00BF00", "0x0000BF", "0x00BFBF",
                                                     "0xBF00BF", "0xBFBF00", "0xE0AC69", "0x8D5524"};
// The inside of a patch (clear of its edges), and the row of colour patches.
std::string patchRegion(int x, int y) { return "crop=80:120:" + std::to_string(x + 20) + ":" + std::to_string(y + 20); }
const std::string kColourRow = "crop=1200:160:40:260";

// The test picture, one second of it, losslessly in 8-bit 4:2:0.
std::string sdrPicture() {
    std::string graph = "color=c=0x808080:s=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                        ":r=30:d=1,format=yuv444p";
    for (std::size_t i = 0; i < kGreyPatchX.size(); ++i) {
        graph += ",drawbox=x=" + std::to_string(kGreyPatchX[i]) + ":y=40:w=120:h=160:t=fill:color=" +
                 kGreyPatchColour[i];
    }
    for (std::size_t i = 0; i < kColourPatch.size(); ++i) {
        graph += ",drawbox=x=" + std::to_string(40 + 150 * static_cast<int>(i)) +
                 ":y=260:w=120:h=160:t=fill:color=" + kColourPatch[i];
    }
    return graph;
}

// The SDR picture re-encoded into another colour space by zscale, as 10-bit HEVC with
// every picture a key frame (so its data rate is the picture's, not a trickle), tagged
// to match. Reference white goes to 203 cd/m² (PQ) or 75 % (HLG).
void carryInto(const fs::path& sdr, const fs::path& file, const std::string& transfer,
               const std::string& extraX265 = "") {
    const std::string zscaleTransfer = transfer == "bt2020-10" ? "2020_10" : transfer;
    e2e::ffmpeg({"-i", sdr.string(), "-vf",
                 "zscale=tin=709:min=709:pin=709:rin=tv:t=" + zscaleTransfer +
                     ":m=2020_ncl:p=2020:r=tv:npl=203,format=yuv420p10le",
                 "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                 "log-level=error:lossless=1:keyint=1:colorprim=bt2020:colormatrix=bt2020nc:transfer=" + transfer +
                     extraX265,
                 "-tag:v", "hvc1", file.string()});
}

// Mean SSIM over the clip of file (after the given filters) against reference.
double ssim(const fs::path& file, const std::string& filters, const fs::path& reference) {
    const ChildRun run = testing_support::runProgram(
        QVC_FFMPEG, {QVC_FFMPEG, "-nostdin", "-i", file.string(), "-i", reference.string(), "-lavfi",
                     "[0]" + (filters.empty() ? std::string("null") : filters) + "[a];[a][1]ssim", "-f", "null",
                     "-"});
    const auto at = run.err.rfind("All:");
    EXPECT_NE(at, std::string::npos) << run.err;
    return at == std::string::npos ? 0.0 : std::stod(run.err.substr(at + 4));
}

ChildRun compress(const fs::path& source, const fs::path& output, const std::string& profile) {
    return testing_support::runProgram(QVC_PROGRAM,
                                       {QVC_PROGRAM, source.string(), output.string(), "--profile", profile});
}

// What the eye judges, on one picture: overall brightness, the colour row's saturation,
// each grey patch's brightness and each colour patch's hue, as its mean U and V (which
// saturation and SSIM over mostly grey pictures would not tell from a turned hue or
// swapped chroma).
struct Chroma {
    double u = 0;
    double v = 0;
};
struct Looks {
    double meanLuma = 0;
    double colourSaturation = 0;
    std::array<double, kGreyPatchX.size()> grey{};
    std::array<Chroma, kColourPatch.size()> colour{};
};

// The parts of the picture signalstats measures, each a filter that cuts it out: the
// whole picture, the colour row, the grey patches, the colour patches.
std::vector<std::string> measuredRegions() {
    std::vector<std::string> regions = {"null", kColourRow};
    for (int x : kGreyPatchX) regions.push_back(patchRegion(x, 40));
    for (std::size_t i = 0; i < kColourPatch.size(); ++i) {
        regions.push_back(patchRegion(40 + 150 * static_cast<int>(i), 260));
    }
    return regions;
}

// Text as the value of a filter's option inside a filter graph: escaped for the option,
// then again for the graph.
std::string inFilterGraph(const std::string& text) {
    const auto escape = [](const std::string& s, std::string_view special) {
        std::string escaped;
        for (char ch : s) {
            if (special.find(ch) != std::string_view::npos) escaped += '\\';
            escaped += ch;
        }
        return escaped;
    };
    return escape(escape(text, "\\':"), "\\'[],;");
}

// One pass of ffprobe over file: signalstats of every measured region of one picture
// from the middle of the clip, after the filters that turn it upright, and, when a
// reference is given, the SSIM of every picture against it. What it printed, one line a
// picture and output, is kept as it is, to be read by looksFrom and ssimFrom.
std::string measure(const fs::path& file, const std::string& upright, const std::optional<fs::path>& reference) {
    const std::vector<std::string> regions = measuredRegions();
    std::string graph = "movie=filename=" + inFilterGraph(file.string()) + (upright.empty() ? "" : "," + upright);
    graph += reference ? ",split[picture][clip];[picture]" : ",";
    graph += "select=eq(n\\,15),split=" + std::to_string(regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) graph += "[r" + std::to_string(i) + "]";
    for (std::size_t i = 0; i < regions.size(); ++i) {
        graph += ";[r" + std::to_string(i) + "]" + regions[i] + ",signalstats[out" + std::to_string(i) + "]";
    }
    if (reference) {
        graph += ";movie=filename=" + inFilterGraph(reference->string()) + "[reference];[clip][reference]ssim[out" +
                 std::to_string(regions.size()) + "]";
    }
    const ChildRun run = testing_support::runProgram(
        QVC_FFPROBE, {QVC_FFPROBE, "-v", "error", "-f", "lavfi", "-i", graph, "-show_entries",
                      "frame=stream_index:frame_tags", "-of", "compact"});
    EXPECT_EQ(run.exitCode(), 0) << run.err;
    return run.out;
}

// The tags of each picture in what measure printed ("frame|stream_index=2|tag:key=value|..."),
// by the output it came from, in the order they came.
std::multimap<std::size_t, std::map<std::string, double>> measuredPictures(const std::string& printed) {
    std::multimap<std::size_t, std::map<std::string, double>> pictures;
    for (const std::string& line : splitLines(printed)) {
        std::optional<std::size_t> output;
        std::map<std::string, double> tags;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) {
            const auto eq = field.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "stream_index") output = std::stoul(value);
            if (key.rfind("tag:", 0) == 0) tags[key.substr(4)] = std::stod(value);
        }
        if (output) pictures.emplace(*output, std::move(tags));
    }
    return pictures;
}

Looks looksFrom(const std::string& printed) {
    const auto pictures = measuredPictures(printed);
    const std::size_t regions = measuredRegions().size();
    for (std::size_t i = 0; i < regions; ++i) {
        EXPECT_EQ(pictures.count(i), 1u) << "region " << i << " measured in:\n" << printed;
    }
    // A figure of region i, 0 when it is missing (which the check above reports).
    const auto figure = [&pictures](std::size_t i, const std::string& name) {
        const auto picture = pictures.find(i);
        if (picture == pictures.end()) return 0.0;
        const auto value = picture->second.find("lavfi.signalstats." + name);
        return value == picture->second.end() ? 0.0 : value->second;
    };
    Looks looks;
    looks.meanLuma = figure(0, "YAVG");
    looks.colourSaturation = figure(1, "SATAVG");
    for (std::size_t i = 0; i < looks.grey.size(); ++i) looks.grey[i] = figure(2 + i, "YAVG");
    for (std::size_t i = 0; i < looks.colour.size(); ++i) {
        const std::size_t at = 2 + looks.grey.size() + i;
        looks.colour[i] = {figure(at, "UAVG"), figure(at, "VAVG")};
    }
    return looks;
}

// Mean SSIM over the clip, from what measure printed with a reference.
double ssimFrom(const std::string& printed) {
    const auto pictures = measuredPictures(printed);
    const auto clip = pictures.equal_range(measuredRegions().size());
    double sum = 0;
    int count = 0;
    for (auto picture = clip.first; picture != clip.second; ++picture) {
        const auto all = picture->second.find("lavfi.ssim.All");
        EXPECT_NE(all, picture->second.end());
        if (all == picture->second.end()) continue;
        sum += all->second;
        ++count;
    }
    EXPECT_GT(count, 0) << printed;
    return count == 0 ? 0.0 : sum / count;
}

// Scratch space of each test.
class ColourTest : public testing::Test {
protected:
    fs::path path(const std::string& name) const { return dir_ / name; }

    testing_support::TempDir dir_;
};

struct ColourCase {
    const char* name;
    const char* transfer;      // of the carried picture
    const char* lightLevel;    // x265's content light level, "" for none
    bool turned;               // stored sideways with a quarter-turn display matrix
    double whiteTolerance;     // code values the white patch may lose
};

// Figures seen at the time of writing, 8-bit codes against the SDR picture's: every
// patch up to 75 % exact, 88 % within 3; white 216 against 235 when the peak is the
// assumed 1000 cd/m², 235 when the light level says nothing passes reference white;
// colour-row saturation 96 % to 99 % of the original; SSIM against it 0.9958 to 0.9964.
const ColourCase kColourCases[] = {
    {"PQ", "smpte2084", "", false, 22},
    // Content that never passes reference white, as its light level says: nothing to roll off.
    {"PQ_LightLevel203", "smpte2084", ":max-cll=203,100", false, 3},
    {"HLG", "arib-std-b67", "", false, 22},
    {"HLG_Turned", "arib-std-b67", "", true, 22},
    {"BT2020_SDR", "bt2020-10", "", false, 3},
};

// The case whose name the carried picture of c goes by: the first one carried the same
// way. A carried picture that more than one case starts from is made once, with the
// SDR picture.
const ColourCase& carriedAs(const ColourCase& c) {
    return *std::find_if(std::begin(kColourCases), std::end(kColourCases), [&c](const ColourCase& other) {
        return std::string_view(other.transfer) == c.transfer && std::string_view(other.lightLevel) == c.lightLevel;
    });
}
bool carriedOnce(const ColourCase& c) {
    return std::count_if(std::begin(kColourCases), std::end(kColourCases), [&c](const ColourCase& other) {
               return &carriedAs(other) == &carriedAs(c);
           }) > 1;
}

// What the cases start from: the SDR picture, what measure printed of it, and the
// carried pictures that more than one case starts from.
constexpr const char* kSdrPicture = "sdr.mp4";
constexpr const char* kSdrLooks = "sdr-looks.txt";
fs::path carriedPicture(const fs::path& dir, const ColourCase& c) {
    return dir / (std::string("carried-") + carriedAs(c).name + ".mp4");
}

void makeWhatTheCasesShare(const fs::path& dir) {
    e2e::ffmpeg({"-f", "lavfi", "-i", sdrPicture(), "-vf", "format=yuv420p", "-c:v", "libx264", "-qp", "0",
                 "-preset", "ultrafast", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                 (dir / kSdrPicture).string()});
    if (testing::Test::HasFatalFailure()) return;
    testing_support::writeFile(dir / kSdrLooks, measure(dir / kSdrPicture, "", std::nullopt));
    for (const ColourCase& c : kColourCases) {
        if (carriedOnce(c) && &carriedAs(c) == &c) {
            carryInto(dir / kSdrPicture, carriedPicture(dir, c), c.transfer, c.lightLevel);
        }
    }
}

// Under ctest, a fixture test makes what the cases share once for the whole run, into
// the folder it names in QVC_COLOUR_SHARED, and the cases, each in a process of its own,
// read it there. Run by hand, each process makes its own.
std::optional<fs::path> sharedFolder() {
    const char* folder = std::getenv("QVC_COLOUR_SHARED");
    if (folder == nullptr || *folder == '\0') return std::nullopt;
    return fs::path(folder);
}

TEST(ColourShared, SdrPictureAndWhatIsCarriedOnceAreMade) {
    std::unique_ptr<testing_support::TempDir> own;
    fs::path dir;
    if (const auto shared = sharedFolder()) {
        dir = *shared;
        fs::remove_all(dir);
        fs::create_directories(dir);
    } else {
        own = std::make_unique<testing_support::TempDir>();
        dir = own->path();
    }
    makeWhatTheCasesShare(dir);
    ASSERT_FALSE(HasFatalFailure());
    // Every region of the SDR picture measured.
    const Looks looks = looksFrom(testing_support::readFile(dir / kSdrLooks));
    EXPECT_GT(looks.meanLuma, 16);
}

class ColourCaseTest : public ColourTest, public testing::WithParamInterface<ColourCase> {
protected:
    static void SetUpTestSuite() {
        const auto shared = sharedFolder();
        if (shared && fs::exists(*shared / kSdrLooks)) {
            shared_ = *shared;
        } else {
            own_ = std::make_unique<testing_support::TempDir>();
            shared_ = own_->path();
            makeWhatTheCasesShare(shared_);
        }
        original_ = looksFrom(testing_support::readFile(shared_ / kSdrLooks));
    }
    static void TearDownTestSuite() { own_.reset(); }

    static std::unique_ptr<testing_support::TempDir> own_;
    static fs::path shared_;
    static Looks original_;
};

std::unique_ptr<testing_support::TempDir> ColourCaseTest::own_;
fs::path ColourCaseTest::shared_;
Looks ColourCaseTest::original_;

// How far a colour patch's mean U or V may be from the original's, in code values, and
// its hue, in degrees. HDR's round trip pales saturated green most: V 70 for 58 seen.
constexpr double kChromaTolerance = 16;
constexpr double kHueTolerance = 8;

// The turn from the hue of was to that of seen, in degrees (-180 to 180].
double hueDegrees(const Chroma& seen, const Chroma& was) {
    const double turn = std::atan2(seen.v - 128, seen.u - 128) - std::atan2(was.v - 128, was.u - 128);
    return std::remainder(turn * 180 / M_PI, 360.0);
}

TEST_P(ColourCaseTest, LooksLikeTheSdrPicture) {
    const ColourCase& c = GetParam();
    const fs::path sdr = shared_ / kSdrPicture;
    const fs::path carried = carriedOnce(c) ? carriedPicture(shared_, c) : path(std::string(c.name) + "-carried.mp4");
    if (!carriedOnce(c)) carryInto(sdr, carried, c.transfer, c.lightLevel);
    fs::path source = carried;
    if (c.turned) {
        source = path(std::string(c.name) + ".mp4");
        e2e::ffmpeg({"-i", carried.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", source.string()});
    }
    ASSERT_FALSE(HasFatalFailure());
    const fs::path output = path(std::string(c.name) + "-out.mp4");
    const ChildRun run = compress(source, output, "camera-high");
    ASSERT_EQ(run.exitCode(), 0) << run.err;
    EXPECT_EQ(run.err, "");

    // Shown upright the picture is portrait; turned back it lines up with the original.
    const std::string measured = measure(output, c.turned ? "transpose=clock" : "", sdr);
    const Looks looks = looksFrom(measured);
    EXPECT_NEAR(looks.meanLuma, original_.meanLuma, 5.0);
    EXPECT_GE(looks.colourSaturation, 0.85 * original_.colourSaturation)
        << looks.colourSaturation << " against " << original_.colourSaturation;
    EXPECT_LE(looks.colourSaturation, 1.1 * original_.colourSaturation);
    for (std::size_t i = 0; i + 1 < looks.grey.size(); ++i) {
        EXPECT_NEAR(looks.grey[i], original_.grey[i], i + 2 < looks.grey.size() ? 3.0 : 5.0)
            << "patch " << kGreyPatchColour[i];
    }
    EXPECT_NEAR(looks.grey.back(), original_.grey.back(), c.whiteTolerance) << "white";
    double chromaOff = 0;
    double hueOff = 0;
    for (std::size_t i = 0; i < looks.colour.size(); ++i) {
        const Chroma& seen = looks.colour[i];
        const Chroma& was = original_.colour[i];
        EXPECT_NEAR(seen.u, was.u, kChromaTolerance) << "U of patch " << kColourPatch[i];
        EXPECT_NEAR(seen.v, was.v, kChromaTolerance) << "V of patch " << kColourPatch[i];
        EXPECT_NEAR(hueDegrees(seen, was), 0, kHueTolerance) << "hue of patch " << kColourPatch[i];
        chromaOff = std::max({chromaOff, std::abs(seen.u - was.u), std::abs(seen.v - was.v)});
        hueOff = std::max(hueOff, std::abs(hueDegrees(seen, was)));
    }
    const double similarity = ssimFrom(measured);
    EXPECT_GE(similarity, 0.99);
    std::printf("%s: luma %.1f (original %.1f), colour saturation %.1f%% of the original, grey patches", c.name,
                looks.meanLuma, original_.meanLuma, 100 * looks.colourSaturation / original_.colourSaturation);
    for (std::size_t i = 0; i < looks.grey.size(); ++i) std::printf(" %.0f/%.0f", looks.grey[i], original_.grey[i]);
    std::printf(", colour patches' U and V within %.1f and hue within %.1f degrees, SSIM %.4f\n", chromaOff, hueOff,
                similarity);
}

INSTANTIATE_TEST_SUITE_P(Sources, ColourCaseTest, testing::ValuesIn(kColourCases),
                         [](const testing::TestParamInfo<ColourCase>& param) { return std::string(param.param.name); });

// SDR sources, tagged or not, are drawn exactly as before HDR handling came in: against
// outputs of that code kept beside this test.
TEST_F(ColourTest, SdrAndUntaggedSourcesComeOutAsBefore) {
    struct Kept {
        const char* expectation;
        std::vector<std::string> makeSource;
    };
    const Kept kept[] = {
        {"sdr-bt709.mp4",
         {"-f", "lavfi", "-i", sdrPicture(), "-vf", "format=yuv420p", "-c:v", "libx264", "-qp", "0", "-preset",
          "ultrafast", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"}},
        // Untagged and below HD: read as BT.601.
        {"untagged-sd.mp4",
         {"-f", "lavfi", "-i", sdrPicture(), "-vf", "scale=640:360,format=yuv420p", "-c:v", "libx264", "-qp", "0",
          "-preset", "ultrafast"}},
    };
    for (const Kept& k : kept) {
        SCOPED_TRACE(k.expectation);
        const fs::path source = path(std::string("before-") + k.expectation);
        std::vector<std::string> arguments = k.makeSource;
        arguments.push_back(source.string());
        e2e::ffmpeg(arguments);
        const fs::path output = path(std::string("after-") + k.expectation);
        const ChildRun run = compress(source, output, "camera-optimized");
        ASSERT_EQ(run.exitCode(), 0) << run.err;
        EXPECT_GE(ssim(output, "", fs::path(QVC_TEST_DATA) / k.expectation), 0.999);
    }
}

// The first picture of file after filters, as raw bytes of the given pixel format.
std::string firstPicture(const fs::path& file, const std::string& filters) {
    const ChildRun run = testing_support::runProgram(
        QVC_FFMPEG, {QVC_FFMPEG, "-nostdin", "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf", filters,
                     "-f", "rawvideo", "-"});
    EXPECT_EQ(run.exitCode(), 0) << run.err;
    return run.out;
}

// The first picture's luma expanded to full range, as the eye meets it: the whole
// picture's mean, the spread (standard deviation) of its top 40 % of rows, where a
// phone's sky is, and the share of it at 250 or more, which SDR shows as flat white.
struct Highlights {
    double mean = 0;
    double topSpread = 0;
    double clippedPercent = 0;
};

Highlights highlightsOf(const fs::path& file, int width, int height) {
    const std::string luma = firstPicture(file, "scale=in_range=tv:out_range=pc,format=gray");
    Highlights h;
    EXPECT_EQ(luma.size(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    if (luma.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return h;
    const auto code = [&luma](std::size_t i) { return static_cast<double>(static_cast<std::uint8_t>(luma[i])); };
    double sum = 0;
    std::size_t clipped = 0;
    for (std::size_t i = 0; i < luma.size(); ++i) {
        sum += code(i);
        if (code(i) >= 250) ++clipped;
    }
    h.mean = sum / static_cast<double>(luma.size());
    h.clippedPercent = 100.0 * static_cast<double>(clipped) / static_cast<double>(luma.size());
    const std::size_t top = static_cast<std::size_t>(width) * static_cast<std::size_t>(height * 2 / 5);
    double topSum = 0;
    for (std::size_t i = 0; i < top; ++i) topSum += code(i);
    const double topMean = topSum / static_cast<double>(top);
    double squares = 0;
    for (std::size_t i = 0; i < top; ++i) squares += (code(i) - topMean) * (code(i) - topMean);
    h.topSpread = std::sqrt(squares / static_cast<double>(top));
    return h;
}

struct RealClip {
    const char* file;   // in data/
    int width;          // of the output, upright
    int height;
    double topSpreadAtLeast;
    double clippedPercentAtMost;
};

// Figures of the upright first picture under camera-high. For comparison, the same
// picture through a common filmic curve (zscale to linear light with reference white at
// 100 cd/m², Hable, no desaturation): sky top spread 20.4, 0.4 % at 250 or more; chart
// 0.0 %. The share at 250 or more may be at most that curve's plus 0.5 points. Seen at
// the time of writing: sky mean 191.9, top spread 11.0, 0.33 %; chart mean 153.2,
// 0.05 %. The curve that ended on SDR white and pulled highlights towards grey gave
// 193.0, 11.9, 8.1 % and 154.5, 1.6 %: a sky of flat white patches. The filmic curve's
// top spread is not asked for: it comes from darkening everything from mid grey up
// (the sky's mean luma 169 for 193), which the synthetic picture's greys above forbid;
// the floor here catches a curve that flattens the sky further.
const RealClip kRealClips[] = {
    {"dolbyVision-hdr.MOV", 720, 1280, 10.5, 0.9},
    {"hlg10-color-test.mp4", 1920, 1080, 0, 0.5},
};

class RealClipTest : public ColourTest, public testing::WithParamInterface<RealClip> {};

TEST_P(RealClipTest, HighlightsStayOffSdrWhite) {
    const RealClip& c = GetParam();
    const fs::path output = path(std::string("real-") + c.file + ".mp4");
    const ChildRun run = compress(fs::path(QVC_TEST_DATA) / c.file, output, "camera-high");
    ASSERT_EQ(run.exitCode(), 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Highlights h = highlightsOf(output, c.width, c.height);
    EXPECT_GE(h.topSpread, c.topSpreadAtLeast);
    EXPECT_LE(h.clippedPercent, c.clippedPercentAtMost);
    std::printf("%s: mean %.1f, top 40 %% spread %.1f, %.2f %% at 250 or more\n", c.file, h.mean, h.topSpread,
                h.clippedPercent);
}

INSTANTIATE_TEST_SUITE_P(PhoneHlg, RealClipTest, testing::ValuesIn(kRealClips),
                         [](const testing::TestParamInfo<RealClip>& param) {
                             std::string name = param.param.file;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// The chart clip's colour checker, first picture (1920x1080, video range): the centres
// of its six grey patches (white to black, on one row) and of its eighteen colour ones.
constexpr std::array<int, 6> kChartColumnX = {292, 536, 783, 1025, 1271, 1518};
constexpr int kChartGreyRowY = 863;
constexpr std::array<int, 3> kChartColourRowY = {135, 378, 620};
// The greys as the curve that ended on SDR white drew them, white to black; the three
// darker ones are below the roll-off and must not move.
constexpr std::array<double, 6> kChartGreysBefore = {230.3, 228.5, 223.4, 191.6, 125.8, 68.7};
// The colour patches' mean chroma (distance of U, V from neutral) as that curve drew it.
constexpr double kChartChromaBefore = 69.2;

TEST_F(ColourTest, PhoneChartKeepsItsGreysAndColours) {
    const fs::path output = path("real-chart.mp4");
    const ChildRun run = compress(fs::path(QVC_TEST_DATA) / "hlg10-color-test.mp4", output, "camera-high");
    ASSERT_EQ(run.exitCode(), 0) << run.err;
    const std::string picture = firstPicture(output, "format=yuv444p");
    constexpr std::size_t kPlane = 1920 * 1080;
    ASSERT_EQ(picture.size(), 3 * kPlane);
    // Mean of one plane over the 100x100 square around a centre.
    const auto mean = [&picture](std::size_t plane, int cx, int cy) {
        double sum = 0;
        for (int y = cy - 50; y < cy + 50; ++y) {
            for (int x = cx - 50; x < cx + 50; ++x) {
                sum += static_cast<std::uint8_t>(picture[plane * kPlane + static_cast<std::size_t>(y) * 1920 +
                                                         static_cast<std::size_t>(x)]);
            }
        }
        return sum / 10000;
    };
    std::array<double, 6> greys{};
    for (std::size_t i = 0; i < greys.size(); ++i) greys[i] = mean(0, kChartColumnX[i], kChartGreyRowY);
    // Seen at the time of writing: 227.4 226.4 222.1 191.6 125.7 68.7; the lightest
    // three sit higher in the roll-off now and came 1 to 3 codes down, a step apart.
    for (std::size_t i = 0; i + 1 < greys.size(); ++i) {
        EXPECT_GE(greys[i] - greys[i + 1], 0.5) << "grey patches " << i << " and " << i + 1;
    }
    for (std::size_t i = 3; i < greys.size(); ++i) {
        EXPECT_NEAR(greys[i], kChartGreysBefore[i], 1.5) << "grey patch " << i;
    }
    double chroma = 0;
    for (int y : kChartColourRowY) {
        for (int x : kChartColumnX) chroma += std::hypot(mean(1, x, y) - 128, mean(2, x, y) - 128);
    }
    chroma /= static_cast<double>(kChartColourRowY.size() * kChartColumnX.size());
    // Seen at the time of writing: 72.7, the bright yellow no longer paled.
    EXPECT_GE(chroma, kChartChromaBefore);
    std::printf("chart greys %.1f %.1f %.1f %.1f %.1f %.1f, colour patches' chroma %.1f (before %.1f)\n", greys[0],
                greys[1], greys[2], greys[3], greys[4], greys[5], chroma, kChartChromaBefore);
}

}  // namespace

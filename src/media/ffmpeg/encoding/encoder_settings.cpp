/*
 * Turns one input's settings dictionary into a VideoConfig or AudioConfig, refusing on the first
 * problem found. Each parser first rejects keys outside its known list. It then reads values
 * through typed, which tells an absent key from one of the wrong type. Nested dictionaries come
 * through nestedOrNull and are handed to helpers that fill the config passed by reference. The
 * derived helpers keyFrameInterval, bitsPerPixelPerFrame and x264Params turn the parsed numbers
 * into encoder parameters.
 */
#include "media/ffmpeg/encoding/encoder_settings.h"

#include <climits>
#include <cmath>
#include <string>
#include <variant>

#include "media/ffmpeg/libav.h"
#include "media/keys.h"
#include "media/values.h"

namespace media::ff {
namespace {

// H.264 levels top out at 8192 pixels a side; leave room but refuse absurd sizes
// before they reach an allocator.
constexpr std::int64_t kMaxDimension = 16384;

// The value under key when it is there with type T; an error when it is there with
// another type; none when it is absent.
template <class T>
Result<std::optional<T>> typed(const Settings& settings, const char* key) {
    const SettingsValue* value = settings.find(key);
    if (value == nullptr) return std::optional<T>{};
    // std::get_if gives null when the variant holds another alternative, so an integer stored
    // under a key read as double is refused, not converted.
    if (const T* p = std::get_if<T>(value)) return std::optional<T>{*p};
    return mediaError(std::string("the setting ") + key + " has the wrong type");
}

Result<const Settings*> nestedOrNull(const Settings& settings, const char* key) {
    const SettingsValue* value = settings.find(key);
    // Absence is a success carrying a null pointer; callers then skip that section and keep the
    // config defaults.
    if (value == nullptr) return static_cast<const Settings*>(nullptr);
    const Settings* nested = settings.nested(key);
    // A key that is present but does not hold a dictionary is an error, not an absence.
    if (nested == nullptr) return mediaError(std::string("the setting ") + key + " is not a dictionary");
    return nested;
}

// Refuses a dictionary holding any key outside the known set.
template <std::size_t N>
std::optional<Error> onlyKnownKeys(const Settings& settings, const char* const (&known)[N]) {
    // Each entry's key is compared with every known name; the first unknown one met in entries()
    // order is the one reported.
    for (const auto& [key, value] : settings.entries()) {
        bool found = false;
        for (const char* k : known) found = found || key == k;
        if (!found) return mediaError("unsupported setting " + key);
    }
    return std::nullopt;
}

std::optional<Error> readDimension(const Settings& settings, const char* key, int& out) {
    auto v = typed<std::int64_t>(settings, key);
    if (!v) return v.error();
    if (!v.value()) return mediaError(std::string("the setting ") + key + " is missing");
    // Example: 1080 passes; 1081, 0 and 16386 are refused, and so is a missing key.
    const std::int64_t n = *v.value();
    // 4:2:0 pictures need even sizes.
    if (n < 2 || n > kMaxDimension || n % 2 != 0) {
        return mediaError(std::string("the setting ") + key + " is not an even size from 2 to 16384");
    }
    out = static_cast<int>(n);
    return std::nullopt;
}

std::optional<Error> readEncoderSpecification(const Settings& spec, VideoConfig& config) {
    const char* const known[] = {kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder,
                                 kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder};
    if (auto e = onlyKnownKeys(spec, known)) return e;
    auto enable = typed<bool>(spec, kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder);
    if (!enable) return enable.error();
    auto require = typed<bool>(spec, kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder);
    if (!require) return require.error();
    // Require is read before enable is combined with it, so require true with enable false or
    // absent yields both flags true.
    config.requireHardware = require.value().value_or(false);
    // Requiring hardware implies allowing it.
    config.enableHardware = enable.value().value_or(false) || config.requireHardware;
    return std::nullopt;
}

std::optional<Error> readColorProperties(const Settings& colors, VideoConfig& config) {
    const char* const known[] = {AVVideoColorPrimariesKey, AVVideoTransferFunctionKey, AVVideoYCbCrMatrixKey};
    if (auto e = onlyKnownKeys(colors, known)) return e;
    const std::pair<const char*, const char*> wanted[] = {
        {AVVideoColorPrimariesKey, AVVideoColorPrimaries_ITU_R_709_2},
        {AVVideoTransferFunctionKey, AVVideoTransferFunction_ITU_R_709_2},
        {AVVideoYCbCrMatrixKey, AVVideoYCbCrMatrix_ITU_R_709_2},
    };
    // BT.709 is the one colour space we tag, and only all three at once: the MP4
    // colour box carries the three together.
    for (const auto& [key, value] : wanted) {
        // Once a colour dictionary is present it must name all three; an empty one fails at its
        // first key as missing.
        auto v = typed<std::string>(colors, key);
        if (!v) return v.error();
        if (!v.value()) return mediaError(std::string("the colour setting ") + key + " is missing");
        if (*v.value() != value) return mediaError(std::string("unsupported value for ") + key);
    }
    // Reached only when all three keys matched, so an absent colour dictionary leaves tagBT709
    // false.
    config.tagBT709 = true;
    return std::nullopt;
}

std::optional<Error> readCompressionProperties(const Settings& props, VideoConfig& config) {
    const char* const known[] = {AVVideoAverageBitRateKey, AVVideoProfileLevelKey,
                                 AVVideoExpectedSourceFrameRateKey, AVVideoMaxKeyFrameIntervalDurationKey,
                                 AVVideoAllowFrameReorderingKey};
    if (auto e = onlyKnownKeys(props, known)) return e;

    auto bitRate = typed<std::int64_t>(props, AVVideoAverageBitRateKey);
    if (!bitRate) return bitRate.error();
    if (bitRate.value()) {
        const std::int64_t b = *bitRate.value();
        // The rate in kbit/s must fit in an int, so b/1000 above INT_MAX is refused. A present
        // rate is never left at 0: 0 and 500 both become 1000.
        if (b < 0 || b / 1000 > INT_MAX) return mediaError("the average bit rate is out of range");
        // A planned rate below what the encoder can count (the planning yields 0 for a
        // source of less than 1 bit/s) gets the smallest rate it can produce.
        config.bitRate = b < kMinVideoBitRate ? kMinVideoBitRate : b;
    }

    auto profile = typed<std::string>(props, AVVideoProfileLevelKey);
    if (!profile) return profile.error();
    // An absent profile is accepted; only another value is refused.
    if (profile.value() && *profile.value() != AVVideoProfileLevelH264HighAutoLevel) {
        return mediaError("unsupported profile level " + *profile.value());
    }

    // The frame rate is read before the key-frame interval, so gopSize is computed from it, or
    // from the 30 set by parseVideoSettings when it is absent.
    auto fps = typed<double>(props, AVVideoExpectedSourceFrameRateKey);
    if (!fps) return fps.error();
    if (fps.value()) {
        const double f = *fps.value();
        if (!std::isfinite(f) || f <= 0 || f > 1000) return mediaError("the expected frame rate is out of range");
        config.frameRate = f;
    }

    auto keySeconds = typed<double>(props, AVVideoMaxKeyFrameIntervalDurationKey);
    if (!keySeconds) return keySeconds.error();
    if (keySeconds.value()) {
        const double k = *keySeconds.value();
        if (!std::isfinite(k) || k < 0) return mediaError("the key-frame interval is out of range");
        // Example: 2 s at 30 fps starts from floor(60) = 60 frames, before the spacing check in
        // keyFrameInterval.
        config.gopSize = keyFrameInterval(k, config.frameRate);
    }

    auto reorder = typed<bool>(props, AVVideoAllowFrameReorderingKey);
    if (!reorder) return reorder.error();
    // An absent key means reordering is allowed.
    config.allowFrameReordering = reorder.value().value_or(true);
    return std::nullopt;
}

}  // namespace

double bitsPerPixelPerFrame(const VideoConfig& config) {
    const double pixelsPerSecond = static_cast<double>(config.width) * config.height * config.frameRate;
    // The negated comparison also returns 0 when the product is NaN. Example: 200,000 bit/s at
    // 1920x1080 and 30 fps is 200000 / 62,208,000 ≈ 0.0032.
    if (config.bitRate <= 0 || !(pixelsPerSecond > 0)) return 0;
    return static_cast<double>(config.bitRate) / pixelsPerSecond;
}

const char* x264Params(double bitsPerPixelPerFrame) {
    // At 0.0032, below kLowRateBitsPerPixel, the finer-search list is chosen; 0 (unknown) keeps
    // the normal list.
    if (bitsPerPixelPerFrame > 0 && bitsPerPixelPerFrame < kLowRateBitsPerPixel) return kX264LowRateParams;
    return kX264Params;
}

int keyFrameInterval(double keyFrameSeconds, double frameRate) {
    const double frames = std::floor(keyFrameSeconds * frameRate);
    // A zero interval, a product below 1 or NaN gives 1; counts above a million are capped before
    // the int conversion.
    if (!(frames >= 1)) return 1;
    if (frames > 1e6) return 1000000;
    // The check below only lowers n and never takes it under 1.
    int n = static_cast<int>(frames);
    // The frames are spaced by the duration rounded to whole timescale units, which
    // can be a hair longer than 1/frameRate: keep n of them within the interval.
    const double spacing = Time::fromSeconds(1.0 / frameRate, kFrameTimescale).seconds();
    while (n > 1 && n * spacing > keyFrameSeconds) --n;
    return n;
}

Result<VideoConfig> parseVideoSettings(const Settings& settings) {
    const char* const known[] = {AVVideoCodecKey,        AVVideoEncoderSpecificationKey, AVVideoWidthKey,
                                 AVVideoHeightKey,       AVVideoColorPropertiesKey,
                                 AVVideoCompressionPropertiesKey};
    // Unknown top-level keys are refused before any value is read.
    if (auto e = onlyKnownKeys(settings, known)) return *e;

    auto codec = typed<std::string>(settings, AVVideoCodecKey);
    if (!codec) return codec.error();
    if (!codec.value()) return mediaError("the video codec is missing");
    // The codec must be present and H.264; anything else is refused by name.
    if (*codec.value() != AVVideoCodecTypeH264) return mediaError("unsupported video codec " + *codec.value());

    VideoConfig config;
    // Width is read before height, so when both are bad the width error is the one returned.
    if (auto e = readDimension(settings, AVVideoWidthKey, config.width)) return *e;
    if (auto e = readDimension(settings, AVVideoHeightKey, config.height)) return *e;

    auto spec = nestedOrNull(settings, AVVideoEncoderSpecificationKey);
    if (!spec) return spec.error();
    if (spec.value() != nullptr) {
        if (auto e = readEncoderSpecification(*spec.value(), config)) return *e;
    }

    auto colors = nestedOrNull(settings, AVVideoColorPropertiesKey);
    if (!colors) return colors.error();
    if (colors.value() != nullptr) {
        if (auto e = readColorProperties(*colors.value(), config)) return *e;
    }

    // Without an expected rate, rate control assumes 30 frames per second.
    config.frameRate = 30;
    // frameRate is 30 at this point, so a compression section without an expected rate still
    // derives gopSize from 30 fps.
    auto props = nestedOrNull(settings, AVVideoCompressionPropertiesKey);
    if (!props) return props.error();
    if (props.value() != nullptr) {
        if (auto e = readCompressionProperties(*props.value(), config)) return *e;
    }
    return config;
}

Result<AudioConfig> parseAudioSettings(const Settings& settings) {
    const char* const known[] = {AVFormatIDKey, AVNumberOfChannelsKey, AVChannelLayoutKey, AVSampleRateKey,
                                 AVEncoderBitRateKey};
    // The same unknown-key refusal as for video, with the sound keys.
    if (auto e = onlyKnownKeys(settings, known)) return *e;

    auto format = typed<std::uint32_t>(settings, AVFormatIDKey);
    if (!format) return format.error();
    // A missing format is refused just like a format other than AAC.
    if (!format.value() || *format.value() != kAudioFormatMPEG4AAC) return mediaError("the sound format is not AAC");

    auto channels = typed<std::int64_t>(settings, AVNumberOfChannelsKey);
    if (!channels) return channels.error();
    // The channel count is required and must be exactly one.
    if (!channels.value() || *channels.value() != 1) return mediaError("the sound must have exactly one channel");

    auto layout = typed<Bytes>(settings, AVChannelLayoutKey);
    if (!layout) return layout.error();
    if (layout.value()) {
        // The record starts with the layout tag, the channel bitmap and the number of
        // channel descriptions, each a little-endian 32-bit number.
        const Bytes& b = *layout.value();
        auto word = [&b](std::size_t at) {
            return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
                   static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
        };
        // The size check comes first, so the word reads never run past a record shorter than 12
        // bytes. The bitmap word is not checked, and bytes after the first 12 are ignored.
        if (b.size() < 12 || word(0) != kAudioChannelLayoutTag_Mono || word(8) != 0) {
            return mediaError("the channel layout is not mono");
        }
    }

    auto rate = typed<double>(settings, AVSampleRateKey);
    if (!rate) return rate.error();
    // The rate is compared exactly as a double: 48000.0 passes, while 44100.0 and an absent rate
    // are refused.
    if (!rate.value() || *rate.value() != kAudioSampleRate) return mediaError("the sample rate is not 48000");

    auto bitRate = typed<std::int64_t>(settings, AVEncoderBitRateKey);
    if (!bitRate) return bitRate.error();
    if (!bitRate.value()) return mediaError("the sound bit rate is missing");
    // Both bounds are inclusive, so 16000 and 192000 are accepted.
    if (*bitRate.value() < kMinAacBitRate || *bitRate.value() > kMaxAacBitRate) {
        return mediaError("the sound bit rate is outside " + std::to_string(kMinAacBitRate) + " to " +
                       std::to_string(kMaxAacBitRate));
    }
    // Only the bit rate is carried on, since format, channel count and sample rate were all
    // required to hold fixed values.
    return AudioConfig{*bitRate.value()};
}

}  // namespace media::ff

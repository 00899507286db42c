// The media framework on FFmpeg: each factory call goes straight to the file that
// holds what it makes, in the folder of its concern.
#include "media/ffmpeg/decoding/reader.h"
#include "media/ffmpeg/decoding/stream_decoder.h"
#include "media/ffmpeg/decoding/video_output.h"
#include "media/ffmpeg/encoding/hardware_devices.h"
#include "media/ffmpeg/encoding/video_encoder.h"
#include "media/ffmpeg/libav.h"
#include "media/ffmpeg/probe/asset.h"
#include "media/ffmpeg/sound/audio_output.h"
#include "media/ffmpeg/writing/writer.h"
#include "media/ffmpeg_framework.h"

namespace media {
namespace {

// Each override forwards to a free function in media::ff, so the state those functions keep (the
// held input, the prepared hardware, the opened-encoder flag) belongs to the process, not to this
// object.
class FFmpegFramework final : public Framework {
public:
    // Runs before any factory call through this object can reach the libraries.
    FFmpegFramework() { ff::silenceLibraryLogs(); }

    AssetPtr makeURLAsset(const std::filesystem::path& url, const Settings& options) override {
        return ff::makeAsset(url, options);
    }
    Result<AssetReaderPtr> makeAssetReader(const AssetPtr& asset) override { return ff::makeReader(asset); }
    Result<AssetWriterPtr> makeAssetWriter(const std::filesystem::path& url, FileType type) override {
        return ff::makeWriter(url, type);
    }
    std::shared_ptr<AssetReaderVideoCompositionOutput> makeVideoCompositionOutput(
        const std::vector<AssetTrackPtr>& videoTracks, const Settings& videoSettings) override {
        return ff::makeVideoCompositionOutput(videoTracks, videoSettings);
    }
    std::shared_ptr<AssetReaderAudioMixOutput> makeAudioMixOutput(const std::vector<AssetTrackPtr>& audioTracks,
                                                                  const Settings& audioSettings) override {
        return ff::makeAudioMixOutput(audioTracks, audioSettings);
    }
    AssetWriterInputPtr makeAssetWriterInput(MediaType type, const Settings& outputSettings) override {
        return ff::makeWriterInput(type, outputSettings);
    }
    Result<std::size_t> countTracks(const std::filesystem::path& url, MediaType type) override {
        return ff::countListedTracks(url, type);
    }
    // Meant to be called once, before the job confines itself; the render nodes and drivers it
    // prepares stay for the life of the process.
    HardwareAccess prepareHardware() override { return ff::prepareHardwareEncoders(); }
    // Process-wide: true once any hardware encoder has been opened, whichever framework object
    // asked, and false before any video encoder is made.
    bool usesHardwareEncoder() const override { return ff::hardwareEncoderOpened(); }
    // A second call closes the file held before; a path that is not a regular file leaves nothing
    // held.
    void holdInput(const std::filesystem::path& url) override { ff::holdInputFile(url); }
};

}  // namespace

std::unique_ptr<Framework> makeFFmpegFramework() { return std::make_unique<FFmpegFramework>(); }

}  // namespace media

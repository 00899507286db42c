/*
 * Answers questions about a media file's tracks from one probed description of the file, kept by a
 * shared AssetCore. AssetCore holds the path, a mutex and three cached results (the probed source,
 * measured data rates, and which sound streams have packets), each filled through a get() call
 * given the work that produces it. FileAsset builds FileTracks that share that core and source,
 * and each track reads its figures from its own stream record. The costlier measurements run only
 * when a track's own figures fall short. countListedTracks counts tracks from the container header
 * alone, and falls back to the full probe when the container has no header.
 */
#include "media/ffmpeg/probe/asset.h"

#include "media/ffmpeg/probe/probe.h"
#include "media/ffmpeg/input/input.h"
#include "media/ffmpeg/probe/track_values.h"

namespace media::ff {

Result<std::shared_ptr<const SourceInfo>> AssetCore::source() {
    std::lock_guard lock(mutex_);
    return source_.get([this] { return probeSource(path_, preciseDuration_); });
}

// source() is called before this method takes the lock, because source() locks the same mutex_
// itself.
Result<double> AssetCore::measuredDataRate(int streamIndex) {
    auto src = source();
    if (!src) return src.error();
    std::lock_guard lock(mutex_);
    const auto& rates = rates_.get([&src] { return measureDataRates(*src.value()); });
    if (!rates) return rates.error();
    // The measured rates are indexed by the stream's index in the container, not by its place
    // among the tracks.
    return rates.value()[static_cast<std::size_t>(streamIndex)];
}

Result<bool> AssetCore::soundHasPackets(int streamIndex) {
    auto src = source();
    if (!src) return src.error();
    std::lock_guard lock(mutex_);
    const auto& found = soundWithPackets_.get([&src] {
        // Every sound stream at once: one pass answers them all.
        std::vector<int> sound;
        for (const StreamInfo& stream : src.value()->streams) {
            if (stream.type == AVMEDIA_TYPE_AUDIO) sound.push_back(stream.index);
        }
        return streamsWithPackets(*src.value(), sound);
    });
    if (!found) return found.error();
    // Like the rates, the answers are indexed by stream index. Each element is cast to bool.
    return static_cast<bool>(found.value()[static_cast<std::size_t>(streamIndex)]);
}

Result<Time> FileAsset::loadDuration() {
    auto src = core_->source();
    if (!src) return src.error();
    return src.value()->duration();
}

namespace {

// Whether a stream is a track of the type: a cover picture is no video track.
bool isTrackOf(MediaType type, AVMediaType kind, bool attachedPicture) {
    return type == MediaType::Video ? kind == AVMEDIA_TYPE_VIDEO && !attachedPicture : kind == AVMEDIA_TYPE_AUDIO;
}

}  // namespace

// Streams are visited in the container's order, so tracks keep that order. Each track holds the
// same core and source as the asset.
Result<std::vector<AssetTrackPtr>> FileAsset::loadTracks(MediaType type) {
    auto src = core_->source();
    if (!src) return src.error();
    std::vector<AssetTrackPtr> tracks;
    for (const StreamInfo& stream : src.value()->streams) {
        if (isTrackOf(type, stream.type, stream.attachedPicture)) {
            tracks.push_back(std::make_shared<FileTrack>(core_, src.value(), stream.index, type));
        }
    }
    return tracks;
}

Result<TimeRange> FileTrack::loadTimeRange() {
    // A sound track without a single sample is still given a length by the library (the
    // container's); it is empty.
    if (type_ == MediaType::Audio) {
        auto hasPackets = core_->soundHasPackets(index_);
        if (!hasPackets) return hasPackets.error();
        if (!hasPackets.value()) return TimeRange{Time::zero(), Time::zero()};
    }
    // Every other track takes its range from the probed stream.
    return streamTimeRange(*source_, stream());
}

Result<Size> FileTrack::loadNaturalSize() {
    if (type_ != MediaType::Video) return Size{0, 0};
    return naturalSize(stream());
}

Result<AffineTransform> FileTrack::loadPreferredTransform() {
    // A stream without a display matrix is drawn as stored. Otherwise the matrix is turned into a
    // transform relative to the stream's natural size.
    if (type_ != MediaType::Video || !stream().displayMatrix) return AffineTransform::identity();
    return transformFromDisplayMatrix(*stream().displayMatrix, naturalSize(stream()));
}

Result<float> FileTrack::loadNominalFrameRate() {
    if (type_ != MediaType::Video) return 0.0f;
    return nominalFrameRate(stream());
}

// Tried in order of cost: the container's own figure, then the indexed bytes over the stream's
// length, then a rate measured from the data by AssetCore.
Result<float> FileTrack::loadEstimatedDataRate() {
    const StreamInfo& s = stream();
    // A container's rate for a stream whose claimed length was cut was worked out from
    // that length (MP4's is the bytes over it): not a measure of the data.
    if (s.bitRate > 0 && !s.lengthCut) return static_cast<float>(s.bitRate);
    if (s.indexedBytes > 0) {
        const double rate = rateOf(s.indexedBytes, streamTimeRange(*source_, s).duration.seconds());
        if (rate > 0) return static_cast<float>(rate);
    }
    auto measured = core_->measuredDataRate(index_);
    if (!measured) return measured.error();
    return static_cast<float>(measured.value());
}

Result<std::vector<FormatDescription>> FileTrack::loadFormatDescriptions() {
    const AVCodecParameters* par = stream().parameters.get();
    FormatDescription description;
    description.mediaType = type_;
    // A nonzero codec tag is preferred. Without one, the codec id stands in as the code.
    description.codecType = par->codec_tag != 0 ? par->codec_tag : static_cast<std::uint32_t>(par->codec_id);
    if (type_ == MediaType::Audio) {
        AudioStreamBasicDescription asbd;
        asbd.sampleRate = par->sample_rate;
        asbd.formatID = description.codecType;
        // Negative counts (unknown values) become 0 before the unsigned cast, instead of wrapping
        // to huge numbers.
        asbd.channelsPerFrame = static_cast<std::uint32_t>(std::max(par->ch_layout.nb_channels, 0));
        asbd.framesPerPacket = static_cast<std::uint32_t>(std::max(par->frame_size, 0));
        asbd.bitsPerChannel = static_cast<std::uint32_t>(std::max(par->bits_per_raw_sample, 0));
        description.audio = asbd;
    }
    return std::vector<FormatDescription>{description};
}

const FileTrack* firstFileTrack(const std::vector<AssetTrackPtr>& tracks) {
    // This returns null when there are no tracks or when the first track is not a FileTrack.
    return tracks.empty() ? nullptr : dynamic_cast<const FileTrack*>(tracks.front().get());
}

const SourceInfo* firstTrackSource(const std::vector<AssetTrackPtr>& tracks) {
    const FileTrack* first = firstFileTrack(tracks);
    return first != nullptr ? first->source().get() : nullptr;
}

Result<std::size_t> countListedTracks(const std::filesystem::path& url, MediaType type) {
    // The input is opened only to read its list of streams, without the full probe.
    auto opened = openInput(url, nullptr, nullptr);
    if (!opened) return opened.error();
    const AVFormatContext* context = opened.value().get();
    // A container without a header of its tracks (MPEG program and transport streams)
    // shows them only in its packets: the whole probe finds them.
    if ((context->ctx_flags & AVFMTCTX_NOHEADER) != 0) {
        // The input is closed before the full probe opens the file again.
        opened.value().reset();
        auto tracks = makeAsset(url, Settings{})->loadTracks(type);
        if (!tracks) return tracks.error();
        return tracks.value().size();
    }
    std::size_t count = 0;
    // isTrackOf is the same rule loadTracks uses, so both paths count the same streams.
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (isTrackOf(type, stream->codecpar->codec_type, (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0)) {
            ++count;
        }
    }
    return count;
}

AssetPtr makeAsset(const std::filesystem::path& url, const Settings& options) {
    // Without the key, durations come from the faster, less precise probe.
    const bool precise = options.get<bool>(AVURLAssetPreferPreciseDurationAndTimingKey).value_or(false);
    return std::make_shared<FileAsset>(std::make_shared<AssetCore>(url, precise));
}

}  // namespace media::ff

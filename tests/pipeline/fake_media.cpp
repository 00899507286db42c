/*
 * Imitates the media framework for tests: Framework makes assets, a reader, a writer and their
 * outputs and inputs, and every object shares one World that holds the Script, a log of calls and
 * what the code under test handed in. Each object answers from the script and logs its call, and
 * tests read calls(), seen() and the per-input records under the world's mutex. Reader outputs
 * give out Buffers only after a successful startReading and until cancelReading. Each Buffer
 * counts itself in liveBuffers, so an input can record how many were alive at each append. Writer
 * inputs run the pump's block on its queue, become not ready after appendsPerReadiness appends,
 * and keep rescheduling until they are finished, plus one more run. makeAssetWriter must come
 * first for makeURLAsset to recognise the output path and for startWriting to find it.
 */
#include "fake_media.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

namespace fake {

namespace {

// Any type other than Video is named "audio"; the name goes into logged calls such as
// "loadTracks(video)".
const char* nameOf(media::MediaType type) { return type == media::MediaType::Video ? "video" : "audio"; }
// Video uses slot 0 and every other type uses slot 1 of the inputs and inputObjects arrays.
int indexOf(media::MediaType type) { return type == media::MediaType::Video ? 0 : 1; }

}  // namespace

class Input;

// script is const, so any thread reads it without the lock; calls, seen, inputs, inputObjects,
// mirrorFd and outputPath change under mutex; the atomics are read without it.
struct World {
    explicit World(Script s) : script(std::move(s)) {}

    const Script script;
    // Mutable so the const Framework getters can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    // -1 means no mirror; otherwise record also writes each call as one line to this descriptor,
    // which is never closed here.
    int mirrorFd = -1;
    Seen seen;
    InputRecord inputs[2];
    // Weak, so the world does not keep inputs alive; invokeBlockAgain locks them only for one run.
    std::weak_ptr<Input> inputObjects[2];
    // Goes up in each Buffer's constructor and down in its destructor, so it is the number of
    // buffers alive right now.
    std::atomic<int> liveBuffers{0};

    std::optional<std::filesystem::path> outputPath;  // once a writer exists
    // The single SourceAsset, made by the first non-output makeURLAsset and returned again
    // afterwards; it holds the world, and the Framework destructor resets it to break that loop.
    media::AssetPtr source;
    // readerStarted is set by a successful startReading, and readerCancelled by cancelReading,
    // after which both outputs return nullptr; writerFailed makes every later append on either
    // input fail.
    std::atomic<bool> readerStarted{false};
    std::atomic<bool> readerCancelled{false};
    std::atomic<bool> writerFailed{false};

    // The mirror write happens under the same lock as the push, so the mirrored lines keep the
    // same order as calls even when queues log at the same time.
    void record(std::string call) {
        std::lock_guard lock(mutex);
        if (mirrorFd >= 0) {
            const std::string line = call + "\n";
            if (write(mirrorFd, line.data(), line.size()) < 0) {
                // The parent has gone; the log is only for it.
            }
        }
        calls.push_back(std::move(call));
    }
};

// Only the name is set; every other field keeps TrackScript's defaults.
TrackScript videoTrack(std::string name) {
    TrackScript track;
    track.name = std::move(name);
    return track;
}

// A sound track with one format description: 44100 Hz, the given channel count and a 64000
// estimated data rate.
TrackScript soundTrack(std::string name, std::uint32_t channels) {
    TrackScript track;
    track.name = std::move(name);
    track.type = media::MediaType::Audio;
    track.estimatedDataRate = 64000.0f;
    media::FormatDescription description;
    description.mediaType = media::MediaType::Audio;
    media::AudioStreamBasicDescription stream;
    stream.sampleRate = 44100;
    stream.channelsPerFrame = channels;
    description.audio = stream;
    track.formatDescriptions = std::vector<media::FormatDescription>{description};
    return track;
}

// Times 0, step, 2 step, … on a timescale of 600, e.g. (3, 0.5) gives 0, 0.5 and 1.0 s; a count of
// zero or less gives an empty list.
std::vector<media::Time> evenlySpaced(int count, double step) {
    std::vector<media::Time> times;
    for (int i = 0; i < count; ++i) times.push_back(media::Time::fromSeconds(i * step, 600));
    return times;
}

// ---- Sample buffers ---------------------------------------------------------------------

class Buffer : public media::SampleBuffer {
public:
    // Every buffer lasts 1/30 s. Counting buffers lets appendSampleBuffer record the most that
    // were alive at any one append.
    Buffer(std::shared_ptr<World> world, media::Time pts)
        : SampleBuffer(pts, media::Time::make(1, 30)), world_(std::move(world)) {
        ++world_->liveBuffers;
    }
    ~Buffer() override { --world_->liveBuffers; }

private:
    // Holding the world keeps the counter valid for the destructor's decrement, even after the
    // Framework is gone.
    std::shared_ptr<World> world_;
};

// ---- Assets ---------------------------------------------------------------------------

class Track : public media::AssetTrack {
public:
    Track(std::shared_ptr<World> world, TrackScript script, std::int32_t id)
        : world_(std::move(world)), script_(std::move(script)), id_(id) {}

    const std::string& name() const { return script_.name; }
    media::MediaType mediaType() const override { return script_.type; }
    std::int32_t trackID() const override { return id_; }

    media::Result<media::TimeRange> loadTimeRange() override { return load("loadTimeRange", script_.timeRange); }
    media::Result<media::Size> loadNaturalSize() override { return load("loadNaturalSize", script_.naturalSize); }
    media::Result<media::AffineTransform> loadPreferredTransform() override {
        return load("loadPreferredTransform", script_.preferredTransform);
    }
    media::Result<float> loadNominalFrameRate() override {
        return load("loadNominalFrameRate", script_.nominalFrameRate);
    }
    media::Result<float> loadEstimatedDataRate() override {
        return load("loadEstimatedDataRate", script_.estimatedDataRate);
    }
    media::Result<std::vector<media::FormatDescription>> loadFormatDescriptions() override {
        return load("loadFormatDescriptions", script_.formatDescriptions);
    }

private:
    // Logs "<track name>.<what>", e.g. "v1.loadNaturalSize", then returns a copy of the scripted
    // value.
    template <class T>
    T load(const char* what, const T& result) {
        world_->record(script_.name + "." + what);
        return result;
    }

    std::shared_ptr<World> world_;
    TrackScript script_;
    std::int32_t id_;
};

// Comma-joined names, e.g. "v1,v2", and empty for no tracks; each track must be a Track from this
// file, because of the static_cast.
std::string trackNames(const std::vector<media::AssetTrackPtr>& tracks) {
    std::string names;
    for (const auto& track : tracks) {
        if (!names.empty()) names += ",";
        names += static_cast<const Track&>(*track).name();
    }
    return names;
}

class SourceAsset : public media::Asset {
public:
    // IDs count from 1 across both lists, video first: two video tracks and one audio track get 1,
    // 2 and 3.
    explicit SourceAsset(std::shared_ptr<World> world) : world_(std::move(world)) {
        std::int32_t id = 1;
        for (const TrackScript& t : world_->script.videoTracks) video_.push_back(std::make_shared<Track>(world_, t, id++));
        for (const TrackScript& t : world_->script.audioTracks) audio_.push_back(std::make_shared<Track>(world_, t, id++));
    }

    media::Result<media::Time> loadDuration() override {
        world_->record("loadDuration");
        return world_->script.duration;
    }
    // The scripted list error for that type wins; otherwise the same track objects come back on
    // every call.
    media::Result<std::vector<media::AssetTrackPtr>> loadTracks(media::MediaType type) override {
        world_->record(std::string("loadTracks(") + nameOf(type) + ")");
        const std::optional<media::Error>& error =
            type == media::MediaType::Video ? world_->script.videoListError : world_->script.audioListError;
        if (error) return *error;
        return type == media::MediaType::Video ? video_ : audio_;
    }

private:
    std::shared_ptr<World> world_;
    std::vector<media::AssetTrackPtr> video_;
    std::vector<media::AssetTrackPtr> audio_;
};

// The finished file, opened again for the check that it carries sound.
class OutputAsset : public media::Asset {
public:
    explicit OutputAsset(std::shared_ptr<World> world) : world_(std::move(world)) {}

    media::Result<media::Time> loadDuration() override {
        world_->record("output.loadDuration");
        return world_->script.duration;
    }
    // Tracks are built fresh on each call: video always gives one, and audio gives
    // outputAudioTracks mono "out-a" tracks with IDs 1 to that count; only the audio list can
    // fail.
    media::Result<std::vector<media::AssetTrackPtr>> loadTracks(media::MediaType type) override {
        world_->record(std::string("output.loadTracks(") + nameOf(type) + ")");
        if (type == media::MediaType::Audio && world_->script.outputAudioListError) {
            return *world_->script.outputAudioListError;
        }
        std::vector<media::AssetTrackPtr> tracks;
        const int count = type == media::MediaType::Audio ? world_->script.outputAudioTracks : 1;
        for (int i = 0; i < count; ++i) {
            TrackScript t = type == media::MediaType::Audio ? soundTrack("out-a", 1) : videoTrack("out-v");
            tracks.push_back(std::make_shared<Track>(world_, t, i + 1));
        }
        return tracks;
    }

private:
    std::shared_ptr<World> world_;
};

// ---- Reader ---------------------------------------------------------------------------

class VideoOutput : public media::AssetReaderVideoCompositionOutput {
public:
    explicit VideoOutput(std::shared_ptr<World> world) : world_(std::move(world)) {}

    // Returns nullptr before reading starts or after a cancel; otherwise one buffer for each
    // scripted videoPts entry, in order, and then nullptr for good.
    media::SampleBufferPtr copyNextSampleBuffer() override {
        if (!world_->readerStarted || world_->readerCancelled) return nullptr;
        if (next_ >= world_->script.videoPts.size()) return nullptr;
        return std::make_unique<Buffer>(world_, world_->script.videoPts[next_++]);
    }
    // Only the latest composition is kept, and the call is not logged.
    void setVideoComposition(const media::VideoComposition& composition) override {
        std::lock_guard lock(world_->mutex);
        world_->seen.composition = composition;
    }
    void setAlwaysCopiesSampleData(bool copies) override {
        std::lock_guard lock(world_->mutex);
        world_->seen.alwaysCopiesSampleData = copies;
    }

private:
    std::shared_ptr<World> world_;
    std::size_t next_ = 0;
};

class AudioOutput : public media::AssetReaderAudioMixOutput {
public:
    explicit AudioOutput(std::shared_ptr<World> world) : world_(std::move(world)) {}

    // Buffer n is stamped 1024·n/48000, so the third (n = 2) is at 2048/48000 ≈ 0.043 s;
    // audioBuffers sets how many there are.
    media::SampleBufferPtr copyNextSampleBuffer() override {
        if (!world_->readerStarted || world_->readerCancelled) return nullptr;
        if (next_ >= world_->script.audioBuffers) return nullptr;
        return std::make_unique<Buffer>(world_, media::Time::make(1024 * next_++, 48000));
    }
    // record is called before the lock, because record takes the same std::mutex and would block
    // forever under it.
    void setAudioMix(const media::AudioMix& mix) override {
        world_->record("audio.setAudioMix");
        std::lock_guard lock(world_->mutex);
        world_->seen.audioMix = mix;
    }

private:
    std::shared_ptr<World> world_;
    int next_ = 0;
};

class Reader : public media::AssetReader {
public:
    explicit Reader(std::shared_ptr<World> world) : world_(std::move(world)) {}

    bool canAddOutput(const std::shared_ptr<media::AssetReaderOutput>& output) override {
        world_->record(std::string("reader.canAddOutput(") + nameOf(output->mediaType()) + ")");
        return output->mediaType() == media::MediaType::Video ? world_->script.acceptVideoOutput
                                                              : world_->script.acceptAudioOutput;
    }
    void addOutput(std::shared_ptr<media::AssetReaderOutput> output) override {
        world_->record(std::string("reader.addOutput(") + nameOf(output->mediaType()) + ")");
    }
    // startAttempted_ is set even when the script refuses, so status then reports Failed rather
    // than Unknown.
    bool startReading() override {
        world_->record("reader.startReading");
        startAttempted_ = true;
        if (!world_->script.startReading) return false;
        world_->readerStarted = true;
        return true;
    }
    // Cancellation wins, then Unknown before any start, then Failed for a refused start or a
    // scripted readerFails, and otherwise Reading; this method never reports Completed.
    media::AssetReaderStatus status() const override {
        if (world_->readerCancelled) return media::AssetReaderStatus::Cancelled;
        if (!startAttempted_) return media::AssetReaderStatus::Unknown;
        if (!world_->readerStarted || world_->script.readerFails) return media::AssetReaderStatus::Failed;
        return media::AssetReaderStatus::Reading;
    }
    // The scripted error comes back whatever the status.
    std::optional<media::Error> error() const override { return world_->script.readerError; }
    void cancelReading() override {
        world_->record("reader.cancelReading");
        world_->readerCancelled = true;
    }

private:
    std::shared_ptr<World> world_;
    std::atomic<bool> startAttempted_{false};
};

// ---- Writer ---------------------------------------------------------------------------

class Input : public media::AssetWriterInput, public std::enable_shared_from_this<Input> {
public:
    Input(std::shared_ptr<World> world, media::MediaType type) : world_(std::move(world)), type_(type) {}

    media::MediaType mediaType() const override { return type_; }
    void setExpectsMediaDataInRealTime(bool realTime) override {
        std::lock_guard lock(world_->mutex);
        (type_ == media::MediaType::Video ? world_->seen.videoExpectsRealTime : world_->seen.audioExpectsRealTime) =
            realTime;
    }

    // The block first runs at once, then again each time the input has room after
    // being full, and once more after the input is finished (the pump must ignore it).
    void requestMediaDataWhenReadyOnQueue(std::shared_ptr<media::SerialQueue> queue,
                                          std::function<void()> block) override {
        // The input must be owned by a shared_ptr, as makeAssetWriterInput gives, because schedule
        // uses weak_from_this; schedule queues the first run.
        world_->record(std::string(nameOf(type_)) + ".requestMediaDataWhenReadyOnQueue(" + queue->label() + ")");
        {
            std::lock_guard lock(world_->mutex);
            record().queueLabel = queue->label();
        }
        block_ = std::move(block);
        queue_ = std::move(queue);
        schedule();
    }
    // ready_ is atomic because the pump may check it away from the queue, while invokeAgain and
    // becomeReady set it on the queue.
    bool isReadyForMoreMediaData() const override { return ready_; }

    // The index counts accepted and refused appends: with refuseVideoAppendAt = 2, the third video
    // append sets writerFailed and is refused, and so is every append after it on either input.
    bool appendSampleBuffer(const media::SampleBuffer& buffer) override {
        std::lock_guard lock(world_->mutex);
        InputRecord& r = record();
        // The count includes the buffer being appended, so a pump that frees each buffer before
        // copying the next records 1.
        r.maxLiveBuffersAtAppend = std::max(r.maxLiveBuffersAtAppend, world_->liveBuffers.load());
        const int index = static_cast<int>(r.appendedSeconds.size()) + r.refusedAppends;
        if (type_ == media::MediaType::Video && index == world_->script.refuseVideoAppendAt) {
            world_->writerFailed = true;
        }
        if (world_->writerFailed) {
            ++r.refusedAppends;
            return false;
        }
        r.appendedSeconds.push_back(buffer.presentationTimeStamp().seconds());
        // After appendsPerReadiness accepted appends the input goes not ready, until the next
        // becomeReady resets sinceReady_.
        if (++sinceReady_ >= world_->script.appendsPerReadiness) ready_ = false;
        return true;
    }
    // finishedMarks counts every call, so marking twice shows up; finished_ stops the regular
    // rescheduling.
    void markAsFinished() override {
        world_->record(std::string(nameOf(type_)) + ".markAsFinished");
        std::lock_guard lock(world_->mutex);
        ++record().finishedMarks;
        finished_ = true;
    }

    // Runs the block once more on its queue, and returns after it ran.
    void invokeAgain() {
        // Sets ready_ but neither resets sinceReady_ nor queues further runs; queue_ is set only
        // by requestMediaDataWhenReadyOnQueue, so that must come first.
        media::Semaphore done(0);
        queue_->async([this, &done] {
            ready_ = true;
            runBlock();
            done.signal();
        });
        done.wait();
    }

private:
    // Callers must hold the world's mutex.
    InputRecord& record() { return world_->inputs[indexOf(type_)]; }

    // A queued run holds the input only weakly, so a test that lets go of the input
    // ends the runs; a run under way holds it to its end, even when the pump's block
    // inside it drops the last other reference.
    void schedule() {
        queue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->becomeReady();
        });
    }
    // Example: if the block marks the input finished on its third run, that run queues one last
    // run (the fourth), and nothing is queued after it.
    void becomeReady() {
        ready_ = true;
        sinceReady_ = 0;
        runBlock();
        if (!finished_) {
            schedule();
        } else if (!straggled_) {
            straggled_ = true;
            schedule();
        }
    }
    // blockAlwaysOnQueue stays true only while every run finds itself on queue_, and it never
    // turns back. The block runs outside the lock because its appends take the mutex.
    void runBlock() {
        {
            std::lock_guard lock(world_->mutex);
            ++record().blockRuns;
            record().blockAlwaysOnQueue = record().blockAlwaysOnQueue && queue_->isCurrent();
        }
        block_();
    }

    std::shared_ptr<World> world_;
    media::MediaType type_;
    std::function<void()> block_;
    std::atomic<bool> ready_{false};
    int sinceReady_ = 0;       // touched on the queue only
    bool finished_ = false;    // touched on the queue only
    bool straggled_ = false;   // touched on the queue only
    std::shared_ptr<media::SerialQueue> queue_;
};

class Writer : public media::AssetWriter {
public:
    explicit Writer(std::shared_ptr<World> world)
        : world_(std::move(world)), completion_(std::make_shared<media::SerialQueue>("fake-writer")) {}

    void setShouldOptimizeForNetworkUse(bool optimize) override {
        std::lock_guard lock(world_->mutex);
        world_->seen.optimizeForNetworkUse = optimize;
    }
    // A missing bitrate is logged and probed as -1; the answer is yes when no accepted set is
    // scripted or the set holds the bitrate, whatever the media type.
    bool canApplyOutputSettings(const media::Settings& settings, media::MediaType type) override {
        world_->record(std::string("writer.canApplyOutputSettings(") + nameOf(type) + ")");
        const std::int64_t bitrate = settings.get<std::int64_t>(media::AVEncoderBitRateKey).value_or(-1);
        std::lock_guard lock(world_->mutex);
        world_->seen.audioBitrateProbes.push_back(bitrate);
        return !world_->script.acceptedAudioBitrates || world_->script.acceptedAudioBitrates->count(bitrate) != 0;
    }
    bool canAddInput(const media::AssetWriterInputPtr& input) override {
        world_->record(std::string("writer.canAddInput(") + nameOf(input->mediaType()) + ")");
        return input->mediaType() == media::MediaType::Video ? world_->script.acceptVideoInput
                                                             : world_->script.acceptAudioInput;
    }
    void addInput(media::AssetWriterInputPtr input) override {
        world_->record(std::string("writer.addInput(") + nameOf(input->mediaType()) + ")");
    }
    // AtStartWriting dereferences outputPath, which only makeAssetWriter sets.
    bool startWriting() override {
        world_->record("writer.startWriting");
        if (!world_->script.startWriting) return false;
        if (world_->script.outputCreated == OutputCreated::AtStartWriting) createOutput(*world_->outputPath);
        return true;
    }
    // Only zero is told apart from any other start time.
    void startSessionAtSourceTime(media::Time time) override {
        world_->record(time == media::Time::zero() ? "writer.startSessionAtSourceTime(zero)"
                                                   : "writer.startSessionAtSourceTime(other)");
    }
    // The handler runs later on the writer's own queue, after finished_ is set, so status() read
    // inside the handler already gives the scripted final status.
    void finishWriting(std::function<void()> completionHandler) override {
        world_->record("writer.finishWriting");
        completion_->async([this, handler = std::move(completionHandler)] {
            finished_ = true;
            handler();
        });
    }
    // A refused start or a failed append gives Failed; otherwise Writing until finishWriting's
    // handler has begun, then statusAfterFinishing.
    media::AssetWriterStatus status() const override {
        if (!world_->script.startWriting || world_->writerFailed) return media::AssetWriterStatus::Failed;
        return finished_ ? world_->script.statusAfterFinishing : media::AssetWriterStatus::Writing;
    }
    std::optional<media::Error> error() const override { return world_->script.writerError; }
    // Only logged: the status does not change.
    void cancelWriting() override { world_->record("writer.cancelWriting"); }

    // The partial file a real writer leaves while it works.
    static void createOutput(const std::filesystem::path& path) { std::ofstream(path) << "partial output"; }

private:
    std::shared_ptr<World> world_;
    std::atomic<bool> finished_{false};
    std::shared_ptr<media::SerialQueue> completion_;
};

// ---- The factory ------------------------------------------------------------------------

Framework::Framework(Script script) : world_(std::make_shared<World>(std::move(script))) {}
// The source asset and the tracks the job handed over keep the world that keeps them:
// let go of them with the framework.
Framework::~Framework() {
    std::lock_guard lock(world_->mutex);
    world_->source.reset();
    // seen holds the output track lists, whose tracks hold the world, so clearing it drops those
    // references too.
    world_->seen = {};
}

// Passing -1 stops the mirroring, because record writes only to a descriptor of 0 or more.
void Framework::mirrorCallsTo(int fd) {
    std::lock_guard lock(world_->mutex);
    world_->mirrorFd = fd;
}

// Returns a copy taken under the lock, so the test gets a whole snapshot while queues may still be
// logging.
std::vector<std::string> Framework::calls() const {
    std::lock_guard lock(world_->mutex);
    return world_->calls;
}

Seen Framework::seen() const {
    std::lock_guard lock(world_->mutex);
    return world_->seen;
}

InputRecord Framework::input(media::MediaType type) const {
    std::lock_guard lock(world_->mutex);
    return world_->inputs[indexOf(type)];
}

// Atomic read with no lock.
int Framework::liveBuffers() const { return world_->liveBuffers; }

// Does nothing if no input of that type was made or it has already been released. The lock is
// dropped before the run, because the block takes the mutex when it appends.
void Framework::invokeBlockAgain(media::MediaType type) {
    std::shared_ptr<Input> input;
    {
        std::lock_guard lock(world_->mutex);
        input = world_->inputObjects[indexOf(type)].lock();
    }
    if (input) input->invokeAgain();
}

// A URL counts as the output only once makeAssetWriter has stored it; each output call builds a
// new OutputAsset, while the source is made once and shared.
media::AssetPtr Framework::makeURLAsset(const std::filesystem::path& url, const media::Settings& options) {
    const bool isOutput = world_->outputPath && *world_->outputPath == url;
    world_->record(std::string("makeURLAsset(") + (isOutput ? "output" : "source") + ", " +
                   std::to_string(options.size()) + " options)");
    {
        std::lock_guard lock(world_->mutex);
        world_->seen.assetOptions.push_back(options);
    }
    if (isOutput) return std::make_shared<OutputAsset>(world_);
    if (!world_->source) world_->source = std::make_shared<SourceAsset>(world_);
    return world_->source;
}

// A scripted creation error returns before any reader exists; the asset argument is not used.
media::Result<media::AssetReaderPtr> Framework::makeAssetReader(const media::AssetPtr&) {
    world_->record("makeAssetReader");
    if (world_->script.readerCreationError) return *world_->script.readerCreationError;
    return media::AssetReaderPtr(std::make_shared<Reader>(world_));
}

// On a creation error neither the file type nor outputPath is stored; with AtWriterCreation the
// file appears before the writer is even returned.
media::Result<media::AssetWriterPtr> Framework::makeAssetWriter(const std::filesystem::path& url,
                                                                media::FileType type) {
    world_->record("makeAssetWriter");
    if (world_->script.writerCreationError) return *world_->script.writerCreationError;
    {
        std::lock_guard lock(world_->mutex);
        world_->seen.fileType = type;
        world_->outputPath = url;
    }
    if (world_->script.outputCreated == OutputCreated::AtWriterCreation) Writer::createOutput(url);
    return media::AssetWriterPtr(std::make_shared<Writer>(world_));
}

// Later calls overwrite the tracks and settings kept in seen.
std::shared_ptr<media::AssetReaderVideoCompositionOutput> Framework::makeVideoCompositionOutput(
    const std::vector<media::AssetTrackPtr>& videoTracks, const media::Settings& videoSettings) {
    world_->record("makeVideoCompositionOutput(" + trackNames(videoTracks) + ")");
    std::lock_guard lock(world_->mutex);
    world_->seen.videoOutputTracks = videoTracks;
    world_->seen.readerPictureSettings = videoSettings;
    return std::make_shared<VideoOutput>(world_);
}

std::shared_ptr<media::AssetReaderAudioMixOutput> Framework::makeAudioMixOutput(
    const std::vector<media::AssetTrackPtr>& audioTracks, const media::Settings& audioSettings) {
    world_->record("makeAudioMixOutput(" + trackNames(audioTracks) + ")");
    std::lock_guard lock(world_->mutex);
    world_->seen.audioOutputTracks = audioTracks;
    world_->seen.audioDecodeSettings = audioSettings;
    return std::make_shared<AudioOutput>(world_);
}

// The slot keeps only a weak pointer to the newest input of that type, so invokeBlockAgain reaches
// that one alone.
media::AssetWriterInputPtr Framework::makeAssetWriterInput(media::MediaType type,
                                                           const media::Settings& outputSettings) {
    world_->record(std::string("makeAssetWriterInput(") + nameOf(type) + ")");
    auto input = std::make_shared<Input>(world_, type);
    std::lock_guard lock(world_->mutex);
    (type == media::MediaType::Video ? world_->seen.videoInputSettings : world_->seen.audioInputSettings) =
        outputSettings;
    world_->inputObjects[indexOf(type)] = input;
    return input;
}

}  // namespace fake

/*
 * Tracks the reading status shared by a reader and its outputs, and provides the file-backed
 * reader that `makeReader` returns. Outputs are added only while the status is Unknown.
 * `startReading` hands the shared `ReaderState` to each output, then records how many outputs are
 * unfinished. Each output reports through `outputFinished`, and the last report turns Reading into
 * Completed. A failure or cancel is recorded in the same state.
 */
#include "media/ffmpeg/reading/reader.h"

#include <algorithm>
#include <cerrno>

#include "media/ffmpeg/reading/asset.h"
#include "media/ffmpeg/reading/stream_decoder.h"

namespace media::ff {

// ---- Shared state -----------------------------------------------------------------

AssetReaderStatus ReaderState::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<Error> ReaderState::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Only Unknown becomes Reading; if an output already failed, or reading was cancelled during
// start-up, that status is kept.
void ReaderState::start(std::size_t outputs) {
    std::lock_guard lock(mutex_);
    unfinished_ = outputs;
    if (status_ == AssetReaderStatus::Unknown) status_ = AssetReaderStatus::Reading;
}

void ReaderState::fail(Error error) {
    std::lock_guard lock(mutex_);
    // The first failure wins, and a cancel is never turned into a failure.
    if (status_ == AssetReaderStatus::Cancelled || status_ == AssetReaderStatus::Failed) return;
    status_ = AssetReaderStatus::Failed;
    error_ = std::move(error);
}

void ReaderState::cancel() {
    // The flag is set even when the status is already final, and then only the flag changes.
    cancelled_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (status_ == AssetReaderStatus::Unknown || status_ == AssetReaderStatus::Reading) {
        status_ = AssetReaderStatus::Cancelled;
    }
}

void ReaderState::outputFinished() {
    std::lock_guard lock(mutex_);
    // Extra reports cannot underflow the count. For example, start(2) and then two reports give
    // Completed.
    if (unfinished_ > 0) --unfinished_;
    if (unfinished_ == 0 && status_ == AssetReaderStatus::Reading) status_ = AssetReaderStatus::Completed;
}

// ---- The reader --------------------------------------------------------------------

namespace {

class FileReader final : public AssetReader {
public:
    explicit FileReader(std::shared_ptr<const SourceInfo> source)
        : source_(std::move(source)), state_(std::make_shared<ReaderState>()) {}

    bool canAddOutput(const std::shared_ptr<AssetReaderOutput>& output) override {
        // Outputs can be attached only before reading starts.
        if (state_->status() != AssetReaderStatus::Unknown) return false;
        auto* hooks = dynamic_cast<ReadingOutput*>(output.get());
        // Only a ReadingOutput of this reader's own source is accepted.
        if (hooks == nullptr || hooks->source() != source_.get()) return false;
        if (std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end()) return false;
        return hooks->acceptable();
    }

    // An output the reader cannot take is not attached: reading starts without it.
    void addOutput(std::shared_ptr<AssetReaderOutput> output) override {
        if (!canAddOutput(output)) return;
        outputs_.push_back(std::move(output));
    }

    bool startReading() override {
        if (state_->status() != AssetReaderStatus::Unknown) return false;
        if (outputs_.empty()) {
            state_->fail(mediaError("the reader has no output"));
            return false;
        }
        for (const auto& output : outputs_) {
            // The first error stops the loop, so the outputs after it are not started.
            if (auto error = dynamic_cast<ReadingOutput*>(output.get())->start(state_)) {
                state_->fail(*error);
                return false;
            }
        }
        state_->start(outputs_.size());
        // Returns false when start-up ended in Failed or Cancelled rather than Reading.
        return state_->status() == AssetReaderStatus::Reading;
    }

    AssetReaderStatus status() const override { return state_->status(); }
    std::optional<Error> error() const override { return state_->error(); }
    void cancelReading() override { state_->cancel(); }

private:
    std::shared_ptr<const SourceInfo> source_;
    std::shared_ptr<ReaderState> state_;
    std::vector<std::shared_ptr<AssetReaderOutput>> outputs_;
};

}  // namespace

Result<AssetReaderPtr> makeReader(const AssetPtr& asset) {
    auto* file = dynamic_cast<FileAsset*>(asset.get());
    if (file == nullptr) return mediaError("the asset is not a file of this media layer");
    auto source = file->core().source();
    if (!source) return source.error();
    // The outputs open the file again when reading starts; make sure it is still there.
    int access = checkInput(source.value()->path);
    // A non-negative result is a set of flags; a missing read flag becomes EACCES, so one error
    // path covers both cases.
    if (access >= 0 && (access & AVIO_FLAG_READ) == 0) access = AVERROR(EACCES);
    if (access < 0) return errorFromAV(access, "cannot open the file");
    return AssetReaderPtr(std::make_shared<FileReader>(source.value()));
}

}  // namespace media::ff

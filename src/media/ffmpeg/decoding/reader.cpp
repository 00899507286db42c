#include "media/ffmpeg/decoding/reader.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "media/dispatch.h"
#include "media/ffmpeg/probe/asset.h"
#include "media/ffmpeg/decoding/stream_decoder.h"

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

void ReaderState::start(std::size_t outputs) {
    std::lock_guard lock(mutex_);
    unfinished_ = outputs;
    if (status_ == AssetReaderStatus::Unknown) status_ = AssetReaderStatus::Reading;
}

void ReaderState::fail(Error error) {
    std::lock_guard lock(mutex_);
    if (status_ == AssetReaderStatus::Cancelled || status_ == AssetReaderStatus::Failed) return;
    status_ = AssetReaderStatus::Failed;
    error_ = std::move(error);
}

void ReaderState::cancel() {
    cancelled_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (status_ == AssetReaderStatus::Unknown || status_ == AssetReaderStatus::Reading) {
        status_ = AssetReaderStatus::Cancelled;
    }
}

void ReaderState::outputFinished() {
    std::lock_guard lock(mutex_);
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
        if (state_->status() != AssetReaderStatus::Unknown) return false;
        auto* hooks = dynamic_cast<ReadingOutput*>(output.get());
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
        // Each output opens the file and its decoders on its own: the work is mostly
        // one thread's (the stream probe decodes a few pictures alone), so the outputs
        // after the first open on queues of their own beside it. The queues run what
        // they were given and join before the errors are read.
        std::vector<std::optional<Error>> errors(outputs_.size());
        const auto startOne = [this, &errors](std::size_t i) {
            errors[i] = dynamic_cast<ReadingOutput*>(outputs_[i].get())->start(state_);
        };
        {
            std::vector<std::unique_ptr<SerialQueue>> beside;
            for (std::size_t i = 1; i < outputs_.size(); ++i) {
                try {
                    beside.push_back(std::make_unique<SerialQueue>("open"));
                } catch (const std::system_error&) {
                    startOne(i);  // no thread to be had: in turn, as before
                    continue;
                }
                beside.back()->async([&startOne, i] { startOne(i); });
            }
            startOne(0);
        }
        // What the readings did not take (a sound track without a reading) is let go.
        if (source_->spare) source_->spare->clear();
        for (const auto& error : errors) {
            if (error) {
                state_->fail(*error);
                return false;
            }
        }
        state_->start(outputs_.size());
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
    if (access >= 0 && (access & AVIO_FLAG_READ) == 0) access = AVERROR(EACCES);
    if (access < 0) return errorFromAV(access, "cannot open the file");
    return AssetReaderPtr(std::make_shared<FileReader>(source.value()));
}

}  // namespace media::ff

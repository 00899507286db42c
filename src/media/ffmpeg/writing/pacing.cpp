// The writer's inputs and their pacing.
//
// Readiness paces the inputs against each other: an input more than kMaxLeadSeconds of
// media ahead of another unfinished input waits, which keeps the muxer's interleaving
// buffers small and the file well interleaved. The readiness callbacks are driven by
// state changes only (start, appends, inputs finishing, failure), never by polling.
#include <memory>
#include <mutex>

#include "media/ffmpeg/writing/writer.h"
#include "media/ffmpeg/writing/writer_internal.h"

namespace media::ff {
namespace writing {
namespace {

constexpr double kMaxLeadSeconds = 0.5;

}  // namespace

// ---- Input ---------------------------------------------------------------------

std::optional<Error> Input::prepare() {
    std::lock_guard<std::mutex> lock(encodeMutex_);
    if (encoder_ || prepareError_) return prepareError_;
    auto encoder = makeEncoder(type_, settings_);
    if (encoder) {
        encoder_ = std::move(encoder.value());
    } else {
        prepareError_ = encoder.error();
    }
    return prepareError_;
}

void Input::requestMediaDataWhenReadyOnQueue(std::shared_ptr<SerialQueue> queue, std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        queue_ = std::move(queue);
        block_ = queue_ && block ? std::make_shared<const std::function<void()>>(std::move(block)) : nullptr;
    }
    kick();
}

bool Input::isReadyForMoreMediaData() const {
    auto writer = writer_.lock();
    return writer && writer->readyFor(*this);
}

void Input::kick() {
    auto writer = writer_.lock();
    if (!writer) return;
    std::lock_guard<std::mutex> lock(blockMutex_);
    if (!block_ || scheduled_ || writer->cancelled() || !writer->readyFor(*this)) return;
    scheduled_ = true;
    queue_->async([self = shared_from_this()] { self->runBlock(); });
}

void Input::runBlock() {
    std::shared_ptr<const std::function<void()>> block;
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        auto writer = writer_.lock();
        // After a cancel no callback follows.
        if (writer && !writer->cancelled()) block = block_;
    }
    // The local reference keeps the block alive should it mark the input finished.
    if (block) (*block)();
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        scheduled_ = false;
    }
    // Readiness may have come back while the block was returning; ask again so the
    // wake-up is not lost.
    kick();
}

PacketSink Input::sinkFor(Writer& writer) {
    const AVRational timeBase = encoder_->context()->time_base;
    return [&writer, index = streamIndex_, timeBase](AVPacket* packet) {
        return writer.writePacket(packet, index, timeBase);
    };
}

bool Input::appendSampleBuffer(const SampleBuffer& buffer) {
    auto writer = writer_.lock();
    if (!writer || finished_.load() || !writer->acceptsAppends()) return false;
    const auto* frameBuffer = dynamic_cast<const FrameSampleBuffer*>(&buffer);
    std::optional<Error> error;
    if (frameBuffer == nullptr) {
        error = mediaError("the buffer does not come from this media layer's reader");
    } else {
        std::lock_guard<std::mutex> lock(encodeMutex_);
        if (!writer->acceptsAppends()) return false;
        error = encoder_->append(*frameBuffer, writer->sessionStart(), sinkFor(*writer));
        end_.store(encoder_->appendedEnd());
    }
    if (error) {
        writer->fail(*error);
        return false;
    }
    // This input's progress may let the others go on.
    writer->kickAll();
    return writer->acceptsAppends();
}

std::optional<Error> Input::flushEncoder() {
    auto writer = writer_.lock();
    if (!writer) return std::nullopt;
    std::lock_guard<std::mutex> lock(encodeMutex_);
    if (flushed_ || !encoder_) return std::nullopt;
    flushed_ = true;
    return encoder_->flush(sinkFor(*writer));
}

void Input::stop() {
    finished_ = true;
    // No more invocations: let go of the block (a running one keeps its own reference).
    std::lock_guard<std::mutex> lock(blockMutex_);
    block_.reset();
}

void Input::markAsFinished() {
    if (finished_.exchange(true)) return;
    stop();
    auto writer = writer_.lock();
    if (!writer) return;
    // Drain the encoder here, on this input's thread, while the other input goes on.
    if (writer->acceptsAppends()) {
        if (auto error = flushEncoder()) writer->fail(*error);
    }
    // The inputs that waited for this one may go on.
    writer->kickAll();
}

// ---- Readiness -----------------------------------------------------------------

bool Writer::readyFor(const Input& input) const {
    if (input.finished()) return false;
    const AssetWriterStatus status = status_.load();
    // A failed or cancelled writer refuses appends at once: being "ready" lets a waiting
    // pump make that append and come to its end.
    if (status == AssetWriterStatus::Failed || status == AssetWriterStatus::Cancelled) return true;
    if (status != AssetWriterStatus::Writing || finishing_.load()) return false;
    const double end = input.appendedEnd();
    for (const auto& other : inputs_) {
        if (other.get() == &input || other->finished()) continue;
        if (end - other->appendedEnd() > kMaxLeadSeconds) return false;
    }
    return true;
}

}  // namespace writing

AssetWriterInputPtr makeWriterInput(MediaType type, const Settings& outputSettings) {
    return std::make_shared<writing::Input>(type, outputSettings);
}

}  // namespace media::ff

// The writer and its inputs, as the two files of this folder see each other: writer.cpp
// holds the muxer, pacing.cpp the inputs and their pacing.
//
// Each input encodes on the thread that appends to it (its pump's queue), so video and
// sound encode in parallel; finished packets go to the one muxer under muxMutex_.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/ffmpeg/encoding/encoder.h"
#include "media/ffmpeg/libav.h"
#include "media/framework.h"

namespace media::ff::writing {

class Writer;

class Input final : public AssetWriterInput, public std::enable_shared_from_this<Input> {
public:
    Input(MediaType type, Settings settings) : type_(type), settings_(std::move(settings)) {}

    MediaType mediaType() const override { return type_; }
    // Our sources are files, read as fast as they encode; a live source would pace
    // itself the same way, so the flag changes nothing here.
    void setExpectsMediaDataInRealTime(bool) override {}
    void requestMediaDataWhenReadyOnQueue(std::shared_ptr<SerialQueue> queue, std::function<void()> block) override;
    bool isReadyForMoreMediaData() const override;
    bool appendSampleBuffer(const SampleBuffer& buffer) override;
    void markAsFinished() override;

    // ---- For the writer ----

    // Reads the settings and opens the encoder, once; the error when either fails.
    std::optional<Error> prepare();
    const AVCodecContext* codecContext() const { return encoder_ ? encoder_->context() : nullptr; }
    void attach(std::weak_ptr<Writer> writer, int streamIndex) {
        writer_ = std::move(writer);
        streamIndex_ = streamIndex;
    }
    bool attached() const { return !writer_.expired(); }
    bool finished() const { return finished_.load(); }
    double appendedEnd() const { return end_.load(); }
    // Offers one invocation of the block on its queue when the input is ready and none
    // is pending.
    void kick();
    // Encodes what the encoder holds back, once; the error when that fails.
    std::optional<Error> flushEncoder();
    // Takes no more data and makes no more callbacks, as when finishing the file.
    void stop();

private:
    void runBlock();
    PacketSink sinkFor(Writer& writer);

    const MediaType type_;
    const Settings settings_;

    std::weak_ptr<Writer> writer_;
    int streamIndex_ = -1;

    // The block, its queue and whether an invocation is pending.
    std::mutex blockMutex_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<const std::function<void()>> block_;
    bool scheduled_ = false;

    // Read by the other inputs' readiness without a lock.
    std::atomic<bool> finished_{false};
    std::atomic<double> end_{0.0};

    // The encoder is used by one thread at a time.
    std::mutex encodeMutex_;
    std::optional<Error> prepareError_;
    std::unique_ptr<StreamEncoder> encoder_;
    bool flushed_ = false;
};

class Writer final : public AssetWriter, public std::enable_shared_from_this<Writer> {
public:
    Writer(OutputFormatPtr format) : format_(std::move(format)) {}

    void setShouldOptimizeForNetworkUse(bool optimize) override { optimizeForNetworkUse_ = optimize; }
    bool canApplyOutputSettings(const Settings& outputSettings, MediaType type) override;
    bool canAddInput(const AssetWriterInputPtr& input) override;
    void addInput(AssetWriterInputPtr input) override;
    bool startWriting() override;
    void startSessionAtSourceTime(Time time) override;
    void finishWriting(std::function<void()> completionHandler) override;
    AssetWriterStatus status() const override { return status_.load(); }
    std::optional<Error> error() const override {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return error_;
    }
    void cancelWriting() override;

    // ---- For the inputs ----

    bool readyFor(const Input& input) const;
    // Appends are taken while writing, until finishing starts.
    bool acceptsAppends() const { return status_.load() == AssetWriterStatus::Writing && !finishing_.load(); }
    bool cancelled() const { return status_.load() == AssetWriterStatus::Cancelled; }
    Time sessionStart() const {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return sessionStart_;
    }
    std::optional<Error> writePacket(AVPacket* packet, int streamIndex, AVRational timeBase);
    // Puts the writer in the failed state (once) and wakes every waiting input, whose
    // next append is then refused.
    void fail(Error error);
    void kickAll() {
        for (const auto& input : inputs_) input->kick();
    }

private:
    void complete();
    void closeFile();  // with muxMutex_ held

    // Status and error; status_ is also read without the lock. Where both locks are
    // held, muxMutex_ is taken first.
    mutable std::mutex stateMutex_;
    std::atomic<AssetWriterStatus> status_{AssetWriterStatus::Unknown};
    std::atomic<bool> finishing_{false};
    std::optional<Error> error_;
    Time sessionStart_ = Time::zero();
    bool optimizeForNetworkUse_ = false;

    // Fixed once writing starts, so the pumps read it without a lock.
    std::vector<std::shared_ptr<Input>> inputs_;

    std::mutex muxMutex_;
    OutputFormatPtr format_;

    std::shared_ptr<SerialQueue> completionQueue_;
};

}  // namespace media::ff::writing

// The muxer: the MP4 file, its tracks, the header written on starting, the packets of
// every input interleaved into it, the trailer on finishing, and the cancel that
// closes it.
#include "media/ffmpeg/writing/writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/opt.h>
}

#include "media/ffmpeg/libav.h"
#include "media/ffmpeg/writing/writer_internal.h"

namespace media::ff {
namespace writing {

bool Writer::canApplyOutputSettings(const Settings& outputSettings, MediaType type) {
    return makeEncoder(type, outputSettings).ok();
}

bool Writer::canAddInput(const AssetWriterInputPtr& input) {
    auto ours = std::dynamic_pointer_cast<Input>(input);
    if (!ours || ours->attached() || status_.load() != AssetWriterStatus::Unknown) return false;
    if (std::find(inputs_.begin(), inputs_.end(), ours) != inputs_.end()) return false;
    // The encoder is opened here: this is where a caller learns that it cannot be.
    return !ours->prepare();
}

void Writer::addInput(AssetWriterInputPtr input) {
    if (!canAddInput(input)) return;
    auto ours = std::dynamic_pointer_cast<Input>(input);
    std::lock_guard<std::mutex> lock(muxMutex_);
    const AVCodecContext* context = ours->codecContext();
    AVStream* stream = avformat_new_stream(format_.get(), nullptr);
    const int ret = stream == nullptr ? AVERROR(ENOMEM) : avcodec_parameters_from_context(stream->codecpar, context);
    if (ret < 0) {
        // Nothing to return here; writing will not start.
        std::lock_guard<std::mutex> state(stateMutex_);
        status_ = AssetWriterStatus::Failed;
        error_ = errorFromAV(ret, "cannot add a track to the output");
        return;
    }
    stream->time_base = context->time_base;
    if (context->codec_type == AVMEDIA_TYPE_VIDEO) stream->avg_frame_rate = context->framerate;
    ours->attach(weak_from_this(), stream->index);
    inputs_.push_back(std::move(ours));
}

bool Writer::startWriting() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (status_.load() != AssetWriterStatus::Unknown) {
            if (!error_) {
                error_ = mediaError(status_.load() == AssetWriterStatus::Cancelled ? "writing was cancelled"
                                                                                   : "writing has started already");
            }
            return false;
        }
        if (inputs_.empty()) {
            status_ = AssetWriterStatus::Failed;
            error_ = mediaError("the writer has no inputs");
            return false;
        }
    }
    if (writerStartCheckedHook != nullptr) writerStartCheckedHook(*this);
    {
        // A cancel closes the file under this lock once it has set the status; one that
        // came since the check above has done so: no header goes into a closed file.
        std::lock_guard<std::mutex> lock(muxMutex_);
        if (format_->pb == nullptr || status_.load() != AssetWriterStatus::Unknown) return false;
        int ret = 0;
        // Moving the index to the front costs a second pass over the file; only on request.
        if (optimizeForNetworkUse_) ret = av_opt_set(format_->priv_data, "movflags", "+faststart", 0);
        if (ret >= 0) ret = avformat_write_header(format_.get(), nullptr);
        if (ret >= 0 && format_->pb->error < 0) ret = format_->pb->error;
        // The outcome is settled before the file is let go, so that a second start finds
        // it and writes no second header.
        std::lock_guard<std::mutex> state(stateMutex_);
        if (status_.load() != AssetWriterStatus::Unknown) return false;  // cancelled meanwhile
        if (ret < 0) {
            status_ = AssetWriterStatus::Failed;
            error_ = errorFromAV(ret, "cannot write the output file");
            return false;
        }
        status_ = AssetWriterStatus::Writing;
    }
    kickAll();
    return true;
}

void Writer::startSessionAtSourceTime(Time time) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (time.isNumeric()) sessionStart_ = time;
}

std::optional<Error> Writer::writePacket(AVPacket* packet, int streamIndex, AVRational timeBase) {
    std::lock_guard<std::mutex> lock(muxMutex_);
    if (format_->pb == nullptr || status_.load() != AssetWriterStatus::Writing) {
        return mediaError("writing was stopped");
    }
    packet->stream_index = streamIndex;
    av_packet_rescale_ts(packet, timeBase, format_->streams[streamIndex]->time_base);
    int ret = av_interleaved_write_frame(format_.get(), packet);
    // A write error of the file (a full disk) may surface only in the I/O context.
    if (ret >= 0 && format_->pb->error < 0) ret = format_->pb->error;
    if (ret < 0) return errorFromAV(ret, "cannot write the output file");
    return std::nullopt;
}

void Writer::fail(Error error) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (status_.load() != AssetWriterStatus::Writing) return;
        error_ = std::move(error);
        status_ = AssetWriterStatus::Failed;
    }
    kickAll();
}

void Writer::closeFile() {
    if (format_->pb != nullptr) avio_closep(&format_->pb);
}

void Writer::cancelWriting() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        const AssetWriterStatus status = status_.load();
        if (status == AssetWriterStatus::Completed || status == AssetWriterStatus::Cancelled) return;
        if (status != AssetWriterStatus::Failed) status_ = AssetWriterStatus::Cancelled;
    }
    // Waits for a packet being written at most; every later write sees the status.
    std::lock_guard<std::mutex> lock(muxMutex_);
    closeFile();
}

void Writer::finishWriting(std::function<void()> completionHandler) {
    bool finish = false;
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!completionQueue_) completionQueue_ = std::make_shared<SerialQueue>("writer.finish");
        queue = completionQueue_;
        if (status_.load() == AssetWriterStatus::Writing && !finishing_.load()) {
            finishing_ = true;
            finish = true;
        } else if (status_.load() == AssetWriterStatus::Unknown) {
            status_ = AssetWriterStatus::Failed;
            error_ = mediaError("writing has not started");
        }
    }
    // A second call waits behind the first on the same queue and sees its outcome.
    queue->async([self = shared_from_this(), finish, handler = std::move(completionHandler)]() mutable {
        if (finish) self->complete();
        // Let go before telling: the caller's last reference then tears the writer
        // down on the caller's thread, every queue it holds joined there, and nothing
        // of it is still being released behind a caller that has moved on or ended.
        self.reset();
        if (handler) handler();
    });
}

void Writer::complete() {
    // Inputs still open are finished now; their encoders give up what they hold.
    std::optional<Error> error;
    for (const auto& input : inputs_) input->stop();
    for (const auto& input : inputs_) {
        if (!error) error = input->flushEncoder();
    }
    int ret = 0;
    {
        std::lock_guard<std::mutex> lock(muxMutex_);
        if (!error && status_.load() == AssetWriterStatus::Writing) {
            ret = av_write_trailer(format_.get());
            if (ret >= 0 && format_->pb->error < 0) ret = format_->pb->error;
            // A full disk often shows only when the last buffer is flushed on closing.
            const int closed = avio_closep(&format_->pb);
            if (ret >= 0) ret = closed;
        }
        closeFile();
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (status_.load() != AssetWriterStatus::Writing) return;  // failed or cancelled meanwhile
    if (!error && ret < 0) error = errorFromAV(ret, "cannot write the output file");
    if (error) {
        error_ = std::move(error);
        status_ = AssetWriterStatus::Failed;
    } else {
        status_ = AssetWriterStatus::Completed;
    }
}

}  // namespace writing

Result<AssetWriterPtr> makeWriter(const std::filesystem::path& url, FileType type) {
    if (type != FileType::MPEG4) return mediaError("unsupported file type");
    // Only a file can take an MP4 file, which the muxer seeks back into to finish; opening
    // a named pipe to write would wait for a reader that never comes. (A directory is
    // left to the opening below, which says so.)
    struct stat info {};
    if (stat(url.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        return mediaError("cannot create the output file: a pipe, socket or device stands at the path");
    }
    // The MP4 muxer whatever the extension: ".mov" and ".m4v" outputs are MPEG-4 too.
    const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
    if (mp4 == nullptr) return mediaError("the MP4 muxer is not available");
    // A colon in the path is never read as another protocol.
    const std::string location = fileURL(url);
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, mp4, nullptr, location.c_str());
    OutputFormatPtr format(raw);
    if (ret < 0 || !format) return errorFromAV(ret < 0 ? ret : AVERROR(ENOMEM), "cannot set up the MP4 writer");
    // Creating the file now is the test that it can be written there; nothing after
    // this can fail, so a refused writer never leaves a file behind.
    ret = avio_open(&format->pb, location.c_str(), AVIO_FLAG_WRITE);
    if (ret < 0) {
        Error error = errorFromAV(ret, "cannot create the output file");
        // A file being created is missing only where its folder is.
        if (ret == AVERROR(ENOENT)) {
            error.localizedDescription = "cannot create the output file: its folder does not exist";
        }
        return error;
    }
    return AssetWriterPtr(std::make_shared<writing::Writer>(std::move(format)));
}

}  // namespace media::ff

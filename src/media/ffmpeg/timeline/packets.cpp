#include "media/ffmpeg/timeline/packets.h"

namespace media::ff {
namespace {

// Whether memory is there for what a packet could really need. A demuxer that failed for
// want of memory with this much to spare was asked for a sample no file holds: its index
// gave it a size out of range (a fragment that lists more samples than its data). The
// command line ends the file's packets there; so do we. Where memory really ran out,
// this fails too and the error stands.
bool memoryToSpare() {
    constexpr std::size_t kLargestRealPacket = 64 << 20;
    void* room = av_malloc(kLargestRealPacket);
    av_free(room);
    return room != nullptr;
}

}  // namespace

int readNextPacket(AVFormatContext* ctx, AVPacket* packet, const std::atomic<bool>* cancel) {
    constexpr int kMaxDamagedReads = 64;
    const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
    for (int damaged = 0;;) {
        if (cancelled()) return AVERROR_EXIT;
        const int ret = av_read_frame(ctx, packet);
        if (ret >= 0) return 0;
        if (cancelled()) return AVERROR_EXIT;
        if (ret == AVERROR_EOF) return AVERROR_EOF;
        if (ctx->pb != nullptr && ctx->pb->error < 0) return ctx->pb->error;
        if (ctx->pb != nullptr && avio_feof(ctx->pb)) return AVERROR_EOF;
        if ((ret == AVERROR_INVALIDDATA || ret == AVERROR(EAGAIN)) && ++damaged < kMaxDamagedReads) continue;
        if (ret == AVERROR(ENOMEM) && memoryToSpare()) return AVERROR_EOF;
        return ret;
    }
}

}  // namespace media::ff

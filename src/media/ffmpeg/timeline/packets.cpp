#include "media/ffmpeg/timeline/packets.h"

namespace media::ff {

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
        return ret;
    }
}

}  // namespace media::ff

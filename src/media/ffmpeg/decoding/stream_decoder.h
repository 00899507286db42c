// Decoding: packets into pictures and sound. A demuxer that reads one stream of a
// probed file, its decoder, and the loop that turns the stream's packets into decoded
// frames; the reader and its outputs that hand them on. Opening the file is the
// input's (input/), the packets' times the timeline's (timeline/), what the pictures
// become the picture room's (picture/) and the sound the sound room's (sound/).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "media/ffmpeg/input/input.h"
#include "media/ffmpeg/probe/source.h"
#include "media/ffmpeg/timeline/in_line.h"
#include "media/ffmpeg/timeline/mender.h"

namespace media::ff {

// A demuxer on the file that reads the given stream, stopping as soon as *cancel
// becomes true: one the probe kept for it when there is one left, else a fresh one. Where
// timestamps are mended across streams it reads them all (the mender needs every
// packet); otherwise the others are passed over.
struct Demuxer {
    InputFormatPtr context;
    int streamIndex = -1;
};
Result<Demuxer> openDemuxer(const SourceInfo& source, const StreamInfo& stream, const std::atomic<bool>* cancel);

// A decoder for the stream, set up from the probed parameters.
Result<CodecContextPtr> openDecoder(const StreamInfo& stream, bool threaded);

// One stream of the file: its own demuxer and decoder, yielding decoded frames in order.
// Damaged packets are skipped the way players skip them.
class StreamDecoder {
public:
    // Decoded frames stamped at or after latest (the stream's time base; the asset's end
    // and a margin) are dropped as invalid: no output shows them, and they would stop the
    // frames after them from being placed.
    static Result<std::unique_ptr<StreamDecoder>> open(const SourceInfo& source, const StreamInfo& stream,
                                                       const std::atomic<bool>* cancel, bool threaded);

    // 0 with a frame, AVERROR_EOF at the end, AVERROR_EXIT when cancelled, or the
    // error that stops the stream.
    int receive(AVFrame* frame);
    const AVCodecContext* codec() const { return decoder_.get(); }

    // Says whether a picture stamped time would be shown, given the earliest later stamp
    // among the packets around it, sent before it or read after it (both in the stream's
    // time base). It can only be later than the picture that really follows, so a "no" is
    // safe.
    using ShownTest = std::function<bool(std::int64_t time, std::int64_t nextTime)>;
    // From here on, pictures the test rules out are not decoded where the codec can leave
    // them out: those no other picture refers to. Every picture that is decoded comes out
    // exactly as before.
    void skipUnshown(ShownTest test) { shown_ = std::move(test); }

private:
    // The next packet of the stream, its times mended.
    int readMended(AVPacket* packet);
    // The next packet of the stream into packet_, kept in line by the rule the measure
    // counts by (timeline/in_line.h): one out of line loses its times and follows the one
    // before, as the measure leaves it out.
    int readPacket();
    PacketPtr sparePacket();
    // The next packet into packet_, through the read-ahead when pictures may be skipped.
    int nextPacket();
    bool worthDecoding() const;

    const std::atomic<bool>* cancel_ = nullptr;
    Demuxer demuxer_;
    TimestampMender mender_;
    std::int64_t latest_ = AV_NOPTS_VALUE;
    InLine<PacketPtr> line_;  // read, waiting for the rule's verdict
    int lineEnd_ = 0;         // what ended reading into it: AVERROR_EOF or the error; 0 not yet
    CodecContextPtr decoder_;
    PacketPtr packet_;
    bool draining_ = false;
    ShownTest shown_;
    std::deque<PacketPtr> ahead_;   // read, not yet sent
    // The stamps of the last packets taken for sending, oldest overwritten first. With
    // reordering, the picture that follows one on screen is often sent before it.
    static constexpr std::size_t kStampsBehind = 16;
    std::array<std::int64_t, kStampsBehind> sentStamps_{};
    std::size_t sentCount_ = 0;
    std::vector<PacketPtr> spare_;  // emptied packets, for reuse
    int aheadEnd_ = 0;              // what ended reading ahead: AVERROR_EOF or the error; 0 not yet
};

}  // namespace media::ff

// Demuxing and decoding one stream of a probed file: the file opened for libavformat,
// the mending of its timestamps, a demuxer that reads only the stream, its decoder, and
// the loop that turns the stream's packets into decoded frames.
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

#include "media/ffmpeg/reading/source.h"

namespace media::ff {

// Opens the file now and keeps it open for the rest of the process: every later
// openInput of the same path reads through that descriptor rather than opening the
// path again, so the job reads what it could open before it confined itself. Where it
// cannot be opened now, later opens try the path and fail as they would have.
void holdInputFile(const std::filesystem::path& path);

// AVIO_FLAG_READ when openInput can read the file, else 0 or an AVERROR: a held file
// can be read whatever the process may open now.
int checkInput(const std::filesystem::path& path);

// Opens the file for demuxing (format null: found by probing), stopping as soon as
// *cancel becomes true when cancel is given.
Result<InputFormatPtr> openInput(const std::filesystem::path& path, const AVInputFormat* format,
                                 const std::atomic<bool>* cancel);

// Mends the timestamps of a file as FFmpeg's command line does by default. Where the
// clock may restart (transport and program streams) all streams run on one programme
// clock with one offset: a stream's first packet more than 10 s from the last packet of
// the whole file, or a later packet more than 10 s from where its stream was due (or a
// tenth of a second behind it), moves the offset to bring it there. A stream that
// starts far from the others, a clock that restarts and one packet out of line are all
// brought onto one timeline. Elsewhere a packet more than 30 hours from where its
// stream was due is placed there, alone, and a stream's first packet more than 30 hours
// from the start of the file's timeline (the anchor) is placed at the anchor. The
// measure and the reading give it the same packets in the same order, and the same
// anchor, so both see that one timeline.
class TimestampMender {
public:
    TimestampMender() = default;
    explicit TimestampMender(const AVInputFormat* format);
    // Whether it mends across streams, and so needs the packets of every stream.
    bool acrossStreams() const { return acrossStreams_; }
    // The start of the file's timeline (AV_TIME_BASE); without one the first packet
    // mended sets it.
    void setAnchor(std::int64_t anchor) { anchor_ = anchor; }
    // Every packet of a media stream, in file order, with its stream's time base.
    void mend(AVPacket* packet, AVRational timeBase);

private:
    void placeAlone(AVPacket* packet, AVRational timeBase);

    struct Course {
        std::int64_t due = AV_NOPTS_VALUE;   // where the next packet is expected
        std::int64_t last = AV_NOPTS_VALUE;  // the last decoding time
        std::int64_t step = 0;
    };
    bool acrossStreams_ = false;
    std::int64_t offset_ = 0;             // added to every time
    std::int64_t last_ = AV_NOPTS_VALUE;  // the last decoding time of the file, mended
    std::int64_t anchor_ = AV_NOPTS_VALUE;
    std::vector<Course> streams_;         // all in AV_TIME_BASE
};

// Whether the packets of a stream are media the timeline counts: sound and moving
// pictures, not cover art, subtitles or data.
bool isMediaStream(const AVStream* stream);

// The stream probe every opening of a file runs once the header is read.
std::optional<Error> probeStreams(AVFormatContext* context);

// The demuxer of a probed file opened the way the probe opened it: the same stream
// probe, so the same packets carry the same times.
Result<InputFormatPtr> openProbed(const std::filesystem::path& path, const AVInputFormat* format,
                                  const std::atomic<bool>* cancel);

// Makes a demuxer opened without a cancel flag stop as soon as *cancel becomes true.
// False when it cannot: it does not read through the held descriptor.
bool followCancel(AVFormatContext* context, const std::atomic<bool>* cancel);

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
    // The next packet of the stream into packet_. One whose time is far (10 s) from the
    // packet before it and from the one after it, which are near each other, is damage:
    // it loses its times and follows the one before, as the measure leaves it out.
    int readPacket();
    // The next packet into packet_, through the read-ahead when pictures may be skipped.
    int nextPacket();
    bool worthDecoding() const;

    const std::atomic<bool>* cancel_ = nullptr;
    Demuxer demuxer_;
    TimestampMender mender_;
    std::int64_t latest_ = AV_NOPTS_VALUE;
    std::int64_t far_ = 0;                // 10 s in the stream's time base
    std::int64_t seen_ = AV_NOPTS_VALUE;  // the time of the last packet in line
    PacketPtr stash_;                     // read after a far one, to judge it
    int stashed_ = 1;                     // what reading it gave; 1 when nothing is stashed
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

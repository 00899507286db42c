// The mending of a file's timestamps, packet by packet: one copy, used by the measure
// (survey.h) and by every reading (decoding/), so both see one timeline.
#pragma once

#include <cstdint>
#include <vector>

#include "media/ffmpeg/libav.h"

namespace media::ff {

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
    // Where the packets are read as the file gives them, not from an index of every
    // sample (fragmented MP4 among others): a packet marked to be discarded whose time
    // runs back behind the latest its stream gave, once the stream has shown a packet,
    // is neither pre-roll nor past the file's cut. The demuxer marks the samples that
    // follow a fragment far out of line so; mended, they are the media they are.
    void setReadAsGiven() { readAsGiven_ = true; }
    // Every packet of a media stream, in file order, with its stream's time base.
    void mend(AVPacket* packet, AVRational timeBase);

private:
    void placeAlone(AVPacket* packet, AVRational timeBase);

    struct Course {
        std::int64_t due = AV_NOPTS_VALUE;   // where the next packet is expected
        std::int64_t last = AV_NOPTS_VALUE;  // the last decoding time
        std::int64_t step = 0;
        bool shown = false;  // a packet not marked to be discarded has come
        std::int64_t latestGiven = AV_NOPTS_VALUE;  // the latest time as the file gave it
    };
    bool acrossStreams_ = false;
    bool readAsGiven_ = false;
    std::int64_t offset_ = 0;             // added to every time
    std::int64_t last_ = AV_NOPTS_VALUE;  // the last decoding time of the file, mended
    std::int64_t anchor_ = AV_NOPTS_VALUE;
    std::vector<Course> streams_;         // all in AV_TIME_BASE
};

// Whether the packets of a stream are media the timeline counts: sound and moving
// pictures, not cover art, subtitles or data.
bool isMediaStream(const AVStream* stream);

}  // namespace media::ff

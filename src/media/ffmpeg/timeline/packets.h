// The one rule by which every pass over a file's packets (the measure's and each
// reading's) reads the next packet and decides where the packets end, so that the
// measure counts exactly the packets a reading will get.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/ffmpeg/libav.h"

namespace media::ff {

// The packet's time: its presentation time, else its decoding time.
inline std::int64_t packetTime(const AVPacket& packet) {
    return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
}

// The next packet of the file into packet: 0 with a packet, AVERROR_EOF where the
// packets end, AVERROR_EXIT once *cancel (when given) is true, or the error that stops
// them. Damage the demuxer reports (invalid data, nothing ready) is passed over, up to
// 64 times in a row: a demuxer that keeps finding nothing but damage will not recover.
// Damage that runs into the end of the file (a truncated recording) ends the packets
// cleanly, as players do, and so does a sample the demuxer cannot take for want of
// memory while memory is there to spare (its size is damage); an I/O error stops them.
int readNextPacket(AVFormatContext* ctx, AVPacket* packet, const std::atomic<bool>* cancel = nullptr);

}  // namespace media::ff

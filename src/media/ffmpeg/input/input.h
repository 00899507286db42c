// The input: the one file a job reads, held open from before the confinement, and the
// one opener every demuxer of it goes through (the probe's, each reading's), so that
// all see the same packets with the same times. Reading the packets' times is the
// timeline's (timeline/), decoding them decoding's (decoding/).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

#include "media/ffmpeg/libav.h"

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

// The stream probe every opening of a file runs once the header is read.
std::optional<Error> probeStreams(AVFormatContext* context);

// The demuxer of a probed file opened the way the probe opened it: the same stream
// probe, so the same packets carry the same times.
Result<InputFormatPtr> openProbed(const std::filesystem::path& path, const AVInputFormat* format,
                                  const std::atomic<bool>* cancel);

// Makes a demuxer opened without a cancel flag stop as soon as *cancel becomes true.
// False when it cannot: it does not read through the held descriptor.
bool followCancel(AVFormatContext* context, const std::atomic<bool>* cancel);

}  // namespace media::ff

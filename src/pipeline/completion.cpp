/*
 * Starts a job's reader and writer, checks that the finished output still has a sound track, and
 * ends the process on success. Any failure on these paths ends through console::die with a
 * message.
 */
#include "pipeline/completion.h"

#include <optional>

#include "console/console.h"
#include "console/progress.h"
#include "lifecycle/lifecycle.h"

namespace pipeline {

// The reader is started before the writer. If either fails, the message carries its reported
// error, or "unknown" when none is given.
void startReadingAndWriting(media::AssetReader& reader, media::AssetWriter& writer) {
    if (!reader.startReading()) {
        const std::optional<media::Error> error = reader.error();
        console::die("cannot read the media: " + (error ? console::describe(*error) : std::string("unknown")));
    }
    if (!writer.startWriting()) {
        const std::optional<media::Error> error = writer.error();
        console::die("cannot write the output: " + (error ? error->localizedDescription : std::string("unknown")));
    }
    // Progress 0 is reported only once both have started and the session is open at time zero.
    writer.startSessionAtSourceTime(media::Time::zero());
    console::report(0);
}

void verifySoundTrack(media::Framework& framework, const std::filesystem::path& outURL) {
    const media::Result<std::size_t> tracks = framework.countTracks(outURL, media::MediaType::Audio);
    // A failed count is treated the same as zero sound tracks.
    if (!tracks.ok() || tracks.value() == 0) console::die("AUDIO_LOST: the output has no sound track");
}

void succeed(const std::string& encoder) {
    // From here nothing may fail, and a signal can no longer decide the ending.
    lifecycle::claimExit();
    lifecycle::keepOutput();
    console::writeEncoderLine(encoder);
    // Progress 100 follows the encoder line, just before the exit with status 0.
    console::report(100);
    lifecycle::endProcess(0);
}

}  // namespace pipeline

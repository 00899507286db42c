// Termination signals, the removal of a partial output, and the one way the process
// ends. Every exit of the job goes through claimExit() first, so that a signal and
// the main flow can never both decide how the process ends.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "media/framework.h"

namespace lifecycle {

// Set once the output path is accepted; removeOutput() deletes the file there.
void setOutputURL(const std::filesystem::path& url);
std::optional<std::filesystem::path> outputURL();

// Published once reader and writer exist; the signal handler cancels them.
void setActiveReader(media::AssetReaderPtr reader);
void setActiveWriter(media::AssetWriterPtr writer);

// Deletes the file or symbolic link at the output path, never a directory. Never
// fails, never prints; does nothing while no output path is set. Once the output's
// remover runs, it is the remover that deletes the file, and this waits until it has.
void removeOutput();

// Creates the output file, empty, where nothing stands at the output path, so that
// the confinement can grant that one file instead of its folder; and starts the
// output's remover, a small process of its own that keeps the right to delete it:
// when the job asks (removeOutput) or ends without having called keepOutput(), by
// whatever means, even SIGKILL, it deletes the file at the output path if it is still
// the one created here (the same device and inode), never a file written there since.
// To be called after the previous output was removed, before the confinement and
// before any other thread exists. Where the file cannot be created it does nothing:
// the writer then fails to create it with the usual line.
void startOutputRemover();

// The file startOutputRemover() made, by the descriptor it was made with, or -1 when
// none was made: the confinement grants its rule on this file itself, never on
// whatever the output path names by the time the rule is taken.
int createdOutputFile();

// Closes that descriptor once the confinement holds; the writer opens the file by
// its path, as any other file.
void closeCreatedOutputFile();

// Tells the remover the job succeeded: the output file stays. Returns once the
// remover has ended, so that no process of the job outlives it.
void keepOutput();

// To be held while the file at the output path is created, so that a termination
// signal falls wholly before or wholly after its creation: the signal thread waits for
// a creation under way to end before it removes the output, and once it has removed
// it, taking this blocks until the process has ended, so no file appears afterwards.
[[nodiscard]] std::unique_lock<std::mutex> holdOutputCreation();

// Blocks SIGTERM and SIGINT in the calling thread (to be called before any other
// thread exists, so every later thread inherits the mask) and starts the thread that
// waits for them and runs handleSignal. Also ignores SIGPIPE, so that a host closing
// its end of a pipe makes our writes fail quietly instead of killing the job with
// its output left behind.
void installSignalHandling();

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts, without waiting for them yet: one that comes before installSignalHandling
// stays pending and is handled then, instead of ending the process on the spot with
// the output file it has just made left behind.
void holdTerminationSignals();

// Cancels reading and writing, removes the output and ends the process with 143.
[[noreturn]] void handleSignal();

// Takes the right to end the process. Returns to the first caller only; any later
// caller (the main flow or the signal handler) blocks for good while the first one
// ends the process.
void claimExit();

// Flushes standard output and ends the process at once, without static destruction,
// since worker threads may still be running.
[[noreturn]] void endProcess(int status);

}  // namespace lifecycle

// Writing: the MP4 muxer (the output file, its tracks, the header and the trailer, the
// packets of the inputs interleaved into it, in writer.cpp) and the pacing of its
// inputs, which wait for each other so that none runs far ahead of the rest (in
// pacing.cpp; writer_internal.h is what the two share). Each input encodes what it is
// given, but the encoders and the settings they are made from are left to encoding/.
#pragma once

#include "media/framework.h"

namespace media::ff {

Result<AssetWriterPtr> makeWriter(const std::filesystem::path& url, FileType type);
AssetWriterInputPtr makeWriterInput(MediaType type, const Settings& outputSettings);

// A seam for the writer's tests, defined by none but them: when a program defines it,
// every startWriting calls it on the caller's thread after checking the status and
// before taking the file to write the header, where a test lands a cancel. Declared
// weak, it is null in the program: one comparison, and no writable pointer to it.
[[gnu::weak]] void writerStartCheckedHook(AssetWriter& writer);

}  // namespace media::ff

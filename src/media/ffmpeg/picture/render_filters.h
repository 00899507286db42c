// What the renderer's libavfilter graphs are made of: the source picture's colours read
// from its tags and side data, what they must go through on the way to BT.709 SDR, and
// the filter text that scales, turns and converts a picture for a render plan.
#pragma once

#include <optional>
#include <string>

#include "media/ffmpeg/libav.h"
#include "media/ffmpeg/picture/render.h"
#include "media/ffmpeg/picture/tone_curve.h"

namespace media::ff {

// libavfilter chains and what runs between them: the first chain alone, or for HDR the
// first (into linear light), the tone curve, and the second (back out of it).
struct RenderSteps {
    std::string first;
    std::optional<ToneCurve> curve;
    std::string second;
};

// What draws the source picture for the plan. streamPeakLuminance (cd/m², 0 unknown)
// stands in when the picture carries no light level of its own.
RenderSteps renderSteps(const RenderPlan& plan, const AVFrame& source, double streamPeakLuminance);

}  // namespace media::ff

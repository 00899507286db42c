// Which picture is on display at a time: the rule the composed-video output picks its
// pictures by, as a film projector shows the last picture due.
#pragma once

#include <cstdint>
#include <limits>

#include "media/ffmpeg/libav.h"
#include "media/values.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace media::ff::pictureTimes {

// A time as a count of 1/timescale units, exact for comparisons.
struct Ticks {
    std::int64_t value = 0;
    AVRational unit{1, 1};
};

inline Ticks ticksOf(const Time& t) { return Ticks{t.value, AVRational{1, t.timescale}}; }

inline int compare(const Ticks& x, const Ticks& y) { return av_compare_ts(x.value, x.unit, y.value, y.unit); }

// Whether a picture stamped at time (in unit) is on display at now. Containers round
// times to their own tick (a millisecond in Matroska), so a 30 fps picture stamped 67 ms
// belongs at 66.67 ms; anything within half a tick of now counts as now, or every third
// picture would be shown twice and the next one skipped.
inline bool dueAt(std::int64_t time, AVRational unit, const Ticks& now) {
    if (compare(Ticks{time, unit}, now) <= 0) return true;
    constexpr std::int64_t kHalfRange = std::numeric_limits<std::int64_t>::max() / 2;
    if (time > kHalfRange || time < -kHalfRange || now.value > kHalfRange || now.value < -kHalfRange) return false;
    return av_compare_ts(2 * time - 1, unit, 2 * now.value, now.unit) <= 0;
}

}  // namespace media::ff::pictureTimes

#include "media/ffmpeg/picture/tone_curve.h"

#include <cstddef>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace media::ff {
namespace {

// The brightest of a pixel's three components, and never below 1e-6, so it can divide.
// Written as the filter's comparisons are, each picking its left side only when that is
// greater; the last one turns a NaN into the floor, so the result is never NaN.
inline float brightest(float x, float y, float z) {
    float m = x > y ? x : y;
    m = m > z ? m : z;
    return m > 1e-6f ? m : 1e-6f;
}

// Möbius: m up to the knee j as it is; above it k (m + a) / (m + b), which meets the
// identity with the same slope at j and reaches 1.0 at peak. a and b are worked out with
// the peak in double precision and stored as floats, k in floats from them, as the
// filter does.
struct Mobius {
    float j, a, b, k;
    Mobius(float knee, double peak) : j(knee) {
        a = static_cast<float>(-j * j * (peak - 1.0f) / (j * j - 2.0f * j + peak));
        const double spread = peak - 1.0f > 1e-6 ? peak - 1.0f : 1e-6;
        b = static_cast<float>((j * j - 2.0f * j * peak + peak) / spread);
        k = (b * b + 2.0f * b * j + j * j) / (b - a);
    }
};

[[gnu::always_inline]] inline void mobiusRow(const Mobius& curve, float* __restrict p0, float* __restrict p1,
                                             float* __restrict p2, std::ptrdiff_t width) {
    const float j = curve.j, a = curve.a, b = curve.b, k = curve.k;
    for (std::ptrdiff_t x = 0; x < width; ++x) {
        const float m = brightest(p0[x], p1[x], p2[x]);
        const float rolled = k * (m + a) / (m + b);
        const float mapped = m <= j ? m : rolled;
        const float scale = mapped / m;
        p0[x] *= scale;
        p1[x] *= scale;
        p2[x] *= scale;
    }
}

[[gnu::always_inline]] inline void clipRow(float* __restrict p0, float* __restrict p1, float* __restrict p2,
                                           std::ptrdiff_t width) {
    for (std::ptrdiff_t x = 0; x < width; ++x) {
        const float m = brightest(p0[x], p1[x], p2[x]);
        const float mapped = m < 1.0f ? m : 1.0f;
        const float scale = mapped / m;
        p0[x] *= scale;
        p1[x] *= scale;
        p2[x] *= scale;
    }
}

}  // namespace

// On x86-64 built twice, with AVX2's wider vectors and for any x86-64; the loader picks
// the one the processor runs. The results are the same: neither build fuses or reorders
// anything. Not under ThreadSanitizer, whose runtime is not up yet when the loader calls
// the picking function: the program would crash before it starts.
#if defined(__SANITIZE_THREAD__)
#define QVC_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVC_THREAD_SANITIZER 1
#endif
#endif
#if defined(__x86_64__) && !defined(QVC_THREAD_SANITIZER)
#define QVC_WIDEST_VECTORS [[gnu::target_clones("avx2", "default")]]
#else
#define QVC_WIDEST_VECTORS
#endif

QVC_WIDEST_VECTORS bool applyToneCurve(const ToneCurve& curve, AVFrame& frame) {
    if (frame.format != AV_PIX_FMT_GBRPF32 || frame.width < 0 || frame.height < 0) return false;
    for (int plane = 0; plane < 3; ++plane) {
        if (frame.data[plane] == nullptr || frame.linesize[plane] % static_cast<int>(sizeof(float)) != 0) {
            return false;
        }
    }
    const Mobius mobius(curve.knee, curve.peak);
    const auto row = [&frame](int plane, int y) {
        return reinterpret_cast<float*>(frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane]);
    };
    for (int y = 0; y < frame.height; ++y) {
        if (curve.shape == ToneCurve::Shape::Mobius) {
            mobiusRow(mobius, row(0, y), row(1, y), row(2, y), frame.width);
        } else {
            clipRow(row(0, y), row(1, y), row(2, y), frame.width);
        }
    }
    return true;
}

}  // namespace media::ff

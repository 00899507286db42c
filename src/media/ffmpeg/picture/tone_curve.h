// The tone curve that brings HDR light down to SDR, applied to a picture in linear light.
//
// The curve is libavfilter's `tonemap` (Möbius or clip, without desaturation), computed
// with the same single-precision arithmetic in the same order, so a picture comes out bit
// for bit as that filter draws it. It runs here rather than as that filter because the
// filter calls a function with a switch for every pixel: 16 ms of one core for a 1080p
// picture, more than half of the HDR colour path, against about 1 ms for this loop,
// which the compiler vectorises.
#pragma once

extern "C" {
struct AVFrame;
}

namespace media::ff {

struct ToneCurve {
    enum class Shape {
        Mobius,  // light up to the knee kept as it is, the rest rolled off towards peak
        Clip,    // light above 1.0 (SDR white) clipped to it
    };
    Shape shape = Shape::Clip;
    float knee = 0;   // Möbius: the light (1.0 = reference white) kept as it is
    double peak = 1;  // Möbius: the light that lands on SDR white
};

// Scales each pixel's three components together by curve(m) / m, where m is the largest
// of them (at least 1e-6), so hues hold. The frame is planar float R'G'B' in the
// machine's byte order (AV_PIX_FMT_GBRPF32), written in place; false (and the frame left
// alone) for any other layout.
bool applyToneCurve(const ToneCurve& curve, AVFrame& frame);

}  // namespace media::ff

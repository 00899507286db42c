// A bright block drawn into a dark picture, followed through a track matrix: where the
// matrix means it to be shown, and where a picture that came out of the program or the
// reader shows it. The block's place tells whether the picture was turned the right way,
// and its size whether it was stretched as meant, once and only once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>

#include "support/track_matrix.h"

namespace testing_support {

// A rectangle in pixels, right and bottom exclusive.
struct Box {
    double left = 0, top = 0, right = 0, bottom = 0;
};

// Whether every edge of one lies within slack of the other's.
inline bool near(const Box& a, const Box& b, double slack) {
    return std::abs(a.left - b.left) <= slack && std::abs(a.top - b.top) <= slack &&
           std::abs(a.right - b.right) <= slack && std::abs(a.bottom - b.bottom) <= slack;
}

inline std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "[" << b.left << ", " << b.right << ") x [" << b.top << ", " << b.bottom << ")";
}

// Where the matrix shows a box of a stored picture of width x height: the linear part
// maps the point (x, y) to (a x + c y, b x + d y), and the shown picture starts at 0, 0.
inline Box shownBox(const TrackMatrix& m, int width, int height, const Box& stored) {
    const double a = m[0] / 65536.0, b = m[1] / 65536.0, c = m[3] / 65536.0, d = m[4] / 65536.0;
    const auto corners = [&](const Box& box) {
        Box shown{1e18, 1e18, -1e18, -1e18};
        for (const double x : {box.left, box.right}) {
            for (const double y : {box.top, box.bottom}) {
                shown.left = std::min(shown.left, a * x + c * y);
                shown.right = std::max(shown.right, a * x + c * y);
                shown.top = std::min(shown.top, b * x + d * y);
                shown.bottom = std::max(shown.bottom, b * x + d * y);
            }
        }
        return shown;
    };
    const Box picture = corners({0, 0, static_cast<double>(width), static_cast<double>(height)});
    const Box box = corners(stored);
    return {box.left - picture.left, box.top - picture.top, box.right - picture.left, box.bottom - picture.top};
}

// The smallest box holding every sample of an 8-bit luma plane brighter than threshold;
// all zero when none is.
inline Box brightBox(const std::uint8_t* luma, std::ptrdiff_t stride, int width, int height, int threshold = 128) {
    int left = width, top = height, right = -1, bottom = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (luma[y * stride + x] <= threshold) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return {};
    return {static_cast<double>(left), static_cast<double>(top), right + 1.0, bottom + 1.0};
}

}  // namespace testing_support

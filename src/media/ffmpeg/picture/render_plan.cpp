#include "media/ffmpeg/picture/render.h"

#include <cmath>

namespace media::ff {
namespace {

bool finite(const AffineTransform& t) {
    return std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) && std::isfinite(t.d) &&
           std::isfinite(t.tx) && std::isfinite(t.ty);
}

}  // namespace

RenderPlan planRender(const AffineTransform& t, Size natural, int width, int height) {
    RenderPlan plan;
    plan.width = width;
    plan.height = height;
    if (width < 1 || height < 1 || !finite(t) || !(natural.width > 0) || !(natural.height > 0) ||
        !std::isfinite(natural.width) || !std::isfinite(natural.height)) {
        return plan;
    }
    const double det = t.a * t.d - t.b * t.c;
    if (!std::isfinite(det) || det == 0) return plan;

    const double eps = 1e-9 * (std::fabs(t.a) + std::fabs(t.b) + std::fabs(t.c) + std::fabs(t.d));
    const bool straight = std::fabs(t.b) <= eps && std::fabs(t.c) <= eps;
    const bool turned = std::fabs(t.a) <= eps && std::fabs(t.d) <= eps;
    const Rect covered = applyAffineTransform(Rect{0, 0, natural.width, natural.height}, t);
    // The picture fills the render rectangle to within half a pixel on every edge.
    const bool fills = std::fabs(covered.x) <= 0.5 && std::fabs(covered.y) <= 0.5 &&
                       std::fabs(covered.x + covered.width - width) <= 0.5 &&
                       std::fabs(covered.y + covered.height - height) <= 0.5;
    if ((straight || turned) && fills) {
        plan.kind = RenderPlan::Kind::Exact;
        if (straight) {
            plan.scaledWidth = width;
            plan.scaledHeight = height;
            plan.flipHorizontally = t.a < 0;
            plan.flipVertically = t.d < 0;
        } else {
            // The source's x axis becomes the render's y axis: scale to the turned size,
            // then transpose. With b < 0 the rows run right to left (a mirror before the
            // transpose), with c < 0 bottom to top; the four transpose directions are
            // exactly these combinations.
            plan.scaledWidth = height;
            plan.scaledHeight = width;
            plan.transposeDirection = (t.b < 0 ? 2 : 0) + (t.c < 0 ? 1 : 0);
        }
        return plan;
    }
    if (width < 3 || height < 3) return plan;
    // The picture is stretched into the inside of a one-pixel black frame; its corners
    // then go where the transform sends the matching points of the natural picture.
    plan.kind = RenderPlan::Kind::General;
    const double unitX = natural.width / (width - 2);
    const double unitY = natural.height / (height - 2);
    const double xs[2] = {-unitX, (width - 1) * unitX};
    const double ys[2] = {-unitY, (height - 1) * unitY};
    plan.corners = {t.apply({xs[0], ys[0]}), t.apply({xs[1], ys[0]}), t.apply({xs[0], ys[1]}),
                    t.apply({xs[1], ys[1]})};
    return plan;
}

}  // namespace media::ff

// Gives a QuickTime or MP4 file another track matrix by rewriting the bytes of its first
// track header, as cameras and editors write matrices the ffmpeg tool cannot: ones that
// stretch the picture, alone or with a turn or a mirroring.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

// A track matrix in libavutil's display-matrix layout: a, b, u, c, d, v, x, y, w, the
// point (x, y) shown at (a x + c y + x0, b x + d y + y0); a..d and x0, y0 in 16.16 fixed
// point, u, v, w in 2.30.
using TrackMatrix = std::array<std::int32_t, 9>;

// The matrix with linear part (a, b, c, d) given as multiples of 1/65536.
inline TrackMatrix trackMatrix(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    return {a, b, 0, c, d, 0, 0, 0, 1 << 30};
}

// Copies in to out with the first track header's matrix replaced; with
// dropPixelAspect, the track's pixel aspect box is turned into a free box, as in files
// whose writers put none there (the ffmpeg tool always writes one). False when the file
// has no track header to rewrite.
inline bool withTrackMatrix(const std::filesystem::path& in, const std::filesystem::path& out,
                            const TrackMatrix& matrix, bool dropPixelAspect) {
    std::ifstream input(in, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    const auto find = [&bytes](const std::string& tag, std::size_t from) -> std::size_t {
        const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes.size())),
                                    bytes.end(), tag.begin(), tag.end());
        return it == bytes.end() ? std::string::npos : static_cast<std::size_t>(it - bytes.begin());
    };
    // The movie box: the ffmpeg tool writes it after the media data, which could hold
    // any bytes.
    std::size_t movie = std::string::npos;
    for (std::size_t at = find("moov", 0); at != std::string::npos; at = find("moov", at + 1)) movie = at;
    if (movie == std::string::npos) return false;
    const std::size_t header = find("tkhd", movie);
    if (header == std::string::npos || header + 5 > bytes.size()) return false;
    // After the type: version and flags, then the times, track number and duration (32
    // or 64 bits by version), reserved words, layer, group, volume, then the matrix.
    const std::size_t at = header + 4 + (bytes[header + 4] == 1 ? 52 : 40);
    if (at + 36 > bytes.size()) return false;
    for (std::size_t i = 0; i < 9; ++i) {
        const auto v = static_cast<std::uint32_t>(matrix[i]);
        for (std::size_t k = 0; k < 4; ++k) bytes[at + 4 * i + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xff);
    }
    if (dropPixelAspect) {
        const std::size_t box = find("pasp", movie);
        if (box != std::string::npos) std::copy_n("free", 4, bytes.begin() + static_cast<std::ptrdiff_t>(box));
    }
    std::ofstream output(out, std::ios::binary | std::ios::trunc);
    output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(output);
}

}  // namespace testing_support

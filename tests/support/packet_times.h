// Rewrites packets' times in place: in an MPEG transport stream's PES headers (one
// packet's times moved, or made stuffing with the header as long as it was) and in
// Matroska's blocks. For sources whose packets are out of line or untimed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct TsPes {
    int pid = 0;
    std::size_t header = 0;  // where the PES header starts
};

// Every PES start of the file, in file order.
inline std::vector<TsPes> tsPesStarts(const std::string& b) {
    std::vector<TsPes> starts;
    const auto at = [&b](std::size_t i) { return static_cast<unsigned char>(b.at(i)); };
    for (std::size_t packet = 0; packet + 188 <= b.size(); packet += 188) {
        if (at(packet) != 0x47 || (at(packet + 1) & 0x40) == 0) continue;
        std::size_t payload = packet + 4;
        if ((at(packet + 3) & 0x20) != 0) payload += 1 + at(packet + 4);
        if (payload + 14 <= packet + 188 && at(payload) == 0 && at(payload + 1) == 0 && at(payload + 2) == 1 &&
            at(payload + 3) >= 0xbd) {
            starts.push_back({(at(packet + 1) & 0x1f) << 8 | at(packet + 2), payload});
        }
    }
    return starts;
}

// The PES packet's PTS and DTS moved by ticks of the 90 kHz clock.
inline void tsShiftPes(std::string& b, std::size_t header, std::int64_t ticks) {
    const auto byte = [&b](std::size_t i) -> std::uint64_t { return static_cast<unsigned char>(b.at(i)); };
    const int flags = static_cast<int>(byte(header + 7) >> 6);
    for (int k = 0; k < (flags == 3 ? 2 : flags == 2 ? 1 : 0); ++k) {
        const std::size_t at = header + 9 + 5 * static_cast<std::size_t>(k);
        std::uint64_t value = ((byte(at) >> 1) & 7) << 30 | byte(at + 1) << 22 | (byte(at + 2) >> 1) << 15 |
                              byte(at + 3) << 7 | byte(at + 4) >> 1;
        value = (value + static_cast<std::uint64_t>(ticks)) & ((std::uint64_t{1} << 33) - 1);
        b.at(at) = static_cast<char>((byte(at) & 0xf1) | ((value >> 30) & 7) << 1);
        b.at(at + 1) = static_cast<char>((value >> 22) & 0xff);
        b.at(at + 2) = static_cast<char>(((value >> 15) & 0x7f) << 1 | 1);
        b.at(at + 3) = static_cast<char>((value >> 7) & 0xff);
        b.at(at + 4) = static_cast<char>((value & 0x7f) << 1 | 1);
    }
}

// The PES packet's PTS and DTS made stuffing: it carries no time.
inline void tsUntimePes(std::string& b, std::size_t header) {
    const int flags = static_cast<unsigned char>(b.at(header + 7)) >> 6;
    const std::size_t size = flags == 3 ? 10 : flags == 2 ? 5 : 0;
    const std::size_t length = static_cast<unsigned char>(b.at(header + 8));
    const std::string fields = b.substr(header + 9, length);
    b.at(header + 7) = static_cast<char>(static_cast<unsigned char>(b.at(header + 7)) & 0x3f);
    b.replace(header + 9, length, fields.substr(size) + std::string(size, '\xff'));
}

namespace packet_times_detail {

// An EBML variable-length number at at: its value (with its length marker when keep)
// and its length.
inline std::pair<std::uint64_t, std::size_t> vint(const std::string& b, std::size_t at, bool keep) {
    const auto first = static_cast<unsigned char>(b.at(at));
    std::size_t length = 1;
    while (length <= 8 && (first & (0x80 >> (length - 1))) == 0) ++length;
    std::uint64_t value = keep ? first : first & ((0x80u >> (length - 1)) - 1);
    for (std::size_t k = 1; k < length; ++k) value = value << 8 | static_cast<unsigned char>(b.at(at + k));
    return {value, length};
}

inline void blocks(const std::string& b, std::size_t at, std::size_t end, std::vector<std::size_t>& found) {
    while (at < end && at < b.size()) {
        const auto [id, n] = vint(b, at, true);
        const auto [size, m] = vint(b, at + n, false);
        const std::size_t body = at + n + m;
        if (id == 0x18538067 || id == 0x1F43B675 || id == 0xA0) {  // Segment, Cluster, BlockGroup
            blocks(b, body, std::min<std::uint64_t>(end, body + size), found);
        } else if (id == 0xA3 || id == 0xA1) {  // SimpleBlock, Block
            found.push_back(body + vint(b, body, false).second);
        }
        if (size > b.size()) return;  // unknown or damaged size: nothing after it is read
        at = body + static_cast<std::size_t>(size);
    }
}

}  // namespace packet_times_detail

// Where the 16-bit time of every Matroska block lies (relative to its cluster, in
// the segment's ticks, a millisecond as written by default), in file order.
inline std::vector<std::size_t> matroskaBlockTimes(const std::string& b) {
    std::vector<std::size_t> found;
    packet_times_detail::blocks(b, 0, b.size(), found);
    return found;
}

inline void setMatroskaBlockTime(std::string& b, std::size_t at, std::int16_t ticks) {
    const auto value = static_cast<std::uint16_t>(ticks);
    b.at(at) = static_cast<char>(value >> 8);
    b.at(at + 1) = static_cast<char>(value & 0xff);
}

// The first track run of a fragmented MP4's fragment (counted from the last: 0 is the
// last) made to list extra samples more than it holds entries for: their sizes and
// times are read from whatever bytes follow, as in a damaged fragment.
inline void addFragmentSamples(std::string& b, std::size_t fromLast, std::uint32_t extra) {
    const auto big = [&b](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(b.at(at + i));
        return value;
    };
    // The boxes directly inside [from, to) of the given type, in order.
    const auto boxes = [&](std::size_t from, std::size_t to, const char* type) {
        std::vector<std::size_t> found;
        for (std::size_t at = from; at + 8 <= to;) {
            const std::uint32_t size = big(at);
            if (size < 8) break;
            if (b.compare(at + 4, 4, type) == 0) found.push_back(at);
            at += size;
        }
        return found;
    };
    const auto fragments = boxes(0, b.size(), "moof");
    const std::size_t moof = fragments.at(fragments.size() - 1 - fromLast);
    const std::size_t traf = boxes(moof + 8, moof + big(moof), "traf").at(0);
    const std::size_t trun = boxes(traf + 8, traf + big(traf), "trun").at(0);
    const std::uint32_t count = big(trun + 12) + extra;
    for (std::size_t i = 0; i < 4; ++i) b.at(trun + 12 + i) = static_cast<char>(count >> (24 - 8 * i));
}

}  // namespace testing_support

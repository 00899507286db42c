// The out-of-line rule, the one place it lives: the measure (survey.h) runs each
// stream's samples through it and the reading (decoding/) each stream's packets, so
// both leave out exactly the same ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "media/ffmpeg/libav.h"
#include "media/ffmpeg/timeline/packets.h"

namespace media::ff {

// The time a packet is judged and counted by: its presentation time, else its decoding
// time; none for one decoded only to be discarded (pre-roll).
inline std::int64_t lineTime(const AVPacket& packet) {
    return (packet.flags & AV_PKT_FLAG_DISCARD) != 0 ? AV_NOPTS_VALUE : packetTime(packet);
}

// Keeps one stream's samples in line. A sample whose time is far (more than 10 s) from
// the last one in line is held until the next timed sample of the stream decides it:
// when that one is near the last in line, the far one is damage, out of line with both
// its neighbours; otherwise it is a jump the data makes (a screen recording still for a
// minute) and it is in line. Untimed samples in between (a transport stream need carry a
// time only every 0.7 s) are passed over for the decision and wait behind the far one,
// so the order stays as the file gives it. A far sample with no timed sample after it
// within kLookAhead samples, or before the stream ends, has no neighbour to be out of
// line with: it is in line. Holding at most that many keeps the memory bounded.
template <typename Sample>
class InLine {
public:
    static constexpr std::size_t kLookAhead = 64;

    InLine() = default;
    explicit InLine(AVRational tb)
        : far_(tb.num > 0 && tb.den > 0 ? av_rescale_q(10 * AV_TIME_BASE, kMicroseconds, tb) : INT64_MAX) {}

    // The stream's next sample and its time (AV_NOPTS_VALUE for none).
    void push(Sample sample, std::int64_t time) {
        held_.push_back(Held{std::move(sample), time, true});
        if (!deciding_) {
            place(held_.size() - 1);
        } else if (time != AV_NOPTS_VALUE) {
            decide(!isFar(time));
        } else if (held_.size() - ready_ > kLookAhead) {
            decide(false);
        }
    }

    // The stream ends: every sample held is released.
    void finish() {
        if (deciding_) decide(false);
    }

    // Whether a sample is decided and can be taken.
    bool ready() const { return ready_ > 0; }
    bool empty() const { return held_.empty(); }

    // A decided sample, with the time it was pushed with and whether it is in line: one
    // that is not is damage and its time is not to be counted.
    struct Held {
        Sample sample;
        std::int64_t time;
        bool inLine;
    };

    // The oldest decided sample.
    Held take() {
        Held front = std::move(held_.front());
        held_.pop_front();
        --ready_;
        return front;
    }

private:
    bool isFar(std::int64_t time) const {
        if (last_ == AV_NOPTS_VALUE) return false;
        const std::int64_t gap = av_sat_sub64(time, last_);
        return gap > far_ || gap < -far_;
    }

    // Judges held_[at], the first undecided sample, when nothing far is held before it.
    void place(std::size_t at) {
        const std::int64_t time = held_[at].time;
        if (time != AV_NOPTS_VALUE && isFar(time)) {
            deciding_ = true;  // its verdict waits for the next timed sample
            return;
        }
        if (time != AV_NOPTS_VALUE) last_ = time;
        ready_ = at + 1;
    }

    // The far sample at ready_ is out of line (damage) or in line; the samples held
    // behind it are then judged afresh, in order.
    void decide(bool damage) {
        deciding_ = false;
        Held& far = held_[ready_];
        far.inLine = !damage;
        if (!damage) last_ = far.time;
        ++ready_;
        for (std::size_t at = ready_; at < held_.size() && !deciding_; ++at) place(at);
    }

    std::int64_t far_ = INT64_MAX;
    std::int64_t last_ = AV_NOPTS_VALUE;  // the time of the last timed sample in line
    std::deque<Held> held_;
    std::size_t ready_ = 0;  // how many of held_, from the front, are decided
    bool deciding_ = false;  // held_[ready_] is far and waits for its verdict
};

}  // namespace media::ff

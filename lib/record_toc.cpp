/*
 * Compares two tables of contents by the lengths between their offsets, and converts offset lists
 * to and from text. toc_distance() first compares the disc lengths, then each gap, then their
 * mean, and gives up at the first limit exceeded.
 */
#include "record_toc.h"

#include <cstdlib>

namespace lumo {

namespace {

constexpr int64_t kFramesPerSecond = 75;
constexpr int64_t kMaxTrackGap = 900;  // frames, any one length
constexpr int64_t kMaxMeanGap = 225;   // frames, the mean of them all

}  // namespace

// One negative offset voids the whole table; a disc without tracks gives an empty one.
std::optional<Toc> toc_of_disc(const lumo_disc_s& disc) {
    Toc toc;
    toc.length = disc.length;
    for (const lumo_track_s* track = disc.tracks; track; track = track->next) {
        if (track->frame_offset < 0) return std::nullopt;
        toc.offsets.push_back(track->frame_offset);
    }
    return toc;
}

// A quarter of the largest gap for each of the n + 1 lengths, which comes to 3 seconds apiece: for
// 10 tracks 900 * 11 / 4 = 2475 frames, or 33 seconds.
uint32_t length_tolerance(std::size_t tracks) noexcept {
    const uint64_t frames = kMaxTrackGap * (static_cast<uint64_t>(tracks) + 1) / 4;
    const uint64_t seconds = frames / kFramesPerSecond;
    return seconds < 1 ? 1u : static_cast<uint32_t>(std::min<uint64_t>(seconds, UINT32_MAX));
}

std::optional<uint64_t> toc_distance(const int32_t* a, uint32_t a_length, const int32_t* b,
                                     uint32_t b_length, std::size_t tracks) noexcept {
    const int64_t length_gap = std::llabs(int64_t{a_length} - int64_t{b_length});
    if (length_gap > int64_t{length_tolerance(tracks)}) return std::nullopt;
    uint64_t sum = 0;
    int64_t a_previous = 0;
    int64_t b_previous = 0;
    // The n track lengths, then the lead-out's distance from the last.
    for (std::size_t i = 0; i <= tracks; i++) {
        // The first round measures from frame 0. Offsets {150, 15000} with 400 s against {150,
        // 15075} with 401 s give gaps of 0, 75 and 0, so the distance is 75. The 64-bit type keeps
        // the seconds times 75 from overflowing.
        const int64_t a_next = i < tracks ? a[i] : int64_t{a_length} * kFramesPerSecond;
        const int64_t b_next = i < tracks ? b[i] : int64_t{b_length} * kFramesPerSecond;
        const int64_t gap = std::llabs((a_next - a_previous) - (b_next - b_previous));
        if (gap > kMaxTrackGap) return std::nullopt;
        sum += static_cast<uint64_t>(gap);
        a_previous = a_next;
        b_previous = b_next;
    }
    // Whole-number division drops the remainder: over three lengths a sum of 677 still passes, 678
    // doesn't.
    if (sum / (tracks + 1) > static_cast<uint64_t>(kMaxMeanGap)) return std::nullopt;
    return sum;
}

std::optional<uint64_t> toc_distance(const Toc& a, const Toc& b) noexcept {
    if (a.offsets.size() != b.offsets.size()) return std::nullopt;
    return toc_distance(a.offsets.data(), a.length, b.offsets.data(), b.length, a.offsets.size());
}

std::string offsets_text(const std::vector<int32_t>& offsets) {
    std::string text;
    text.reserve(offsets.size() * 7);
    for (const int32_t offset : offsets) {
        if (!text.empty()) text += ' ';
        text += std::to_string(offset);
    }
    return text;
}

// Empty text is a valid list of none. On failure, count and out keep the numbers read so far.
bool parse_offsets(std::string_view text, int32_t* out, std::size_t max,
                   std::size_t& count) noexcept {
    count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (count == max) return false;
        int64_t value = 0;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at] - '0');
            // Checked after every digit, so value can't outgrow its 64 bits however long the
            // number is.
            if (value > INT32_MAX) return false;
            at++;
        }
        if (at == start) return false;
        out[count++] = static_cast<int32_t>(value);
        if (at < text.size()) {
            // A trailing space is refused here, as the loop would otherwise end and accept it; a
            // second space in a row fails as an empty number in the next round.
            if (text[at] != ' ' || at + 1 == text.size()) return false;
            at++;
        }
    }
    return true;
}

}  // namespace lumo

// Two tables of contents from the input, judged by the inexact rule and by
// a second reading of it written from its words: "the quotient, remainder
// dropped, is at most 225" is "the sum is below 226 x (n + 1)". Also the
// rule is symmetric, a table is at distance 0 of itself, and the offsets
// text reads back as written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "record_toc.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    template <class T>
    T take() {
        T value{};
        const size_t count = size < sizeof value ? size : sizeof value;
        std::memcpy(&value, data, count);
        data += count;
        size -= count;
        return value;
    }
};

// Mostly real-looking tables (offsets rising, a few frames apart from the
// first's), sometimes anything at all.
lumo::Toc toc_from(Reader& in, const lumo::Toc* like, std::size_t tracks) {
    lumo::Toc toc;
    const bool is_wild = (in.take<uint8_t>() & 7) == 0;
    toc.length = is_wild ? in.take<uint32_t>()
                         : (like ? like->length + in.take<int8_t>() : in.take<uint16_t>());
    for (std::size_t i = 0; i < tracks; i++) {
        int32_t offset;
        if (is_wild) {
            offset = in.take<int32_t>();
        } else if (like) {
            // The first table may be wild: kept within int32 either way.
            const int64_t near = int64_t{like->offsets[i]} + in.take<int16_t>() % 1200;
            offset = static_cast<int32_t>(std::clamp<int64_t>(near, INT32_MIN, INT32_MAX));
        } else {
            offset = (i ? toc.offsets.back() : 150) + in.take<uint16_t>();
        }
        toc.offsets.push_back(offset);
    }
    return toc;
}

bool passes_as_worded(const lumo::Toc& a, const lumo::Toc& b) {
    const std::size_t n = a.offsets.size();
    if (n != b.offsets.size()) return false;
    const __int128 tolerance = std::max<__int128>(1, __int128{900} * (n + 1) / 4 / 75);
    const __int128 length_gap = __int128{a.length} - __int128{b.length};
    if (length_gap > tolerance || -length_gap > tolerance) return false;
    __int128 sum = 0;
    for (std::size_t i = 0; i <= n; i++) {
        const __int128 a_end = i < n ? __int128{a.offsets[i]} : __int128{a.length} * 75;
        const __int128 b_end = i < n ? __int128{b.offsets[i]} : __int128{b.length} * 75;
        const __int128 a_start = i ? __int128{a.offsets[i - 1]} : 0;
        const __int128 b_start = i ? __int128{b.offsets[i - 1]} : 0;
        __int128 gap = (a_end - a_start) - (b_end - b_start);
        if (gap < 0) gap = -gap;
        if (gap > 900) return false;
        sum += gap;
    }
    return sum < __int128{226} * (n + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const std::size_t tracks = in.take<uint8_t>() % 100;
    const lumo::Toc a = toc_from(in, nullptr, tracks);
    const bool is_other_count = (in.take<uint8_t>() & 15) == 0;
    lumo::Toc b = toc_from(in, &a, tracks);
    if (is_other_count) b.offsets.push_back(in.take<int32_t>());

    const std::optional<uint64_t> ab = lumo::toc_distance(a, b);
    if (ab.has_value() != passes_as_worded(a, b)) std::abort();
    if (ab != lumo::toc_distance(b, a)) std::abort();
    if (ab && *ab / (tracks + 1) > 225) std::abort();
    if (passes_as_worded(a, a) && lumo::toc_distance(a, a) != uint64_t{0}) std::abort();

    bool is_readable = true;
    for (const int32_t offset : a.offsets) is_readable = is_readable && offset >= 0;
    if (is_readable) {
        int32_t back[100];
        std::size_t count = 0;
        if (!lumo::parse_offsets(lumo::offsets_text(a.offsets), back, 100, count) ||
            count != a.offsets.size() ||
            (count && std::memcmp(back, a.offsets.data(), count * sizeof back[0]) != 0)) {
            std::abort();
        }
    }
    return 0;
}

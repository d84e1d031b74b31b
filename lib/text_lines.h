// Lines out of a byte stream: the one rule for where a line ends and how
// long it may be, for every reader of the library (response codes, match
// and site lists, records, the HTTP head, the search page, cache files).
// Fed bytes, knowing no descriptor, so it can be tested and fuzzed alone.
#ifndef LUMO_TEXT_LINES_H
#define LUMO_TEXT_LINES_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumo {

// One read of a line source.
struct Line {
    enum class Kind {
        kLine,     // text holds the whole line, its line end removed
        kTooLong,  // a line longer than the cap, dropped up to its end
        kEnd,      // the input ended where a line could start
        kFailed,   // a time-out or read error cut the input
    };
    Kind kind = Kind::kEnd;
    // For kFailed: the errno of the failure; ETIMEDOUT for a time-out.
    int error = 0;
    // For kLine: NUL-terminated, valid until the next read of the source.
    std::string_view text;

    bool is_line() const noexcept { return kind == Kind::kLine; }
    // Only a line that is exactly "." ends a list or a record.
    bool is_end_mark() const noexcept { return kind == Kind::kLine && text == "."; }
};

// Where a reader takes its lines from: the link, a cache file, memory.
// The command chooses the source; the readers never know which it is.
class LineSource {
  public:
    // The next line, at most cap bytes without its line end.
    virtual Line next_line(std::size_t cap) = 0;

  protected:
    ~LineSource() = default;
};

// Bytes received but not yet handed out as lines.
class LineBuffer {
  public:
    // One receive fills at most this much; a reply that arrives in one
    // packet then costs one receive. The storage grows beyond it only to
    // hold one line longer than this, up to the reader's cap.
    static constexpr std::size_t kChunk = 64 * 1024;

    enum class Take { kLine, kTooLong, kNeedMore };

    // chunk: the most one receive fills, and the first size of the storage.
    explicit LineBuffer(std::size_t chunk = kChunk) noexcept : chunk_(chunk > 0 ? chunk : 1) {}

    // The next whole line among the bytes held (kNeedMore when its end
    // has not arrived yet). A line over cap bytes, line end removed, is
    // reported once as too long as soon as that is known; the rest of it
    // is dropped as it arrives, so the next line read is the one after.
    Take take_line(std::size_t cap, std::string_view& line) noexcept {
        // Inline for the usual case, a whole line held: it runs per line.
        if (!is_dropping_ && end_ - begin_ > scanned_) {
            const char* const start = storage_.get() + begin_;
            const char* line_feed = find_line_feed(start + scanned_, end_ - begin_ - scanned_);
            if (line_feed) {
                const auto length = static_cast<std::size_t>(line_feed - start);
                // The line feed is the first, so only carriage returns can
                // come before it in the line end.
                return hand_out(begin_ + length + 1, strip_returns(start, length), cap, line);
            }
            scanned_ = end_ - begin_;
        }
        return take_unended(cap, line);
    }
    // take_line() for the usual case alone, without calls: true with the
    // line when one of at most cap bytes ends in the next 64 bytes held;
    // false, with nothing changed, otherwise.
    bool take_short_line(std::size_t cap, std::string_view& line) noexcept {
#if defined(__SSE2__)
        if (is_dropping_ || end_ - begin_ < scanned_ + 64) return false;
        char* const start = storage_.get() + begin_;
        const std::uint64_t found = line_feeds_in_64(start + scanned_);
        if (found == 0) return false;
        const auto length = scanned_ + static_cast<std::size_t>(__builtin_ctzll(found));
        const std::size_t stripped = strip_returns(start, length);
        if (stripped > cap) return false;
        hand_out(begin_ + length + 1, stripped, cap, line);
        return true;
#else
        (void)cap;
        (void)line;
        return false;
#endif
    }
    // The input ended: what is held is its last line, without line feed.
    Take take_last(std::size_t cap, std::string_view& line) noexcept;

    // For fgets-style readers (sock_fgets() alone): moves the start of the
    // next line into dest, at most room bytes, up to and including its
    // line feed; with none among the bytes held, everything held (up to
    // room) is moved. dest is not terminated.
    struct Piece {
        std::size_t size = 0;
        bool has_line_feed = false;
    };
    Piece take_piece(char* dest, std::size_t room) noexcept;

    // The free space at the end, for one receive; allocates or grows the
    // storage (throws std::bad_alloc). Follow with commit().
    char* receive_space(std::size_t& room);
    void commit(std::size_t count) noexcept;
    // Appends what fits of data into one receive's space; returns how
    // many bytes were taken.
    std::size_t append(const char* data, std::size_t size);

    void clear() noexcept;
    bool empty() const noexcept { return begin_ == end_; }
    std::size_t size() const noexcept { return end_ - begin_; }

  private:
#if defined(__SSE2__)
    // Bit i set where block[i] is a line feed.
    static std::uint64_t line_feeds_in_16(const char* block) noexcept {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        const int found = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
        return static_cast<std::uint32_t>(found);
    }
    static std::uint64_t line_feeds_in_64(const char* block) noexcept {
        return line_feeds_in_16(block) | line_feeds_in_16(block + 16) << 16 |
               line_feeds_in_16(block + 32) << 32 | line_feeds_in_16(block + 48) << 48;
    }
#endif
    // memchr for '\n' (not strchr: the bytes are not terminated and may
    // hold NULs), but inline and 64 bytes a step: most lines end within
    // the first, which then costs no call and no loop.
    static const char* find_line_feed(const char* from, std::size_t size) noexcept {
#if defined(__SSE2__)
        for (; size >= 64; from += 64, size -= 64) {
            const std::uint64_t found = line_feeds_in_64(from);
            if (found != 0) return from + __builtin_ctzll(found);
        }
        for (; size >= 16; from += 16, size -= 16) {
            const std::uint64_t found = line_feeds_in_16(from);
            if (found != 0) return from + __builtin_ctzll(found);
        }
#endif
        return static_cast<const char*>(std::memchr(from, '\n', size));
    }
    static std::size_t strip_returns(const char* text, std::size_t size) noexcept {
        while (size > 0 && text[size - 1] == '\r') --size;
        return size;
    }
    // Hands out the held bytes up to line_end as a line of length bytes.
    Take hand_out(std::size_t line_end, std::size_t length, std::size_t cap,
                  std::string_view& line) noexcept {
        char* start = storage_.get() + begin_;
        scanned_ = 0;
        begin_ = line_end;
        if (begin_ == end_) begin_ = end_ = 0;
        if (length > cap) return Take::kTooLong;
        // The line end is consumed, so its first byte can hold the terminator.
        start[length] = '\0';
        line = std::string_view(start, length);
        return Take::kLine;
    }
    // take_line() past the bytes already scanned: the rest of a dropped
    // line, or no line end held yet.
    Take take_unended(std::size_t cap, std::string_view& line) noexcept;

    void resize(std::size_t usable);

    std::size_t chunk_;
    // One byte more than the usable room, so that a last line without
    // line feed can be terminated in place. Not zero-filled: only bytes
    // received are ever read.
    std::unique_ptr<char[]> storage_;
    std::size_t usable_ = 0;
    std::size_t begin_ = 0;     // first byte not yet handed out
    std::size_t end_ = 0;       // one past the last byte received
    std::size_t scanned_ = 0;   // bytes from begin_ known to hold no line feed
    bool is_dropping_ = false;  // inside a line longer than the cap
};

inline bool has_line_break(std::string_view text) noexcept {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// A byte below 0x20 or DEL: no value that goes on the wire may hold one,
// as some end or split a line and the rest are never text.
inline bool is_control_byte(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

inline bool has_control_byte(std::string_view text) noexcept {
    for (char c : text) {
        if (is_control_byte(c)) return true;
    }
    return false;
}

// Length of text once every carriage return and line feed at its end is
// removed.
inline std::size_t strip_line_end(const char* text, std::size_t size) noexcept {
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) --size;
    return size;
}

// The read loop of every source: lines from buffer, refilled by
// fill(space, room), which returns the bytes it added, 0 at the end of
// the input or -1 on failure with errno telling why.
template <class Fill>
Line read_line(LineBuffer& buffer, std::size_t cap, Fill&& fill) {
    Line line;
    for (;;) {
        LineBuffer::Take taken = buffer.take_line(cap, line.text);
        if (taken == LineBuffer::Take::kNeedMore) {
            std::size_t room = 0;
            char* space = buffer.receive_space(room);
            const long added = fill(space, room);
            if (added > 0) {
                buffer.commit(static_cast<std::size_t>(added));
                continue;
            }
            if (added < 0) {
                line.error = errno;
                buffer.clear();
                line.kind = Line::Kind::kFailed;
                return line;
            }
            taken = buffer.take_last(cap, line.text);
            if (taken == LineBuffer::Take::kNeedMore) {
                line.kind = Line::Kind::kEnd;
                return line;
            }
        }
        line.kind = taken == LineBuffer::Take::kLine ? Line::Kind::kLine : Line::Kind::kTooLong;
        return line;
    }
}

// Lines of a text held in memory, for records parsed from a string.
class MemoryLines final : public LineSource {
  public:
    explicit MemoryLines(std::string_view text) noexcept : text_(text) {}
    Line next_line(std::size_t cap) override;

  private:
    std::string_view text_;
    LineBuffer buffer_;
};

}  // namespace lumo

#endif

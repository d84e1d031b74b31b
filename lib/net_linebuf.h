// The read-ahead buffer of a link: bytes received but not yet handed out
// as lines. It is fed bytes and knows no descriptor, so it can be tested
// and fuzzed alone.
#ifndef LUMO_NET_LINEBUF_H
#define LUMO_NET_LINEBUF_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace lumo {

class LineBuffer {
  public:
    // One receive fills at most this much; a reply that arrives in one
    // packet then costs one receive, and memory stays bounded per link.
    static constexpr std::size_t kCapacity = 64 * 1024;

    struct Piece {
        std::size_t size = 0;        // bytes moved out
        bool has_line_feed = false;  // the piece ends with the line's line feed
    };

    // Moves the start of the next line into dest: at most room bytes, up
    // to and including its line feed. With no line feed among the bytes
    // held, everything held (up to room) is moved, so the buffer is empty
    // whenever a caller needs to receive more. dest is not terminated.
    // Inline: it runs once per line read.
    Piece take_line(char* dest, std::size_t room) noexcept {
        Piece piece;
        const std::size_t held = std::min(size(), room);
        if (held == 0) return piece;
        const char* start = storage_.data() + begin_;
        // memchr, not strchr: the bytes are not terminated and may hold NULs.
        const void* line_feed = std::memchr(start, '\n', held);
        piece.has_line_feed = line_feed != nullptr;
        piece.size = line_feed
                         ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - start) + 1
                         : held;
        std::memcpy(dest, start, piece.size);
        begin_ += piece.size;
        if (begin_ == end_) clear();
        return piece;
    }

    // The free space at the end, for one receive; allocates the storage on
    // first use (throws std::bad_alloc). Follow with commit().
    char* receive_space(std::size_t& room);
    void commit(std::size_t count) noexcept;

    // Appends what fits of data; returns how many bytes were taken.
    std::size_t append(const char* data, std::size_t size);

    void clear() noexcept { begin_ = end_ = 0; }
    bool empty() const noexcept { return begin_ == end_; }
    std::size_t size() const noexcept { return end_ - begin_; }

  private:
    std::vector<char> storage_;  // kCapacity bytes once used
    std::size_t begin_ = 0;      // first byte not yet handed out
    std::size_t end_ = 0;        // one past the last byte received
};

// Length of text once every carriage return and line feed at its end is
// removed.
inline std::size_t strip_line_end(const char* text, std::size_t size) noexcept {
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) --size;
    return size;
}

}  // namespace lumo

#endif

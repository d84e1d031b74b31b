#include "net_linebuf.h"

#include <algorithm>
#include <cstring>

namespace lumo {

LineBuffer::Piece LineBuffer::take_line(char* dest, std::size_t room) noexcept {
    Piece piece;
    const std::size_t held = std::min(size(), room);
    if (held == 0) return piece;
    const char* start = storage_.data() + begin_;
    // memchr, not strchr: the bytes are not terminated and may hold NULs.
    const void* line_feed = std::memchr(start, '\n', held);
    piece.size = line_feed
                     ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - start) + 1
                     : held;
    piece.has_line_feed = line_feed != nullptr;
    std::memcpy(dest, start, piece.size);
    begin_ += piece.size;
    if (begin_ == end_) clear();
    return piece;
}

char* LineBuffer::receive_space(std::size_t& room) {
    if (storage_.empty()) storage_.resize(kCapacity);
    if (begin_ > 0 && end_ == storage_.size()) {
        std::memmove(storage_.data(), storage_.data() + begin_, size());
        end_ -= begin_;
        begin_ = 0;
    }
    room = storage_.size() - end_;
    return storage_.data() + end_;
}

void LineBuffer::commit(std::size_t count) noexcept {
    end_ += std::min(count, storage_.size() - end_);
}

std::size_t LineBuffer::append(const char* data, std::size_t size) {
    std::size_t room = 0;
    char* space = receive_space(room);
    const std::size_t taken = std::min(room, size);
    if (taken > 0) std::memcpy(space, data, taken);
    commit(taken);
    return taken;
}

std::size_t strip_line_end(const char* text, std::size_t size) noexcept {
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) --size;
    return size;
}

}  // namespace lumo

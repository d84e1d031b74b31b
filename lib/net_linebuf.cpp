/*
 * Manages the space behind a link's unread bytes: receive_space() lends the free end, the caller
 * fills it, and commit() makes the new bytes readable.
 */
#include "net_linebuf.h"

#include <algorithm>
#include <cstring>

namespace lumo {

char* LineBuffer::receive_space(std::size_t& room) {
    if (storage_.empty()) storage_.resize(kCapacity);
    // Unread bytes move to the front only when the end is reached, which spares most calls the
    // copy.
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

}  // namespace lumo

#include "text_lines.h"

#include <algorithm>
#include <cstring>

namespace lumo {

LineBuffer::Take LineBuffer::take_unended(std::size_t cap, std::string_view& line) noexcept {
    for (;;) {
        const char* from = storage_.get() + begin_ + scanned_;
        const std::size_t unscanned = size() - scanned_;
        // memchr, not strchr: the bytes are not terminated and may hold NULs.
        const void* line_feed = unscanned > 0 ? std::memchr(from, '\n', unscanned) : nullptr;
        const std::size_t line_end =
            line_feed
                ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - storage_.get()) + 1
                : 0;
        if (is_dropping_) {
            // The rest of a line already reported as too long.
            if (!line_feed) {
                begin_ = end_ = scanned_ = 0;
                return Take::kNeedMore;
            }
            is_dropping_ = false;
            begin_ = line_end;
            scanned_ = 0;
            continue;
        }
        if (line_feed) {
            const char* start = storage_.get() + begin_;
            return hand_out(line_end, strip_line_end(start, line_end - begin_), cap, line);
        }
        scanned_ = size();
        // Two bytes of slack: a CR LF may still end a line of cap bytes.
        if (scanned_ > cap + 2) {
            // Told at once, so that a reader can give up on an endless
            // line; its rest is dropped as it arrives.
            is_dropping_ = true;
            begin_ = end_ = scanned_ = 0;
            return Take::kTooLong;
        }
        return Take::kNeedMore;
    }
}

LineBuffer::Take LineBuffer::take_last(std::size_t cap, std::string_view& line) noexcept {
    if (is_dropping_ || empty()) {
        is_dropping_ = false;
        begin_ = end_ = scanned_ = 0;
        return Take::kNeedMore;
    }
    return hand_out(end_, strip_line_end(storage_.get() + begin_, size()), cap, line);
}

LineBuffer::Piece LineBuffer::take_piece(char* dest, std::size_t room) noexcept {
    Piece piece;
    is_dropping_ = false;
    scanned_ = 0;
    const std::size_t held = std::min(size(), room);
    if (held == 0) return piece;
    const char* start = storage_.get() + begin_;
    const void* line_feed = std::memchr(start, '\n', held);
    piece.has_line_feed = line_feed != nullptr;
    piece.size = line_feed
                     ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - start) + 1
                     : held;
    std::memcpy(dest, start, piece.size);
    begin_ += piece.size;
    if (begin_ == end_) begin_ = end_ = 0;
    return piece;
}

void LineBuffer::resize(std::size_t usable) {
    std::unique_ptr<char[]> grown(new char[usable + 1]);
    if (size() > 0) std::memcpy(grown.get(), storage_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
    storage_ = std::move(grown);
    usable_ = usable;
}

char* LineBuffer::receive_space(std::size_t& room) {
    if (!storage_) resize(chunk_);
    if (end_ == usable_) {
        if (begin_ > 0) {
            std::memmove(storage_.get(), storage_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        } else {
            // One line fills the storage: make room for the rest of it.
            resize(usable_ * 2);
        }
    }
    room = std::min(usable_ - end_, chunk_);
    return storage_.get() + end_;
}

void LineBuffer::commit(std::size_t count) noexcept { end_ += std::min(count, usable_ - end_); }

std::size_t LineBuffer::append(const char* data, std::size_t size) {
    std::size_t room = 0;
    char* space = receive_space(room);
    const std::size_t taken = std::min(room, size);
    if (taken > 0) std::memcpy(space, data, taken);
    commit(taken);
    return taken;
}

void LineBuffer::clear() noexcept {
    begin_ = end_ = scanned_ = 0;
    is_dropping_ = false;
    // Storage that grew for one long line is given back.
    if (usable_ > chunk_) {
        storage_.reset();
        usable_ = 0;
    }
}

Line MemoryLines::next_line(std::size_t cap) {
    return read_line(buffer_, cap, [this](char* space, std::size_t room) -> long {
        const std::size_t count = std::min(room, text_.size());
        std::memcpy(space, text_.data(), count);
        text_.remove_prefix(count);
        return static_cast<long>(count);
    });
}

}  // namespace lumo

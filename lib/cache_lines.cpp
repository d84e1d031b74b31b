#include "cache_lines.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "log.h"

namespace lumo {

FileLines::FileLines(int fd, std::size_t size_hint) noexcept
    : fd_(fd), buffer_(std::min(size_hint + 1, LineBuffer::kChunk)), unread_(size_hint) {}

Line FileLines::next_line(std::size_t cap) {
    // The usual line, held and short, without a call: the rest is apart,
    // so that this path saves no registers.
    Line line;
    if (buffer_.take_short_line(cap, line.text)) {
        line.kind = Line::Kind::kLine;
    } else {
        line = read_more(cap);
    }
    if (line.is_line() && log_wanted(LUMO_LOG_DEBUG)) {
        log(LUMO_LOG_DEBUG, "...[C] line = '%.*s'", static_cast<int>(line.text.size()),
            line.text.data());
    }
    return line;
}

Line FileLines::read_more(std::size_t cap) {
    return read_line(buffer_, cap, [this](char* space, std::size_t room) -> long {
        // A read short of its room once the size is reached ended at the
        // end of the file: the read that would return 0 is saved.
        if (is_at_end_) return 0;
        for (;;) {
            const ssize_t count = ::read(fd_, space, room);
            if (count >= 0) {
                const auto got = static_cast<std::size_t>(count);
                unread_ -= std::min(unread_, got);
                is_at_end_ = unread_ == 0 && got < room;
                return static_cast<long>(count);
            }
            if (errno != EINTR) return -1;
        }
    });
}

}  // namespace lumo

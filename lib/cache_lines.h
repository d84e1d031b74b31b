// The lines of a record file, for the cache and the index.
#ifndef LUMO_CACHE_LINES_H
#define LUMO_CACHE_LINES_H

#include <cstddef>

#include "text_lines.h"

namespace lumo {

// The lines of a file, read with read(2) in chunks of about its size
// (size_hint, from fstat); a read short of its room once that many bytes
// came is taken as the end, without the read that would return 0.
class FileLines final : public LineSource {
  public:
    FileLines(int fd, std::size_t size_hint) noexcept;
    Line next_line(std::size_t cap) override;

  private:
    [[gnu::noinline]] Line read_more(std::size_t cap);

    int fd_;
    LineBuffer buffer_;
    std::size_t unread_;  // bytes of size_hint not read yet
    bool is_at_end_ = false;
};

}  // namespace lumo

#endif

// The open link to a server, as the socket layer sees it: the descriptor
// and the bytes read ahead on it. Nothing of settings, cache or proxy.
#ifndef LUMO_CONN_LINK_H
#define LUMO_CONN_LINK_H

#include <cstdint>
#include <unistd.h>
#include <utility>
#include <vector>

#include "text_lines.h"

namespace lumo {

// An owned socket descriptor; -1 while no link is open.
class SocketFd {
  public:
    SocketFd() = default;
    explicit SocketFd(int fd) noexcept : fd_(fd) {}
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
    SocketFd& operator=(SocketFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~SocketFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ != -1; }
    // Closes the held descriptor, if any, and takes fd.
    void reset(int fd = -1) noexcept {
        if (fd_ != -1) ::close(fd_);
        fd_ = fd;
    }
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

struct Link {
    SocketFd socket;
    // Bytes received beyond the last line handed out. They belong to the
    // open link only, so close() drops them.
    LineBuffer read_ahead;
    // The last receive filled all the room it had: more bytes are likely
    // waiting, so the next one tries the socket before polling it.
    bool is_backlogged = false;

    bool is_open() const noexcept { return socket.is_open(); }
    void close() noexcept {
        socket.reset();
        read_ahead.clear();
        is_backlogged = false;
    }
};

}  // namespace lumo

#endif

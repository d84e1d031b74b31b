// The socket layer: the read-ahead buffer, line reads, writes, connects
// and name resolution, each bounded by its time-out.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo_cmd.h"
#include "lumo/lumo_net.h"
#include "lumo/lumo_session.h"
#include "cmd_conn.h"
#include "text_lines.h"
#include "net_socket.h"
#include "net_support.h"
#include "script_server.h"

namespace {

using lumo::LineBuffer;
using lumo_test::ConnPtr;
using lumo_test::LogCapture;
using lumo_test::ScriptServer;
using lumo_test::seconds_since;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pieces take_piece() gives for a fed text and a room, in order,
// until the buffer is empty: what sock_fgets() hands out.
std::vector<std::string> pieces_of(const std::string& fed, std::size_t room) {
    LineBuffer buffer;
    // append() reports how many bytes it took, so this makes sure that the whole text fits before
    // any piece is cut.
    EXPECT_EQ(buffer.append(fed.data(), fed.size()), fed.size());
    std::vector<std::string> pieces;
    std::string dest(room, '\0');
    while (!buffer.empty()) {
        const LineBuffer::Piece piece = buffer.take_piece(dest.data(), room);
        // The flag has to agree with the last byte of the piece. The size is tested first so that
        // an empty piece does not index before the start of dest.
        EXPECT_EQ(piece.has_line_feed, piece.size > 0 && dest[piece.size - 1] == '\n');
        // The piece is built from its size, not from a terminator, so zero bytes inside it
        // survive.
        pieces.emplace_back(dest.data(), piece.size);
    }
    return pieces;
}

// The room counts text bytes only. A room of 2 cuts "abc\n" into "ab" and "c\n", which is what
// sock_fgets() gives for a buffer of 3 bytes, since one goes to the terminator.
struct PieceCase {
    const char* name;
    std::string fed;
    std::size_t room;
    std::vector<std::string> pieces;
};

TEST(LineBuffer, CutsPiecesAsFgetsDoes) {
    const PieceCase kCases[] = {
        {"one line", "abc\n", 1023, {"abc\n"}},
        {"cut at the room", "abc\n", 2, {"ab", "c\n"}},
        {"several lines", "200 ok\r\nx\n.\r\n", 100, {"200 ok\r\n", "x\n", ".\r\n"}},
        {"no line feed", "abc", 100, {"abc"}},
        {"empty lines", "\n\r\n", 100, {"\n", "\r\n"}},
        {"binary bytes", std::string("a\0b\xff\n", 5), 100, {std::string("a\0b\xff\n", 5)}},
        {"room of one byte", "ab\n", 1, {"a", "b", "\n"}},
    };
    for (const auto& c : kCases) EXPECT_EQ(pieces_of(c.fed, c.room), c.pieces) << c.name;
}

// What the line reader gives for a fed text, received chunk bytes at a
// time: "L:" and the line, or "too long", until the end of the input.
std::vector<std::string> lines_of(const std::string& fed, std::size_t cap, std::size_t chunk) {
    // The buffer starts at the chunk size, so with small chunks even short lines need more room
    // than it has at first.
    LineBuffer buffer(chunk);
    std::size_t sent = 0;
    std::vector<std::string> got;
    for (;;) {
        const lumo::Line line =
            lumo::read_line(buffer, cap, [&](char* space, std::size_t room) -> long {
                // Once everything is sent the count is 0, which the reader takes as the end of the
                // input. The room is respected as well, since it may be smaller than the chunk.
                const std::size_t count = std::min({room, chunk, fed.size() - sent});
                std::memcpy(space, fed.data() + sent, count);
                sent += count;
                return static_cast<long>(count);
            });
        // The end comes only after leftover bytes have been given as a line, so "abc" without a
        // line feed yields "L:abc" first.
        if (line.kind == lumo::Line::Kind::kEnd) return got;
        EXPECT_NE(line.kind, lumo::Line::Kind::kFailed);
        if (line.kind == lumo::Line::Kind::kFailed) return got;
        // The prefix keeps an empty line, or one whose text is "too long", apart from the marker
        // for an oversized line.
        got.push_back(line.is_line() ? "L:" + std::string(line.text) : "too long");
        // Stops a reader that makes no progress from looping forever; no case comes near this many
        // lines.
        if (got.size() > 100) return got;
    }
}

// Expected results carry the "L:" prefix of lines_of(), and the cap of 10 used by the test counts
// the bytes without the line end.
struct LineCase {
    const char* name;
    std::string fed;
    std::vector<std::string> lines;
};

TEST(LineBuffer, GivesWholeLinesUpToTheCapAndNeverAPiece) {
    const std::string ten(10, 'x');
    // Ten bytes plus "\r\n" still pass, while eleven give one "too long" and the next line comes
    // intact. The dot cases matter because a lone "." closes a reply: if the tail of a long line
    // were handed out as a line of its own, it could pass for that end.
    const LineCase kCases[] = {
        {"one line", "abc\n", {"L:abc"}},
        {"line ends removed", "200 ok\r\nx\n.\r\n", {"L:200 ok", "L:x", "L:."}},
        {"no line feed at the end", "abc", {"L:abc"}},
        {"empty lines", "\n\r\n", {"L:", "L:"}},
        {"binary bytes", std::string("a\0b\xff\n", 5), {std::string("L:a\0b\xff", 6)}},
        {"exactly the cap", ten + "\r\n", {"L:" + ten}},
        {"one byte over the cap", ten + "y\nnext\n", {"too long", "L:next"}},
        {"a dot inside a long line", ten + ten + "\n.\n", {"too long", "L:."}},
        {"the rest of a long line starts with a dot", ten + "y.\nz\n", {"too long", "L:z"}},
        {"a long last line without line feed", ten + ten, {"too long"}},
    };
    // Chunks of 1 split "\r\n" between two receives, and 64 delivers each text in one go. The
    // lines must come out the same however the bytes arrive.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        for (const auto& c : kCases) {
            EXPECT_EQ(lines_of(c.fed, 10, chunk), c.lines) << c.name << ", chunk " << chunk;
        }
    }
}

TEST(LineBuffer, GrowsForALongLineAndGivesTheRoomBack) {
    const std::string line(200, 'x');
    // The buffer starts with 16 bytes and the cap is 1000, so the line of 200 is given whole only
    // if the buffer grows while reading.
    EXPECT_EQ(lines_of(line + "\nok\n", 1000, 16), (std::vector<std::string>{"L:" + line, "L:ok"}));
    LineBuffer buffer(16);
    std::size_t room = 0;
    buffer.receive_space(room);
    EXPECT_EQ(room, 16u);
    // append() does not grow the buffer: of the 200 bytes it takes the 16 that fit and says so.
    EXPECT_EQ(buffer.append(line.data(), line.size()), 16u);
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
}

// strip_line_end() returns the length that remains after removing carriage returns and line feeds
// in any mix from the end. Those inside the text stay, so "a\nb\n" becomes "a\nb".
TEST(LineBuffer, StripsEveryLineEndAtTheEnd) {
    const std::pair<std::string, std::string> kCases[] = {
        {"abc\r\n", "abc"}, {"abc\r\r\n", "abc"}, {"\r\n", ""},
        {"a\nb\n", "a\nb"}, {"abc", "abc"},       {"\n\r\n\r", ""},
    };
    for (const auto& [text, stripped] : kCases) {
        EXPECT_EQ(text.substr(0, lumo::strip_line_end(text.data(), text.size())), stripped) << text;
    }
}

// A link opened without greeting (HTTP mode) to a scripted peer.
class Socket : public testing::Test {
  protected:
    // Tests script the server before calling this, since the connect reaches it here. A failed
    // ASSERT leaves only this function, not the test that called it.
    void open(unsigned timeout_seconds = 1) {
        conn_ = lumo_test::conn_to(server_.port(), timeout_seconds);
        ASSERT_TRUE(conn_);
        lumo_http_enable(conn_.get());
        ASSERT_EQ(lumo_connect(conn_.get()), 1);
    }
    // sock_fgets() into a buffer of size bytes; "<none>" when it gives none.
    std::string fgets(int size = 1024) {
        // The buffer is exactly as large as the size passed on, and the line is copied out before
        // the buffer goes away.
        std::vector<char> buffer(static_cast<std::size_t>(size));
        const char* line = sock_fgets(buffer.data(), size, conn_.get());
        return line ? std::string(line) : std::string("<none>");
    }
    void TearDown() override {
        // The link is closed before the wait, so the server is not waited for while the client
        // still holds the connection.
        conn_.reset();
        server_.wait_done(2s);
        // The streamed front() is evaluated only when the check fails, and then the list has an
        // entry.
        EXPECT_TRUE(server_.failures().empty()) << server_.failures().front();
    }

    // Declared before the connection, so that it is destroyed after it.
    ScriptServer server_;
    ConnPtr conn_;
};

TEST_F(Socket, ReadsALineWithItsLineFeed) {
    server_.connection().send_line("abc", "\n").send_line("abc", "\n").stall(200ms);
    open();
    EXPECT_EQ(fgets(), "abc\n");
    // Three bytes hold two characters and the terminator, so "abc\n" takes two calls.
    EXPECT_EQ(fgets(3), "ab");
    EXPECT_EQ(fgets(3), "c\n");
}

TEST_F(Socket, AReplyInOnePacketCostsOneRecv) {
    server_.connection().send_lines({"210 ok", "one", "two", "."}).stall(200ms);
    open();
    // The counter keeps running across tests, so only the difference counts. The first call
    // receives the whole reply and the other three are served from the read-ahead buffer.
    const std::uint64_t before = lumo::recv_call_count();
    EXPECT_EQ(fgets(), "210 ok\r\n");
    EXPECT_EQ(fgets(), "one\r\n");
    EXPECT_EQ(fgets(), "two\r\n");
    EXPECT_EQ(fgets(), ".\r\n");
    EXPECT_EQ(lumo::recv_call_count() - before, 1u);
}

TEST_F(Socket, SilentPeerTimesOutWithinTheLimit) {
    // The peer stays silent for longer than the time-out of one second, so the limit ends the read
    // and not a closed link.
    server_.connection().stall(1500ms);
    open(1);
    const auto start = Clock::now();
    // Cleared so that ETIMEDOUT below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(fgets(), "<none>");
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 1.5);
}

TEST_F(Socket, HalfALineIsDroppedAtTheTimeOut) {
    // The first call gives up after 1 s with "hal" received. The rest arrives at about 1.3 s, well
    // inside the fresh second that the next call gets.
    server_.connection().send_raw("hal").stall(1300ms).send_line("next", "\n").stall(200ms);
    open(1);
    const auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(fgets(), "<none>");
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(seconds_since(start), 1.5);
    // The next call starts with what arrives next, not with the half line.
    EXPECT_EQ(fgets(), "next\n");
}

TEST_F(Socket, CloseMidLineGivesTheBytesThenEmpty) {
    server_.connection().send_raw("abc").close();
    open();
    LogCapture log;
    // An end of input hands out the bytes of an unfinished line, unlike a time-out, which drops
    // them.
    EXPECT_EQ(fgets(), "abc");
    EXPECT_EQ(fgets(), "<none>");
    EXPECT_TRUE(log.has(LUMO_LOG_DEBUG, "...read = Empty"));
    EXPECT_TRUE(log.has(LUMO_LOG_DEBUG, "...read = 'abc'"));
}

TEST_F(Socket, CloseWithoutBytesIsEmpty) {
    server_.connection().close();
    open();
    LogCapture log;
    const auto start = Clock::now();
    EXPECT_EQ(fgets(), "<none>");
    // A closed link is noticed at once; waiting for the time-out would take a full second.
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_TRUE(log.has(LUMO_LOG_DEBUG, "...read = Empty"));
}

TEST_F(Socket, SizeOfOneReadsNothing) {
    server_.connection().send_line("abc").stall(200ms);
    open();
    // One byte has room for the terminator only, so nothing is read and the next call still gets
    // the whole line.
    EXPECT_EQ(fgets(1), "<none>");
    EXPECT_EQ(fgets(), "abc\r\n");
}

TEST_F(Socket, ClosingTheLinkDropsWhatWasReadAhead) {
    server_.connection().send_lines({"one", "two"}).stall(200ms);
    open();
    EXPECT_EQ(fgets(), "one\r\n");
    // "two" came in together with "one" and waits in the buffer. If it outlived the link, it would
    // be read as the first line of a later connection.
    EXPECT_FALSE(conn_->link.read_ahead.empty());
    lumo_disconnect(conn_.get());
    EXPECT_TRUE(conn_->link.read_ahead.empty());
    EXPECT_EQ(fgets(), "<none>");
}

TEST_F(Socket, FprintfWritesTextsThatFitOnly) {
    server_.connection().read_bytes(63).stall(300ms);
    open();
    // A buffer of 64 holds 63 characters and the terminator. The text of 64 characters fails as a
    // whole, and the server's record below shows that no part of it was sent.
    lumo_set_buf_size(conn_.get(), 64);
    const std::string fits(63, 'a');
    EXPECT_EQ(sock_fprintf(conn_.get(), "%s", fits.c_str()), 63);
    LogCapture log;
    EXPECT_EQ(sock_fprintf(conn_.get(), "%s", (fits + "b").c_str()), -1);
    EXPECT_EQ(lumo_errno(conn_.get()), LUMO_ERR_LINE_SIZE);
    EXPECT_TRUE(log.has(LUMO_LOG_CRITICAL, "internal buffer too small"));
    // Closed here rather than in TearDown() so that the server can finish and its record is
    // complete before it is compared.
    conn_.reset();
    server_.wait_done(2s);
    EXPECT_EQ(server_.received(0), fits);
}

TEST_F(Socket, FprintfMasksCredentialsInTheLog) {
    server_.connection().stall(200ms);
    open();
    LogCapture log;
    sock_fprintf(conn_.get(), "Proxy-Authorization: Basic %s\r\n", "dXNlcjpwYXNz");
    // The line end shows as escapes, as every control byte in the log does.
    EXPECT_TRUE(log.has(LUMO_LOG_DEBUG, "...buf = 'Proxy-Authorization: ***\\x0d\\x0a'"));
    // The masked line alone would not prove this: the value could still show up in another debug
    // line.
    EXPECT_TRUE(log.containing(LUMO_LOG_DEBUG, "dXNlcjpwYXNz").empty());
}

// The header name is matched in any case, and everything after it up to the line end is replaced,
// the scheme included. The line end and other headers stay as they are.
TEST(SecretMask, ReplacesAuthorizationValues) {
    const std::pair<std::string, std::string> kCases[] = {
        {"GET / HTTP/1.0\r\nProxy-Authorization: Basic abc\r\n\r\n",
         "GET / HTTP/1.0\r\nProxy-Authorization: ***\r\n\r\n"},
        {"authorization: Basic abc", "authorization: ***"},
        {"Host: a:1\r\n", "Host: a:1\r\n"},
    };
    for (const auto& [text, masked] : kCases) EXPECT_EQ(lumo::mask_secrets(text), masked);
}

// A connected socket pair whose first end plays the connection's link.
class SocketPair : public testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn_.reset(lumo_new());
        lumo_set_timeout(conn_.get(), 1);
        // The writer depends on a non-blocking socket: on a full blocking one, send() would hang
        // and the time-out could not take effect.
        ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
        // From here the link owns this end, while the other one belongs to the test and is closed
        // in TearDown().
        conn_->link.socket.reset(fds[0]);
        peer_ = fds[1];
    }
    void TearDown() override {
        if (peer_ >= 0) close(peer_);
    }

    ConnPtr conn_;
    // Negative once a test has closed this end itself, so that TearDown() does not close the same
    // number again.
    int peer_ = -1;
};

TEST_F(SocketPair, WriteResumesAfterAFullSocketAtTheSameByte) {
    std::string data(4 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide the chunk of 4096. A lost or
    // doubled chunk shifts it by 80 places and shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    std::string got;
    std::thread reader([&] {
        char chunk[4096];
        while (got.size() < data.size()) {
            // Slow enough that the writer meets EAGAIN again and again.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            const ssize_t n = read(peer_, chunk, sizeof chunk);
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
    });
    // The slow reader needs at least 1024 reads for the 4 MiB, so the fixture's limit of one
    // second could be too tight.
    lumo_set_timeout(conn_.get(), 10);
    EXPECT_EQ(sock_fwrite(data.data(), 1, data.size(), conn_.get()), data.size());
    // The string belongs to the reader thread until this join; only then may the test look at it.
    reader.join();
    // A plain comparison keeps a failure from printing both 4 MiB strings.
    EXPECT_TRUE(got == data);
}

TEST_F(SocketPair, WriteToAClosedPeerRaisesNoSignal) {
    struct sigaction previous {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // An ignored SIGPIPE inherited from the environment would make this test pass for the wrong
    // reason, so the default action is put in place and the previous one restored at the end.
    sigaction(SIGPIPE, &default_action, &previous);
    close(peer_);
    peer_ = -1;
    const std::string data(1000, 'x');
    // Would kill the process with SIGPIPE without MSG_NOSIGNAL.
    EXPECT_EQ(sock_fwrite(data.data(), 1, data.size(), conn_.get()), 0u);
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(SocketPair, WriteToAPeerThatNeverReadsTimesOut) {
    // 16 MiB is more than the sockets buffer, so the write makes some progress and then waits. The
    // result counts the bytes accepted until then, as the item size is 1.
    const std::string data(16 << 20, 'x');
    const auto start = Clock::now();
    errno = 0;
    const std::size_t written = sock_fwrite(data.data(), 1, data.size(), conn_.get());
    EXPECT_LT(written, data.size());
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 1.6);
}

// Whether the link's socket is ready within one second.
bool ready_within_a_second(int fd, bool for_write) {
    lumo::Deadline deadline(1);
    return lumo::wait_ready(fd, for_write, deadline);
}

TEST_F(SocketPair, ReadyWaitsForReadableAndWritable) {
    // Nothing has been written yet, so the socket has room and is ready at once.
    EXPECT_TRUE(ready_within_a_second(conn_->link.socket.get(), true));
    ASSERT_EQ(write(peer_, "x", 1), 1);
    EXPECT_TRUE(ready_within_a_second(conn_->link.socket.get(), false));
    char byte = 0;
    // Takes the single byte out again; otherwise the socket would stay readable and the last wait
    // would not time out.
    ASSERT_EQ(recv(conn_->link.socket.get(), &byte, 1, 0), 1);
    const auto start = Clock::now();
    errno = 0;
    EXPECT_FALSE(ready_within_a_second(conn_->link.socket.get(), false));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.9);
}

// Address and port go in network byte order, hence htonl() and htons().
sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

TEST(Connect, RefusedPortFails) {
    const sockaddr_in address = loopback(lumo_test::refused_port());
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(timeout_connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, 1),
              -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);
}

TEST(Connect, NeverAcceptingPortTimesOut) {
    lumo_test::NonAcceptingPort port;
    const sockaddr_in address = loopback(port.port());
    // A new socket is blocking, so the flag checked at the end can only have been set by
    // timeout_connect().
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(timeout_connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, 1),
              -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 1.5);
    // The socket stays non-blocking, as the reader and writer expect.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

TEST(Connect, ListeningPortConnects) {
    ScriptServer server;
    server.connection().close();
    const sockaddr_in address = loopback(server.port());
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(timeout_connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, 1),
              0);
    close(fd);
}

// Test names for the replaceable lookup; everything else is not found.
std::atomic<int> slow_lookup_ms{0};

// Appends one numeric address with the size that fits its family. No port is set; the connection's
// own port is used when dialling.
void add_address(std::vector<lumo::Address>& out, int family, const char* text) {
    lumo::Address address;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &v6->sin6_addr);
        address.size = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, text, &v4->sin_addr);
        address.size = sizeof *v4;
    }
    out.push_back(address);
}

// "stuck.test" plays a DNS server that never answers: its lookups block
// until the test releases them.
struct StuckLookups {
    // Guards the three fields below, which the lookup threads and the test share.
    std::mutex lock;
    std::condition_variable released;
    // Stays true once set, so later lookups of "stuck.test" in this process return at once.
    bool is_released = false;
    int running = 0;
    // The highest number of these lookups that ran at the same time.
    int most = 0;
};
// Kept outside the tests because a lookup thread can outlive the call that started it.
StuckLookups stuck;

// Stands in for the system lookup: returns 0 with at least one address in out, or an EAI_ code
// with none.
int test_lookup(const char* host, int family, std::vector<lumo::Address>& out) {
    const std::string name = host;
    if (name == "stuck.test") {
        std::unique_lock<std::mutex> hold(stuck.lock);
        stuck.most = std::max(stuck.most, ++stuck.running);
        // The wait gives up the lock while it blocks, so further lookups can enter and be counted.
        stuck.released.wait(hold, [] { return stuck.is_released; });
        --stuck.running;
        return EAI_AGAIN;
    }
    // The delay is atomic because a lookup thread may read it while a test sets it.
    if (name == "slow.test") std::this_thread::sleep_for(std::chrono::milliseconds(slow_lookup_ms));
    if (name == "slow.test" || name == "fast.test") {
        add_address(out, AF_INET, "127.0.0.1");
        return 0;
    }
    if (name == "two.test") {
        // The first address refuses: nothing listens on 127.0.0.2.
        add_address(out, AF_INET, "127.0.0.2");
        add_address(out, AF_INET, "127.0.0.1");
        return 0;
    }
    // A caller that asks for IPv4 alone falls through to the not-found result.
    if (name == "six.test" && family != AF_INET) {
        add_address(out, AF_INET6, "::1");
        return 0;
    }
    return EAI_NONAME;
}

class Resolver : public testing::Test {
  protected:
    void SetUp() override { lumo::set_host_lookup(test_lookup); }
    // Null puts the system lookup back, so tests outside this fixture do not see the invented
    // names.
    void TearDown() override { lumo::set_host_lookup(nullptr); }
};

std::string first_address(const hostent* entry) {
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) return "<none>";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text);
    return text;
}

TEST_F(Resolver, GivesAHostEntryOfTheCallingThread) {
    const hostent* entry = timeout_gethostbyname("fast.test", 2);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->h_name, "fast.test");
    EXPECT_EQ(entry->h_length, 4);
    EXPECT_EQ(first_address(entry), "127.0.0.1");
    EXPECT_EQ(entry->h_addr_list[1], nullptr);
    EXPECT_EQ(timeout_gethostbyname("missing.test", 2), nullptr);
}

TEST_F(Resolver, TimesOutWithoutTouchingTheAlarm) {
    // Static because a signal handler has to be a lambda without captures, which can still reach
    // static variables.
    static std::atomic<int> alarms{0};
    struct sigaction mine {};
    mine.sa_handler = [](int) { alarms.fetch_add(1); };
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGALRM, &mine, &saved), 0);
    alarm(30);  // the program's own alarm must survive the resolution
    // The lookup takes three times the limit, so the call has to return while it is still running.
    slow_lookup_ms = 3000;
    const auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(timeout_gethostbyname("slow.test", 1), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 1.5);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGALRM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, mine.sa_handler);
    // alarm(0) cancels the alarm and returns the seconds left. About one of the 30 has passed; a
    // resolver that set an alarm of its own would have replaced it.
    const unsigned left = alarm(0);
    EXPECT_GT(left, 25u);
    EXPECT_EQ(alarms.load(), 0);
    sigaction(SIGALRM, &saved, nullptr);
    // The resolver stays usable after a time-out.
    EXPECT_EQ(first_address(timeout_gethostbyname("fast.test", 1)), "127.0.0.1");
}

TEST_F(Resolver, TwoThreadsResolveAtOnce) {
    // Run one after the other, the two lookups would take 1.2 s, which is above the bound of 1.1 s
    // checked below.
    slow_lookup_ms = 600;
    std::string first;
    std::string second;
    const auto start = Clock::now();
    // Each thread turns its entry into a string before it ends, since the entry belongs to the
    // calling thread.
    std::thread a([&] { first = first_address(timeout_gethostbyname("slow.test", 5)); });
    std::thread b([&] { second = first_address(timeout_gethostbyname("slow.test", 5)); });
    a.join();
    b.join();
    EXPECT_EQ(first, "127.0.0.1");
    EXPECT_EQ(second, "127.0.0.1");
    EXPECT_LT(seconds_since(start), 1.1);
}

// Each timed-out lookup leaves its thread behind; callers looping on a
// name that never resolves must not pile them up without end.
TEST_F(Resolver, BoundsTheLookupThreadsOfTheProcess) {
    // More callers than the 8 lookups allowed at once, so some have to wait for a thread and must
    // still time out.
    constexpr int kCallers = 20;
    std::vector<std::thread> callers;
    std::atomic<int> timed_out{0};
    std::atomic<int> too_slow{0};
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            const auto start = Clock::now();
            // errno belongs to the thread, so each caller reads the result of its own call.
            if (!timeout_gethostbyname("stuck.test", 1) && errno == ETIMEDOUT) ++timed_out;
            // The caller's own limit holds, the wait for a thread included.
            if (seconds_since(start) > 1.5) ++too_slow;
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(timed_out.load(), kCallers);
    EXPECT_EQ(too_slow.load(), 0);
    {
        std::lock_guard<std::mutex> hold(stuck.lock);
        EXPECT_LE(stuck.most, 8);
        // Shows that the blocking lookup was really entered; otherwise the upper bound would hold
        // without proving anything.
        EXPECT_GE(stuck.most, 1);
        // Set under the lock, so a lookup cannot miss the change between its check and its wait.
        stuck.is_released = true;
    }
    stuck.released.notify_all();
    // The freed threads end, and the slots serve the next lookups.
    EXPECT_EQ(first_address(timeout_gethostbyname("fast.test", 2)), "127.0.0.1");
}

TEST_F(Resolver, NumericAddressesNeedNoLookup) {
    // The test lookup answers "not found" for both names below, so it is taken out first.
    lumo::set_host_lookup(nullptr);
    EXPECT_EQ(first_address(timeout_gethostbyname("127.0.0.1", 1)), "127.0.0.1");
    EXPECT_EQ(first_address(timeout_gethostbyname("localhost", 2)), "127.0.0.1");
}

// lumo_connect() in HTTP mode opens the link and sends nothing.
int connect_http(lumo_conn_t* conn, const char* host, uint16_t port) {
    // Replaces the name that conn_to() has set, so the host goes through the resolver.
    lumo_set_server_name(conn, host);
    lumo_set_server_port(conn, port);
    lumo_http_enable(conn);
    return lumo_connect(conn);
}

// The address the connection's link was dialled to.
sockaddr_storage peer_of(const lumo_conn_t* conn) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    EXPECT_EQ(getpeername(conn->link.socket.get(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
    return peer;
}

TEST_F(Resolver, ConnectTriesEachAddressInTurn) {
    ScriptServer server;
    server.connection().close();
    ConnPtr conn = lumo_test::conn_to(server.port());
    EXPECT_EQ(connect_http(conn.get(), "two.test", server.port()), 1);
    const sockaddr_storage peer = peer_of(conn.get());
    // The cast below is valid for an IPv4 address only, so the test stops here for any other
    // family.
    ASSERT_EQ(peer.ss_family, AF_INET);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_TRUE(server.wait_done(2s));
    EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(Resolver, ConnectReachesIPv6) {
    if (!lumo_test::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    ScriptServer server(lumo_test::Family::kIPv6);
    // One script for each of the two hosts in the loop.
    server.connection().close();
    server.connection().close();
    // The test lookup does not know "::1", so that host passes only as a numeric address, while
    // "six.test" goes through the lookup.
    for (const char* host : {"::1", "six.test"}) {
        ConnPtr conn = lumo_test::conn_to(server.port());
        EXPECT_EQ(connect_http(conn.get(), host, server.port()), 1) << host;
        EXPECT_EQ(peer_of(conn.get()).ss_family, AF_INET6) << host;
    }
    EXPECT_TRUE(server.wait_done(2s));
    EXPECT_EQ(server.accepted(), 2u);
}

// A resolution that takes 3 s, within the per-wait time-out of 5 s: the
// command's limit of 1 s ends it.
TEST_F(Resolver, CommandTimeLimitEndsASlowResolution) {
    slow_lookup_ms = 3000;
    LogCapture log;
    // The port does not matter, as the time limit strikes before there is an address to dial.
    ConnPtr conn = lumo_test::conn_to(888, 5);
    lumo_set_server_name(conn.get(), "slow.test");
    lumo_http_enable(conn.get());
    lumo_set_command_timeout(conn.get(), 1);
    const auto start = Clock::now();
    EXPECT_EQ(lumo_sites(conn.get()), 0);
    // The command limit has its own code: a resolution that runs into the connection's time-out
    // gives LUMO_ERR_UNKNOWN_HOST_NAME, as the next test shows.
    EXPECT_EQ(lumo_errno(conn.get()), LUMO_ERR_UNEXPECTED_EOF);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 1.5);
}

TEST_F(Resolver, ConnectFailuresGiveTheirCodes) {
    // Has to live through the whole loop, because the last case dials its port.
    lumo_test::NonAcceptingPort silent;
    struct Case {
        const char* name;
        const char* host;
        uint16_t port;
        lumo_error_t code;
    };
    const Case kCases[] = {
        {"unknown name", "missing.test", 888, LUMO_ERR_UNKNOWN_HOST_NAME},
        {"resolution beyond the time-out", "slow.test", 888, LUMO_ERR_UNKNOWN_HOST_NAME},
        {"refused", "127.0.0.1", lumo_test::refused_port(), LUMO_ERR_CONNECT},
        {"never accepting", "127.0.0.1", silent.port(), LUMO_ERR_CONNECT},
    };
    // Three times the default limit of conn_to(), so the second case ends by time-out and reports
    // the same code as a name that does not exist.
    slow_lookup_ms = 3000;
    LogCapture log;
    for (const auto& c : kCases) {
        // A fresh connection for each case, so no error code or open link carries over.
        ConnPtr conn = lumo_test::conn_to(c.port);
        const auto start = Clock::now();
        EXPECT_EQ(connect_http(conn.get(), c.host, c.port), 0) << c.name;
        EXPECT_EQ(lumo_errno(conn.get()), c.code) << c.name;
        // A failed connect must not leave a half-open socket in the link.
        EXPECT_FALSE(conn->link.is_open()) << c.name;
        EXPECT_LT(seconds_since(start), 1.5) << c.name;
        EXPECT_TRUE(log.has(LUMO_LOG_ERROR, lumo_error_str(c.code))) << c.name;
    }
}

}  // namespace

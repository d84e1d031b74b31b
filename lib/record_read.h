// The xmcd record reader for code inside the library.
#ifndef LUMO_RECORD_READ_H
#define LUMO_RECORD_READ_H

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conn_core.h"
#include "record_disc.h"
#include "text_lines.h"

namespace lumo {

// Bounds against a hostile server or a damaged file.
constexpr int kMaxRecordTracks = 99;
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;  // line ends counted as one byte

// Reads a record line by line from source into disc and converts its
// texts with the connection's character set; the error is recorded on
// conn. *has_read_end_line (when given) tells whether the record's closing
// "." line was read, so that over the text protocol nothing of the reply
// is left unread (false when the input ended or the reader stopped first).
// is_quiet logs why a record is rejected at debug level only, for a caller
// that reports it itself.
bool read_record(Connection* conn, LineSource& source, lumo_disc_s& disc,
                 bool* has_read_end_line = nullptr, bool is_quiet = false);

// The reader's core: applies lines to a disc one at a time and knows
// nothing of where they come from.
class RecordParser {
  public:
    enum class Status {
        kReading,        // wants the next line
        kComplete,       // the record reached its end
        kTrackNotFound,  // a title or extended-data line of a track the disc lacks
        kTooManyTracks,  // an offset line beyond kMaxRecordTracks
        kTooLong,        // more than kMaxRecordBytes
        kEndedTooEarly,  // the input ended before the record did
    };

    // Throws std::bad_alloc.
    explicit RecordParser(lumo_disc_s& disc);

    // One whole line without its line end. Once the status is no longer
    // kReading, further lines are ignored. Throws std::bad_alloc.
    Status feed(std::string_view line);
    // There are no more lines: the record is complete only in state STOP.
    Status end_of_input();

    Status status() const noexcept { return status_; }
    bool has_read_end_line() const noexcept { return has_read_end_line_; }

  private:
    enum class State {
        kStart,
        kTrackOffsets,
        kDiscLength,
        kDiscRevision,
        kDiscTitle,
        kDiscYear,
        kDiscGenre,
        kTrackTitle,
        kDiscExt,
        kTrackExt,
        kPlayOrder,
        kStop,
        kEnd,
    };
    static constexpr std::size_t kNoTrack = static_cast<std::size_t>(-1);

    using HeaderMatcher = bool (*)(std::string_view, regmatch_t*) noexcept;

    void handle(std::string_view line);
    // A header line holding one number: into field, and on to next.
    void take_header_number(std::string_view line, HeaderMatcher match, uint32_t& field,
                            State next);
    void handle_keyword(std::string_view line);
    void ignore_header_line(std::string_view line);
    void trace(State state) const;

    void take_offset(std::string_view digits);
    void gather_disc_title(std::string_view value);
    void finish_disc_title();
    void gather_track_title(std::string_view number, std::string_view value);
    void finish_track_title();
    void gather_disc_ext(std::string_view value);
    void gather_track_ext(std::string_view number, std::string_view value);
    // The track a TTITLE or EXTT number names; kNoTrack (and the reader
    // stopped) when the disc has none.
    std::size_t find_track(std::string_view number);
    void stop(Status status);

    lumo_disc_s& disc_;
    std::vector<lumo_track_s*> tracks_;  // the disc's chain, by position
    const bool is_tracing_;
    State state_ = State::kStart;
    Status status_ = Status::kReading;
    bool has_read_end_line_ = false;
    std::size_t bytes_read_ = 0;
    std::size_t offsets_read_ = 0;
    // A title spread over several lines is gathered whole and split once
    // it is complete, so it reads as the same value on one line would.
    bool is_disc_title_open_ = false;
    bool has_disc_title_ = false;  // a title block was read
    std::string disc_title_;
    std::size_t title_track_ = kNoTrack;
    std::string track_title_;
    bool is_disc_ext_open_ = false;
    std::size_t ext_track_ = kNoTrack;
};

}  // namespace lumo

#endif

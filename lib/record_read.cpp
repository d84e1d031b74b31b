#include "record_read.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "log.h"
#include "record_match.h"

namespace lumo {

namespace {

constexpr const char* kStateNames[] = {
    "START",      "TRACK OFFSETS", "DISC LENGTH", "DISC REVISION", "DISC TITLE",
    "DISC YEAR",  "DISC GENRE",    "TRACK TITLE", "DISC EXT",      "TRACK EXT",
    "PLAY ORDER", "STOP",          "END",
};

constexpr std::string_view kTitleSeparator = " / ";

// A run of decimal digits as a number of type T, saturating at its
// largest value, so that no run of digits can overflow.
template <class T>
T saturating_number(std::string_view digits) noexcept {
    constexpr T kMax = std::numeric_limits<T>::max();
    T value = 0;
    for (char c : digits) {
        const auto digit = static_cast<T>(c - '0');
        // value * 10 + digit > kMax, against constants only: the bound was
        // worked out anew for every digit.
        if (value > kMax / 10 || (value == kMax / 10 && digit > kMax % 10)) return kMax;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// Appends in place: a value spread over thousands of lines must not be
// copied once per line.
void append_to(std::optional<std::string>& field, std::string_view text) {
    if (!field) field.emplace();
    field->append(text);
}

// Splits a whole title value at its last " / ", as the title patterns do;
// false when it holds none.
bool split_title(const std::string& value, std::optional<std::string>& artist,
                 std::optional<std::string>& title) {
    const std::size_t separator = find_title_separator(value);
    if (separator == std::string::npos) return false;
    std::string head = value.substr(0, separator);
    title = value.substr(separator + kTitleSeparator.size());
    artist = std::move(head);
    return true;
}

}  // namespace

RecordParser::RecordParser(lumo_disc_s& disc)
    : disc_(disc), is_tracing_(log_wanted(LUMO_LOG_DEBUG)) {
    for (lumo_track_s* track = disc.tracks; track; track = track->next) tracks_.push_back(track);
}

RecordParser::Status RecordParser::feed(std::string_view line) {
    if (status_ != Status::kReading) return status_;
    bytes_read_ += line.size() + 1;
    if (bytes_read_ > kMaxRecordBytes) {
        stop(Status::kTooLong);
        return status_;
    }
    // A comment among the keyword lines carries nothing, and must neither
    // end a title block nor push the reader out of its state.
    if (state_ >= State::kDiscTitle && !line.empty() && line.front() == '#') {
        if (is_tracing_) {
            log(LUMO_LOG_DEBUG, "...ignoring comment line '%.*s'", static_cast<int>(line.size()),
                line.data());
        }
        return status_;
    }
    handle(line);
    return status_;
}

RecordParser::Status RecordParser::end_of_input() {
    if (status_ != Status::kReading) return status_;
    // Every block is finished on the way into STOP; stop() flushes any
    // that are open in an earlier state.
    if (state_ == State::kStop) {
        status_ = Status::kComplete;
    } else {
        stop(Status::kEndedTooEarly);
    }
    return status_;
}

void RecordParser::trace(State state) const {
    if (is_tracing_) {
        log(LUMO_LOG_DEBUG, "...state: %s", kStateNames[static_cast<int>(state)]);
    }
}

void RecordParser::stop(Status status) {
    // The disc keeps what was read so far, half-gathered titles included.
    finish_disc_title();
    finish_track_title();
    status_ = status;
}

// The header states ignore what they do not recognise; a "." there is the
// end of a reply that never reached its keyword lines.
void RecordParser::ignore_header_line(std::string_view line) {
    if (line != ".") return;
    has_read_end_line_ = true;
    stop(Status::kEndedTooEarly);
}

void RecordParser::take_header_number(std::string_view line, HeaderMatcher match, uint32_t& field,
                                      State next) {
    regmatch_t m[kDiscLengthSlots];
    if (!match(line, m)) {
        ignore_header_line(line);
        return;
    }
    field = saturating_number<uint32_t>(sub_match(line, m, 1));
    state_ = next;
}

void RecordParser::handle(std::string_view line) {
    regmatch_t m[kDiscLengthSlots];
    switch (state_) {
        case State::kStart:
            trace(State::kStart);
            if (match_track_frame_offsets(line, m)) {
                state_ = State::kTrackOffsets;
            } else {
                ignore_header_line(line);
            }
            return;
        case State::kTrackOffsets:
            trace(State::kTrackOffsets);
            if (match_track_frame_offset(line, m)) {
                take_offset(sub_match(line, m, 1));
                return;
            }
            state_ = State::kDiscLength;
            [[fallthrough]];
        case State::kDiscLength:
            trace(State::kDiscLength);
            take_header_number(line, match_disc_length, disc_.length, State::kDiscRevision);
            return;
        case State::kDiscRevision:
            trace(State::kDiscRevision);
            take_header_number(line, match_disc_revision, disc_.revision, State::kDiscTitle);
            return;
        default:
            handle_keyword(line);
    }
}

// From DISC TITLE on, a line that a state does not take passes on to the
// next state in the order of the keywords; only the actions move the state.
void RecordParser::handle_keyword(std::string_view line) {
    regmatch_t m[kTrackTitleSlots];
    const State from = state_;
    if (from == State::kDiscTitle) {
        trace(State::kDiscTitle);
        if (match_disc_title(line, m)) {
            gather_disc_title(sub_match(line, m, 1));
            return;
        }
        // Only what is left of the header comes before the first title
        // block; a foreign line after one must not hold back the lines
        // that follow it, the final "." included.
        if (!is_disc_title_open_ && !has_disc_title_) {
            ignore_header_line(line);
            return;
        }
        finish_disc_title();
    }
    if (from <= State::kDiscYear) {
        trace(State::kDiscYear);
        if (match_disc_year(line, m)) {
            disc_.year = saturating_number<uint32_t>(sub_match(line, m, 1));
            state_ = State::kDiscGenre;
            return;
        }
    }
    if (from <= State::kDiscGenre) {
        trace(State::kDiscGenre);
        if (match_disc_genre(line, m)) {
            disc_.genre = std::string(sub_match(line, m, 1));
            state_ = State::kTrackTitle;
            return;
        }
    }
    if (from <= State::kTrackTitle) {
        trace(State::kTrackTitle);
        if (match_track_title(line, m)) {
            state_ = State::kTrackTitle;
            gather_track_title(sub_match(line, m, 1), sub_match(line, m, 2));
            return;
        }
        finish_track_title();
    }
    if (from <= State::kDiscExt) {
        trace(State::kDiscExt);
        if (match_disc_ext(line, m)) {
            state_ = State::kDiscExt;
            gather_disc_ext(sub_match(line, m, 1));
            return;
        }
        is_disc_ext_open_ = false;
    }
    if (from <= State::kTrackExt) {
        trace(State::kTrackExt);
        if (match_track_ext(line, m)) {
            state_ = State::kTrackExt;
            gather_track_ext(sub_match(line, m, 1), sub_match(line, m, 2));
            return;
        }
    }
    if (from <= State::kPlayOrder) {
        trace(State::kPlayOrder);
        if (match_play_order(line, m)) {
            state_ = State::kStop;
            return;
        }
    }
    trace(State::kStop);
    if (line == ".") {
        state_ = State::kEnd;
        status_ = Status::kComplete;
        has_read_end_line_ = true;
        return;
    }
    log(LUMO_LOG_ERROR, "unexpected line = '%.*s'", static_cast<int>(line.size()), line.data());
}

void RecordParser::take_offset(std::string_view digits) {
    if (offsets_read_ == static_cast<std::size_t>(kMaxRecordTracks)) {
        stop(Status::kTooManyTracks);
        return;
    }
    if (offsets_read_ == tracks_.size()) {
        // Room first, so that the track is never on the disc but not here;
        // doubled, so that a disc of n tracks does not copy the list n times.
        if (tracks_.size() == tracks_.capacity()) tracks_.reserve(2 * tracks_.size() + 16);
        // Not "new lumo_track_s()": that zero-fills the whole track first.
        TrackPtr track(new lumo_track_s);
        add_track_after(disc_, tracks_.empty() ? nullptr : tracks_.back(), track.get());
        tracks_.push_back(track.release());
    }
    tracks_[offsets_read_]->frame_offset = saturating_number<int32_t>(digits);
    ++offsets_read_;
}

void RecordParser::gather_disc_title(std::string_view value) {
    if (!is_disc_title_open_) {
        is_disc_title_open_ = true;
        has_disc_title_ = true;
        disc_title_.clear();
    }
    disc_title_.append(value);
}

void RecordParser::finish_disc_title() {
    if (!is_disc_title_open_) return;
    is_disc_title_open_ = false;
    // Without " / " the one name is both the artist and the title.
    if (!split_title(disc_title_, disc_.artist, disc_.title)) {
        disc_.artist = disc_title_;
        disc_.title = disc_title_;
    }
}

void RecordParser::gather_track_title(std::string_view number, std::string_view value) {
    const std::size_t index = find_track(number);
    if (index == kNoTrack) return;
    if (index != title_track_) {
        finish_track_title();
        title_track_ = index;
        track_title_.clear();
    }
    track_title_.append(value);
}

void RecordParser::finish_track_title() {
    if (title_track_ == kNoTrack) return;
    lumo_track_s& track = *tracks_[title_track_];
    title_track_ = kNoTrack;
    // Without " / " the track has no artist of its own.
    if (!split_title(track_title_, track.artist, track.title)) {
        track.title = track_title_;
        track.artist.reset();
    }
}

void RecordParser::gather_disc_ext(std::string_view value) {
    if (!is_disc_ext_open_) {
        is_disc_ext_open_ = true;
        disc_.ext_data.reset();
    }
    if (!value.empty()) append_to(disc_.ext_data, value);
}

void RecordParser::gather_track_ext(std::string_view number, std::string_view value) {
    const std::size_t index = find_track(number);
    if (index == kNoTrack) return;
    lumo_track_s& track = *tracks_[index];
    if (index != ext_track_) {
        ext_track_ = index;
        track.ext_data.reset();
    }
    if (!value.empty()) append_to(track.ext_data, value);
}

std::size_t RecordParser::find_track(std::string_view number) {
    const auto index = saturating_number<std::size_t>(number);
    if (index < tracks_.size()) return index;
    stop(Status::kTrackNotFound);
    return kNoTrack;
}

namespace {

bool apply_record(Connection* conn, LineSource& source, lumo_disc_s& disc, bool& has_read_end_line,
                  bool is_quiet) {
    const lumo_log_level_t error_level = is_quiet ? LUMO_LOG_DEBUG : LUMO_LOG_ERROR;
    const lumo_log_level_t warn_level = is_quiet ? LUMO_LOG_DEBUG : LUMO_LOG_WARN;
    log(LUMO_LOG_DEBUG, "lumo_parse_record()");
    RecordParser parser(disc);
    RecordParser::Status status = parser.status();
    while (status == RecordParser::Status::kReading) {
        const Line line = source.next_line(kMaxRecordBytes);
        if (line.kind == Line::Kind::kTooLong) {
            // Never applied in parts: a piece of it could pass for a line.
            status = RecordParser::Status::kTooLong;
            break;
        }
        if (!line.is_line()) {
            status = parser.end_of_input();
            break;
        }
        status = parser.feed(line.text);
    }
    has_read_end_line = parser.has_read_end_line();

    switch (status) {
        case RecordParser::Status::kReading:
        case RecordParser::Status::kComplete:
            break;
        case RecordParser::Status::kTrackNotFound:
            record_error(conn, LUMO_ERR_TRACK_NOT_FOUND, error_level);
            return false;
        case RecordParser::Status::kTooManyTracks:
            log(warn_level, "record has more than %d tracks", kMaxRecordTracks);
            record_error(conn, LUMO_ERR_INVALID_RESPONSE, error_level);
            return false;
        case RecordParser::Status::kTooLong:
            log(warn_level, "record is longer than %zu bytes", kMaxRecordBytes);
            record_error(conn, LUMO_ERR_INVALID_RESPONSE, error_level);
            return false;
        case RecordParser::Status::kEndedTooEarly:
            record_error(conn, LUMO_ERR_INVALID_RESPONSE, error_level);
            return false;
    }
    if (!convert_disc(conn->charset.cd_from_freedb.get(), disc)) {
        record_error(conn, LUMO_ERR_ICONV_FAIL, error_level);
        return false;
    }
    conn->errnum = LUMO_ERR_OK;
    return true;
}

}  // namespace

bool read_record(Connection* conn, LineSource& source, lumo_disc_s& disc, bool* has_read_end_line,
                 bool is_quiet) {
    bool has_read_end = false;
    bool is_applied = false;
    try {
        is_applied = apply_record(conn, source, disc, has_read_end, is_quiet);
    } catch (const std::bad_alloc&) {
        record_error(conn, LUMO_ERR_OUT_OF_MEMORY, LUMO_LOG_CRITICAL);
    }
    if (has_read_end_line) *has_read_end_line = has_read_end;
    return is_applied;
}

}  // namespace lumo

/*
 * Turns a seed into a repeatable list of made-up discs and renders them as xmcd text, files or
 * library discs. generate() draws from a Generator, whose random stream shapes the category, track
 * lengths and offsets and whose set of taken keys keeps each pair of category and disc ID unique.
 * A Disc holds numbers and a text seed; texts_of() replays the names from that seed, so
 * record_text() and new_full_disc() agree on the same disc. The order of the random draws is part
 * of the result: adding, removing or moving one changes what follows for the same seed.
 */
#include "gen_records.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "lumo/lumo_track.h"

namespace lumo_gen {
namespace {

// Converts between seconds and CD frames: the limit below comes to 80 * 60 * 75 = 360,000 frames
// and the shortest track to 300.
constexpr int kFramesPerSecond = 75;
// An 80-minute disc, the longest pressed in numbers.
constexpr int64_t kMaxProgramFrames = 80 * 60 * kFramesPerSecond;
// A CD track lasts 4 seconds at least.
constexpr int32_t kMinTrackFrames = 4 * kFramesPerSecond;
// The record reader joins continued lines without a separator, so any
// width works; the database's own records break at about this one.
constexpr std::size_t kLineValueBytes = 64;

// By lumo_cat_t: data folk jazz misc rock country blues newage reggae
// classical soundtrack.
const std::vector<int> kCategoryWeights = {4, 7, 8, 15, 30, 6, 5, 5, 3, 11, 6};

// Indexed by category in the order of kCategoryWeights, so it needs one non-empty row per
// category.
const std::vector<std::vector<const char*>> kGenres = {
    {"Data", "Game", "Multimedia"},
    {"Folk", "Celtic", "Singer/Songwriter", "Traditional"},
    {"Jazz", "Swing", "Bebop", "Fusion", "Latin Jazz"},
    {"Pop", "Other", "Electronic", "Dance", "Hip-Hop", "Trip-Hop", "Schlager"},
    {"Rock", "Pop", "Alternative", "Metal", "Hard Rock", "Punk", "Indie", "Symphonic Metal"},
    {"Country", "Bluegrass", "Americana"},
    {"Blues", "Rhythm & Blues", "Soul"},
    {"New Age", "Ambient", "Meditation"},
    {"Reggae", "Ska", "Dub"},
    {"Classical", "Opera", "Chamber Music", "Baroque"},
    {"Soundtrack", "Musical", "Score"},
};

const std::vector<const char*> kClients = {
    "ExactAudioCopy v0.95b4",
    "ExactAudioCopy v0.99pb5",
    "ExactAudioCopy v1.0b1",
    "CDex 1.40Release",
    "FreeRIP 2.93",
    "audiograbber 1.83.01",
    "Advanced CD Ripper Pro 2.0",
};

const std::vector<const char*> kSyllables = {
    "ka",  "lo", "mer", "tin", "da",  "ve",  "ron", "sa",  "bel", "mi",  "no",  "ra", "zu", "fen",
    "dor", "li", "an",  "to",  "gra", "hel", "ris", "mon", "ta",  "wen", "cor", "du", "ex", "ly",
};
// Now and then a name is spelt with letters beyond ASCII, in UTF-8.
const std::vector<const char*> kAccentedSyllables = {"\xc3\xb6", "\xc3\xa9", "\xc3\xa5",
                                                     "\xc3\xb1", "\xc3\xbc", "\xc3\xa8r"};

const std::vector<const char*> kWords = {
    "night",  "love",  "river", "blue",   "song",   "light",   "heart",   "road",    "fire",
    "dream",  "time",  "rain",  "summer", "shadow", "gold",    "home",    "sky",     "stone",
    "wind",   "moon",  "city",  "girl",   "man",    "train",   "morning", "ocean",   "silver",
    "little", "good",  "old",   "new",    "last",   "dance",   "sweet",   "lonely",  "wild",
    "one",    "way",   "back",  "down",   "over",   "again",   "forever", "tonight", "angel",
    "sun",    "world", "blues", "ballad", "waltz",  "prelude", "sonata",  "suite",   "theme",
};

// Appended as they stand, hence the leading space. None holds " / ", which would be taken as the
// border between artist and title.
const std::vector<const char*> kSuffixes = {" (Live)", " (Remastered)", " (Radio Edit)",
                                            " (Instrumental)", " - Part 2"};

// items must not be empty: the range would have size 0 and between() would divide by it. The
// reference points into items.
template <class T>
const T& pick(Random& random, const std::vector<T>& items) {
    return items[static_cast<std::size_t>(random.between(0, static_cast<int>(items.size()) - 1))];
}

// Changes ASCII a to z alone; the first byte of a UTF-8 letter lies outside that range, so a name
// that starts with an accented letter keeps it small.
std::string capitalized(std::string word) {
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z')
        word[0] = static_cast<char>(word[0] - 32);
    return word;
}

std::string name_word(Random& random) {
    std::string word;
    const int syllables = random.between(1, 3);
    for (int i = 0; i < syllables; i++) {
        word += random.chance_per_mille(30) ? pick(random, kAccentedSyllables)
                                            : pick(random, kSyllables);
    }
    return capitalized(word);
}

std::string person_or_band(Random& random) {
    std::string name = random.chance_per_mille(100) ? "The " : "";
    name += name_word(random);
    if (random.chance_per_mille(600)) name += " " + name_word(random);
    return name;
}

std::string phrase(Random& random, int min_words, int max_words) {
    std::string text;
    const int words = random.between(min_words, max_words);
    for (int i = 0; i < words; i++) {
        if (i > 0) text += ' ';
        text += capitalized(pick(random, kWords));
    }
    if (random.chance_per_mille(40)) text += pick(random, kSuffixes);
    return text;
}

// The four ranges do not overlap: 15 % of the discs have 1-7 tracks, 75 % have 12 +- 4 = 8-16, 9 %
// have 17-30 and 1 % have 31-99, where 99 is the most a CD can hold.
int track_count(Random& random) {
    switch (random.weighted({15, 75, 9, 1})) {
        case 0:
            return random.between(1, 7);
        case 1:
            return random.bell(12, 4);
        case 2:
            return random.between(17, 30);
        default:
            return random.between(31, 99);
    }
}

std::vector<int32_t> track_frames(Random& random, int tracks, lumo_cat_t category) {
    int mean_seconds = 235;
    int spread_seconds = 150;
    if (category == LUMO_CAT_CLASSICAL) {
        mean_seconds = 420;
        spread_seconds = 400;
    }
    // Discs of many tracks hold short pieces: sound effects, samples.
    if (tracks > 30) {
        // Set after the classical values and replaces them. 80 +- 76 gives 4 to 156 seconds, so
        // even the shortest meets the minimum.
        mean_seconds = 80;
        spread_seconds = 76;
    }
    std::vector<int32_t> frames;
    int64_t total = 0;
    for (int i = 0; i < tracks; i++) {
        const int seconds = std::max(4, random.bell(mean_seconds, spread_seconds));
        frames.push_back(seconds * kFramesPerSecond + random.between(0, kFramesPerSecond - 1));
        total += frames.back();
    }
    // A disc too long for a CD is squeezed, to a length of its own: one
    // common length would be a crowd of discs that real ones never form.
    if (total > kMaxProgramFrames) {
        const int64_t target = kMaxProgramFrames - random.between(0, 10 * 60 * kFramesPerSecond);
        for (int32_t& length : frames) {
            // The 64-bit target makes the product 64 bits wide; 20,000 * 340,000 would overflow
            // 32. With a total of 400,000 and that target, a track of 20,000 frames becomes
            // 17,000. Tracks raised to the minimum can push the sum a little past the target.
            length =
                std::max<int32_t>(kMinTrackFrames, static_cast<int32_t>(length * target / total));
        }
    }
    return frames;
}

// 150 frames are the usual two-second lead-in; the other 30 % of the discs start 1 to 50 frames
// later.
int32_t first_offset(Random& random) {
    return random.chance_per_mille(700) ? 150 : random.between(151, 200);
}

// KEYWORD=value, continued on more lines of the same keyword when long,
// never cut inside " / " (the reader must see it whole to split there).
void append_value_lines(std::string& out, const std::string& keyword, const std::string& value) {
    const std::size_t separator = value.find(" / ");
    std::size_t start = 0;
    // The test comes last so that an empty value still writes its KEYWORD= line.
    do {
        std::size_t end = std::min(value.size(), start + kLineValueBytes);
        // A separator at byte 63 covers 63 to 65, so a cut at 64 moves to 66; a cut right before
        // the separator is allowed. Cuts count bytes and may split a UTF-8 letter, whose halves
        // meet again when the lines are joined.
        if (separator != std::string::npos && end > separator && end < separator + 3) {
            end = separator + 3;
        }
        out.append(keyword).append("=").append(value, start, end - start).append("\n");
        start = end;
    } while (start < value.size());
}

std::string hex_id(uint32_t discid) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", discid);
    return text;
}

// The category sits above the 32 bits of the disc ID, so two different pairs cannot share a key:
// category 4 with 0a0b0c0d gives 0x40a0b0c0d.
uint64_t key_of(const Disc& disc) {
    return static_cast<uint64_t>(disc.category) << 32 | disc.discid;
}

}  // namespace

uint64_t Random::next() {
    // The state moves by a fixed odd step and wraps round, so it passes through all 64-bit values
    // before repeating; the lines below scramble the returned value and leave the state alone.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Takes one draw whatever the range; hi must not be below lo. between(17, 30) takes the remainder
// by 14, 0 to 13, and adds 17.
int Random::between(int lo, int hi) {
    // The modulo's bias is far below what these shapes need.
    return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
}

// The mean of three evenly spread draws, which makes middle values likelier. For bell(12, 4),
// draws of 4, 3 and -2 sum to 5, and (5 + 1) / 3 = 2 gives 14; a sum of -5 gives 10.
int Random::bell(int mean, int spread) {
    int sum = 0;
    for (int i = 0; i < 3; i++) sum += between(-spread, spread);
    // Rounded, not truncated toward zero, which would crowd the mean.
    return mean + (sum >= 0 ? sum + 1 : sum - 1) / 3;
}

std::size_t Random::weighted(const std::vector<int>& weights) {
    int total = 0;
    for (int weight : weights) total += weight;
    // With weights {15, 75, 9, 1} and a draw of 95: 95 - 15 = 80, 80 - 75 = 5, and 5 < 9 picks
    // index 2. The weights must sum to more than zero.
    int draw = between(0, total - 1);
    for (std::size_t i = 0; i < weights.size(); i++) {
        if (draw < weights[i]) return i;
        draw -= weights[i];
    }
    return weights.size() - 1;
}

std::string Disc::file_name() const {
    return std::string(LUMO_CATEGORY[category]) + "/" + hex_id(discid);
}

// Uses a Random of its own, apart from the generator's stream, so rendering a disc does not shift
// the discs after it. The category affects the genre alone, and a pick takes one draw from any
// row, so the same disc under another category keeps its names.
Texts texts_of(const Disc& disc) {
    Random random(disc.text_seed);
    Texts texts;
    const bool is_compilation = random.chance_per_mille(120);
    if (is_compilation) {
        texts.artist = random.chance_per_mille(500) ? "Various" : "Various Artists";
        texts.title = phrase(random, 1, 4);
    } else if (random.chance_per_mille(30)) {
        // One text for both, as "DTITLE=" without " / " gives.
        texts.artist = person_or_band(random) + " - " + phrase(random, 1, 3);
        texts.title = texts.artist;
    } else {
        texts.artist = person_or_band(random);
        texts.title = phrase(random, 1, 4);
    }
    texts.genre = random.chance_per_mille(100) ? "" : pick(random, kGenres[disc.category]);
    texts.year =
        random.chance_per_mille(850) ? static_cast<unsigned>(random.between(1958, 2012)) : 0;
    texts.revision = static_cast<unsigned>(random.weighted({80, 10, 5, 3, 2}));
    texts.submitted_via = pick(random, kClients);
    switch (random.weighted({80, 10, 10})) {
        case 0:
            break;
        case 1:
            // A disc without a year gets 1999 here, while its DYEAR stays empty.
            texts.ext_data = " YEAR: " + std::to_string(texts.year ? texts.year : 1999) +
                             " ID3G: " + std::to_string(random.between(0, 147));
            break;
        default:
            texts.ext_data = "ID3G:  " + std::to_string(random.between(0, 147));
            break;
    }
    for (std::size_t i = 0; i < disc.offsets.size(); i++) {
        std::string title =
            random.chance_per_mille(30) ? phrase(random, 10, 16) : phrase(random, 1, 5);
        if (is_compilation) title = person_or_band(random) + " / " + title;
        texts.track_titles.push_back(title);
        texts.track_ext_data.push_back(random.chance_per_mille(30) ? phrase(random, 2, 8) : "");
    }
    return texts;
}

std::string record_text(const Disc& disc) {
    const Texts texts = texts_of(disc);
    // The database's records indent offsets with a tab or with spaces.
    static const char* const kOffsetFormats[] = {"#\t%d\n", "# %d\n", "#       %d\n"};
    // Chosen from the seed without a draw; one format serves the whole record.
    const char* offset_format = kOffsetFormats[disc.text_seed % 3];
    std::string out = "# xmcd\n#\n# Track frame offsets:\n";
    for (int32_t offset : disc.offsets) {
        // The longest line is 8 characters, up to 11 for the number, a newline and the NUL: 21 of
        // the 32.
        char line[32];
        std::snprintf(line, sizeof line, offset_format, static_cast<int>(offset));
        out += line;
    }
    out += "#\n# Disc length: " + std::to_string(disc.length_seconds) + " seconds\n#\n";
    out += "# Revision: " + std::to_string(texts.revision) + "\n";
    out += "# Processed by: cddbd v1.5.2PL0 Copyright (c) Steve Scherf et al.\n";
    out += "# Submitted via: " + texts.submitted_via + "\n#\n";
    out += "DISCID=" + hex_id(disc.discid) + "\n";
    // Equal artist and title are written once without " / ", the form texts_of() makes for 3 % of
    // the discs that are not compilations.
    append_value_lines(
        out, "DTITLE",
        texts.artist == texts.title ? texts.title : texts.artist + " / " + texts.title);
    out += "DYEAR=" + (texts.year ? std::to_string(texts.year) : std::string()) + "\n";
    out += "DGENRE=" + texts.genre + "\n";
    for (std::size_t i = 0; i < texts.track_titles.size(); i++) {
        append_value_lines(out, "TTITLE" + std::to_string(i), texts.track_titles[i]);
    }
    append_value_lines(out, "EXTD", texts.ext_data);
    for (std::size_t i = 0; i < texts.track_ext_data.size(); i++) {
        append_value_lines(out, "EXTT" + std::to_string(i), texts.track_ext_data[i]);
    }
    out += "PLAYORDER=\n";
    return out;
}

// The offsets say where tracks start; the end of the last one comes from length_seconds alone, so
// a disc ID needs both.
lumo_disc_t* new_toc_disc(const std::vector<int32_t>& offsets, uint32_t length_seconds) {
    lumo_disc_t* disc = lumo_disc_new();
    for (int32_t offset : offsets) {
        lumo_track_t* track = lumo_track_new();
        lumo_track_set_frame_offset(track, offset);
        lumo_disc_add_track(disc, track);
    }
    lumo_disc_set_length(disc, length_seconds);
    return disc;
}

uint32_t disc_id_of(const std::vector<int32_t>& offsets, uint32_t length_seconds) {
    lumo_disc_t* disc = new_toc_disc(offsets, length_seconds);
    lumo_disc_calc_discid(disc);
    const uint32_t discid = lumo_disc_get_discid(disc);
    lumo_disc_destroy(disc);
    return discid;
}

lumo_disc_t* new_full_disc(const Disc& disc) {
    const Texts texts = texts_of(disc);
    lumo_disc_t* full = new_toc_disc(disc.offsets, disc.length_seconds);
    lumo_disc_set_category(full, disc.category);
    lumo_disc_set_discid(full, disc.discid);
    lumo_disc_set_revision(full, texts.revision);
    lumo_disc_set_year(full, texts.year);
    lumo_disc_set_artist(full, texts.artist.c_str());
    lumo_disc_set_title(full, texts.title.c_str());
    lumo_disc_set_genre(full, texts.genre.c_str());
    lumo_disc_set_ext_data(full, texts.ext_data.c_str());
    for (std::size_t i = 0; i < texts.track_titles.size(); i++) {
        // texts_of() makes one title per offset, so new_toc_disc() has already added a track for
        // each i.
        lumo_track_t* track = lumo_disc_get_track(full, static_cast<int>(i));
        const std::string& title = texts.track_titles[i];
        // "Kalo / Blue Rain" becomes artist "Kalo" and title "Blue Rain"; the + 3 skips the
        // separator. Without one, no track artist is set.
        const std::size_t separator = title.find(" / ");
        if (separator == std::string::npos) {
            lumo_track_set_title(track, title.c_str());
        } else {
            lumo_track_set_artist(track, title.substr(0, separator).c_str());
            lumo_track_set_title(track, title.substr(separator + 3).c_str());
        }
        lumo_track_set_ext_data(track, texts.track_ext_data[i].c_str());
    }
    return full;
}

Disc Generator::fresh_disc() {
    Disc disc;
    disc.category = static_cast<lumo_cat_t>(random_.weighted(kCategoryWeights));
    disc.text_seed = random_.next();
    const std::vector<int32_t> frames = track_frames(random_, track_count(random_), disc.category);
    int32_t offset = first_offset(random_);
    // After the loop, offset is the lead-out's frame. From 150 with lengths 20,000 and 15,000, the
    // tracks start at 150 and 20,150, the lead-out is 35,150, and 35,150 / 75 is cut to 468
    // seconds.
    for (int32_t length : frames) {
        disc.offsets.push_back(offset);
        offset += length;
    }
    disc.length_seconds = static_cast<uint32_t>(offset / kFramesPerSecond);
    disc.discid = disc_id_of(disc.offsets, disc.length_seconds);
    return disc;
}

// Claims the key as well as testing it: true means it was new and is now taken, so call this just
// for a disc that will be handed out.
bool Generator::take(const Disc& disc) { return taken_.insert(key_of(disc)).second; }

Disc Generator::next() {
    // The same disc entered again under another category, as submitters
    // did; the file names stay unique within each category.
    if (!last_.offsets.empty() && random_.chance_per_mille(15)) {
        // Keeps the offsets, ID and text seed. When the drawn category already has this ID,
        // control falls through to a fresh disc. last_ stays as it is, so the same disc can be
        // repeated again later.
        Disc again = last_;
        again.category = static_cast<lumo_cat_t>(random_.weighted(kCategoryWeights));
        if (take(again)) return again;
    }
    for (;;) {
        Disc disc = fresh_disc();
        // Another table of contents with the same ID in another category
        // stays: a collision, as the real database has them.
        if (take(disc)) {
            last_ = disc;
            return disc;
        }
    }
}

std::vector<Disc> generate(long count, uint64_t seed) {
    Generator generator(seed);
    std::vector<Disc> discs;
    // A negative count cast to size_t would be huge and make reserve() throw; max() turns it into
    // an empty list.
    discs.reserve(static_cast<std::size_t>(std::max(0L, count)));
    for (long i = 0; i < count; i++) discs.push_back(generator.next());
    return discs;
}

void write_records(const std::string& dir, const std::vector<Disc>& discs) {
    // Makes the directory of every category first, even one that gets no disc, since ofstream does
    // not create directories.
    for (int category = LUMO_CAT_DATA; category <= LUMO_CAT_SOUNDTRACK; category++) {
        std::filesystem::create_directories(std::filesystem::path(dir) / LUMO_CATEGORY[category]);
    }
    for (const Disc& disc : discs) {
        const std::string path = dir + "/" + disc.file_name();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << record_text(disc);
        // Closing writes out the buffered bytes, so a full disk shows in the check below instead
        // of passing unnoticed in the destructor.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace lumo_gen

// A generated database of xmcd records shaped like the public one: track
// counts, track lengths, first offsets and categories spread as there,
// disc IDs computed by the library, and now and then one disc ID under
// several categories. The same seed always gives the same discs and bytes.
// Used by the index benchmark and the index tests.
#ifndef LUMO_BENCH_GEN_RECORDS_H
#define LUMO_BENCH_GEN_RECORDS_H

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "lumo/lumo_disc.h"

namespace lumo_gen {

// splitmix64, written out so that a seed gives the same stream with every
// standard library (std::uniform_int_distribution's output is not fixed).
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t next();
    // lo .. hi, both included.
    int between(int lo, int hi);
    bool chance_per_mille(int per_mille) { return between(0, 999) < per_mille; }
    // Bell-shaped around mean, never beyond mean +- spread.
    int bell(int mean, int spread);
    // An index into weights, each as likely as its weight.
    std::size_t weighted(const std::vector<int>& weights);

  private:
    uint64_t state_;
};

// What a query and a file name need; the texts are made again from
// text_seed when the record is rendered, which keeps 100,000 discs small.
struct Disc {
    lumo_cat_t category = LUMO_CAT_MISC;
    uint32_t discid = 0;
    std::vector<int32_t> offsets;  // frames, the lead-in included
    uint32_t length_seconds = 0;   // the lead-out's frame / 75
    uint64_t text_seed = 0;

    // "<category word>/<disc ID as 8 lower-case hex digits>"
    std::string file_name() const;
};

struct Texts {
    std::string artist;
    std::string title;
    std::string genre;
    unsigned year = 0;  // 0: DYEAR is empty
    unsigned revision = 0;
    std::string submitted_via;
    std::string ext_data;
    std::vector<std::string> track_titles;  // "Artist / Song" on compilations
    std::vector<std::string> track_ext_data;
};

Texts texts_of(const Disc& disc);

// The record as the database stores it, "# xmcd" to "PLAYORDER=".
std::string record_text(const Disc& disc);

// The CDDB disc ID of a table of contents, by lumo_disc_calc_discid().
uint32_t disc_id_of(const std::vector<int32_t>& offsets, uint32_t length_seconds);

// A disc with the table of contents only, as a query starts from; the
// caller destroys it.
lumo_disc_t* new_toc_disc(const std::vector<int32_t>& offsets, uint32_t length_seconds);

// The whole record as a disc that lumo_write() accepts; the caller
// destroys it.
lumo_disc_t* new_full_disc(const Disc& disc);

class Generator {
  public:
    explicit Generator(uint64_t seed) : random_(seed) {}

    // A disc whose (category, disc ID) no earlier call gave.
    Disc next();

  private:
    Disc fresh_disc();
    bool take(const Disc& disc);

    Random random_;
    std::unordered_set<uint64_t> taken_;
    Disc last_;
};

// The first count discs of the seed.
std::vector<Disc> generate(long count, uint64_t seed);

// Writes each disc's record as dir/<category>/<disc ID>, making the
// directories; throws std::runtime_error when a file cannot be written.
void write_records(const std::string& dir, const std::vector<Disc>& discs);

}  // namespace lumo_gen

#endif  // LUMO_BENCH_GEN_RECORDS_H

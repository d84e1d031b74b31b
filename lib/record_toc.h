// The inexact rule of the public servers: when two tables of contents
// name the same pressing of a disc, in whole numbers as the servers
// compute them.
#ifndef LUMO_RECORD_TOC_H
#define LUMO_RECORD_TOC_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_disc.h"

namespace lumo {

// A disc's length in seconds and its tracks' frame offsets.
struct Toc {
    uint32_t length = 0;
    std::vector<int32_t> offsets;
};

// The caller's disc; none when a track has no offset.
std::optional<Toc> toc_of_disc(const lumo_disc_s& disc);

// The widest gap of disc lengths, in seconds, that the rule lets pass for
// a disc of this many tracks.
uint32_t length_tolerance(std::size_t tracks) noexcept;

// The sum of the differences of the discs' n + 1 lengths in frames when
// the two pass the rule (the smaller, the closer), else none. Both hold
// `tracks` offsets.
std::optional<uint64_t> toc_distance(const int32_t* a, uint32_t a_length, const int32_t* b,
                                     uint32_t b_length, std::size_t tracks) noexcept;

// The same for two whole tables; discs of other track counts never pass.
std::optional<uint64_t> toc_distance(const Toc& a, const Toc& b) noexcept;

// Offsets as the index stores them: decimal numbers, one space apart.
std::string offsets_text(const std::vector<int32_t>& offsets);
// Reads them back into out (at most max); false when the text holds
// anything else or more than max numbers.
bool parse_offsets(std::string_view text, int32_t* out, std::size_t max,
                   std::size_t& count) noexcept;

}  // namespace lumo

#endif

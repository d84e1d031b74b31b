// The C++ side of the element list, for owners that embed or walk lists.
#ifndef LUMO_LL_INTERNAL_H
#define LUMO_LL_INTERNAL_H

#include <cstdint>
#include <memory>

#include "lumo/ll.h"

struct elem_s {
    elem_s* prev = nullptr;
    elem_s* next = nullptr;
    void* data = nullptr;
};

struct list_s {
    list_s() = default;
    explicit list_s(elem_destroy_cb destroy) noexcept : free_data(destroy) {}
    list_s(const list_s&) = delete;
    list_s& operator=(const list_s&) = delete;
    // Flushes, so std::unique_ptr<list_s> owns elements and payloads alike.
    ~list_s();

    int32_t cnt = 0;
    elem_destroy_cb free_data = nullptr;  // owns the payloads when set
    elem_s* first = nullptr;
    elem_s* last = nullptr;
    elem_s* it = nullptr;  // position of the built-in iteration
};

namespace lumo {

using ListPtr = std::unique_ptr<list_s>;

// Destroys every element (and its payload, given a callback) and empties
// the list.
void flush_list(list_s& list) noexcept;

}  // namespace lumo

#endif

// The element list of the public API: a doubly linked list with one
// built-in iteration and an optional payload destructor.
#ifndef LUMO_RECORD_LIST_H
#define LUMO_RECORD_LIST_H

#include <cstdint>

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
    // Flushes, so deleting a list releases elements and payloads alike.
    ~list_s();

    int32_t cnt = 0;
    elem_destroy_cb free_data = nullptr;  // owns the payloads when set
    elem_s* first = nullptr;
    elem_s* last = nullptr;
    elem_s* it = nullptr;  // position of the built-in iteration
};

namespace lumo {

// Destroys every element (and its payload, given a callback) and empties
// the list.
void flush_list(list_s& list) noexcept;
// Appends an element carrying data; null when memory ran out.
elem_s* append_to_list(list_s& list, void* data) noexcept;
elem_s* list_element(const list_s& list, int index) noexcept;

}  // namespace lumo

#endif

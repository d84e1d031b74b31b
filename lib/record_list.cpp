/*
 * Allocates, links and frees the nodes of a doubly linked list; appending works at the tail,
 * lookup and flushing walk from the head.
 */
#include "record_list.h"

#include <new>

list_s::~list_s() { lumo::flush_list(*this); }

namespace lumo {

void flush_list(list_s& list) noexcept {
    elem_s* elem = list.first;
    while (elem) {
        // Read before the delete, which takes elem->next with it.
        elem_s* successor = elem->next;
        if (list.free_data) list.free_data(elem->data);
        delete elem;
        elem = successor;
    }
    // free_data stays set, so the emptied list can be refilled.
    list.first = nullptr;
    list.last = nullptr;
    list.it = nullptr;
    list.cnt = 0;
}

elem_s* append_to_list(list_s& list, void* data) noexcept {
    auto* elem = new (std::nothrow) elem_s();
    // Nothing is linked yet, so a failed append leaves the list unchanged.
    if (!elem) return nullptr;
    elem->data = data;
    if (list.last) {
        list.last->next = elem;
        elem->prev = list.last;
    } else {
        list.first = elem;
    }
    list.last = elem;
    list.cnt++;
    return elem;
}

elem_s* list_element(const list_s& list, int index) noexcept {
    // With cnt 3, only 0 to 2 pass.
    if (index < 0 || index >= list.cnt) return nullptr;
    elem_s* elem = list.first;
    for (int i = 0; i < index && elem; i++) elem = elem->next;
    return elem;
}

}  // namespace lumo

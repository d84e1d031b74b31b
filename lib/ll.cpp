/*
 * Keeps a doubly linked list of caller payloads behind C functions. Appending works at the tail
 * and keeps first, last and cnt in step, while flushing and destroying both go through
 * flush_list(). The iteration position lives in the list itself, so list_first() has to come
 * before list_next(), and two walks over one list would disturb each other.
 */
#include "lumo/ll.h"

#include <new>

#include "guard.h"
#include "ll_internal.h"

list_s::~list_s() { lumo::flush_list(*this); }

namespace lumo {

void flush_list(list_s& list) noexcept {
    elem_s* elem = list.first;
    while (elem) {
        // Taken before the delete, since elem->next is gone with the element.
        elem_s* successor = elem->next;
        if (list.free_data) list.free_data(elem->data);
        delete elem;
        elem = successor;
    }
    // The list stays usable after a flush: with last null, the next append starts a new chain.
    list.first = nullptr;
    list.last = nullptr;
    list.it = nullptr;
    list.cnt = 0;
}

}  // namespace lumo

extern "C" {

list_t* list_new(elem_destroy_cb free_data) {
    return lumo::guarded<list_t*>(nullptr, [&] { return new (std::nothrow) list_s(free_data); });
}

void list_destroy(list_t* list) {
    lumo::guarded_void([&] { delete list; });
}

void list_flush(list_t* list) {
    lumo::guarded_void([&] {
        if (list) lumo::flush_list(*list);
    });
}

elem_t* list_append(list_t* list, void* data) {
    return lumo::guarded<elem_t*>(nullptr, [&]() -> elem_t* {
        if (!list) return nullptr;
        auto* elem = new (std::nothrow) elem_s();
        // Null means the payload was not taken and still belongs to the caller.
        if (!elem) return nullptr;
        elem->data = data;
        if (list->last) {
            list->last->next = elem;
            elem->prev = list->last;
        } else {
            list->first = elem;
        }
        list->last = elem;
        list->cnt++;
        return elem;
    });
}

int list_size(const list_t* list) {
    return lumo::guarded<int>(0, [&] { return list ? list->cnt : 0; });
}

elem_t* list_get(const list_t* list, int index) {
    return lumo::guarded<elem_t*>(nullptr, [&]() -> elem_t* {
        // Indexes run from 0 to cnt - 1. The walk starts at first and leaves the iteration
        // position alone.
        if (!list || index < 0 || index >= list->cnt) return nullptr;
        elem_s* elem = list->first;
        for (int i = 0; i < index && elem; i++) elem = elem->next;
        return elem;
    });
}

elem_t* list_first(list_t* list) {
    return lumo::guarded<elem_t*>(nullptr, [&]() -> elem_t* {
        if (!list) return nullptr;
        list->it = list->first;
        return list->it;
    });
}

elem_t* list_next(list_t* list) {
    return lumo::guarded<elem_t*>(nullptr, [&]() -> elem_t* {
        if (!list) return nullptr;
        // Once past the end, it stays null until list_first() starts over.
        if (list->it) list->it = list->it->next;
        return list->it;
    });
}

void* element_data(const elem_t* elem) {
    return lumo::guarded<void*>(nullptr, [&] { return elem ? elem->data : nullptr; });
}

}  // extern "C"

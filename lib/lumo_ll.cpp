// The C boundary of ll.h: argument checks and forwards.
#include "lumo/ll.h"

#include <new>

#include "record_list.h"

extern "C" {

// Offers a linked list to C callers, answering a null list with null or a size of 0. list_first()
// and list_next() share one cursor stored in the list, so nested walks over one list disturb each
// other.
list_t* list_new(elem_destroy_cb free_data) { return new (std::nothrow) list_s(free_data); }

void list_destroy(list_t* list) { delete list; }

void list_flush(list_t* list) {
    if (list) lumo::flush_list(*list);
}

elem_t* list_append(list_t* list, void* data) {
    return list ? lumo::append_to_list(*list, data) : nullptr;
}

int list_size(const list_t* list) { return list ? list->cnt : 0; }

elem_t* list_get(const list_t* list, int index) {
    return list ? lumo::list_element(*list, index) : nullptr;
}

elem_t* list_first(list_t* list) {
    if (!list) return nullptr;
    list->it = list->first;
    return list->it;
}

elem_t* list_next(list_t* list) {
    if (!list) return nullptr;
    // Past the end the cursor stays null until list_first() resets it.
    if (list->it) list->it = list->it->next;
    return list->it;
}

void* element_data(const elem_t* elem) { return elem ? elem->data : nullptr; }

}  // extern "C"

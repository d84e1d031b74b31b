/*
 * Checks the linked list's C interface: indexed access, iteration, flushing, and behaviour on null
 * lists and failed allocations. The iteration position belongs to the list itself, so list_first
 * and list_next calls on one list share a single cursor. Payloads are bare pointers, and the
 * callback given to list_new decides whether flushing or destroying the list also disposes of
 * them. Tests pass record_destroyed to log those calls in g_destroyed and compare the order.
 */
#include "lumo/ll.h"

#include <gtest/gtest.h>

#include "failing_allocation.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "handles.h"
#include "record_list.h"

using lumo_test::FailingAllocation;

namespace {

using List = lumo_test::ListPtr;

// Global because the callback receives only the payload, with no room for a context pointer.
std::vector<void*> g_destroyed;
void record_destroyed(void* data) { g_destroyed.push_back(data); }

// Walks the list through its own iteration.
std::vector<void*> iterate(list_t* list) {
    std::vector<void*> seen;
    // Restarts the list's single cursor and leaves it past the end, so a walk already under way on
    // the same list is lost.
    for (elem_t* elem = list_first(list); elem; elem = list_next(list)) {
        seen.push_back(element_data(elem));
    }
    return seen;
}

class ListTest : public ::testing::Test {
  protected:
    // Clears what earlier tests recorded, including payloads logged when their lists were
    // destroyed at the end of the test.
    void SetUp() override { g_destroyed.clear(); }

    // Only the addresses matter. These are members, not heap blocks, so a list holding them may
    // use record_destroyed or no callback, but never one that frees.
    int payloads_[3] = {1, 2, 3};
    void* a_ = &payloads_[0];
    void* b_ = &payloads_[1];
    void* c_ = &payloads_[2];
};

TEST_F(ListTest, NewListIsEmpty) {
    List list(list_new(nullptr));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list_size(list.get()), 0);
    EXPECT_EQ(list_get(list.get(), 0), nullptr);
    EXPECT_EQ(list_first(list.get()), nullptr);
    EXPECT_EQ(list_next(list.get()), nullptr);
}

TEST_F(ListTest, GetReturnsElementsInAppendOrder) {
    List list(list_new(nullptr));
    ASSERT_NE(list, nullptr);
    // Braced initialisers run left to right, so the append order is a_, b_, c_.
    const elem_t* appended[] = {list_append(list.get(), a_), list_append(list.get(), b_),
                                list_append(list.get(), c_)};
    EXPECT_EQ(list_size(list.get()), 3);
    // With three elements, -1 and 3 are the nearest indexes outside the valid range 0 to 2, and 1
    // << 30 is far beyond it.
    const struct {
        int index;
        const elem_t* expected;
    } cases[] = {{-1, nullptr},    {0, appended[0]}, {1, appended[1]},
                 {2, appended[2]}, {3, nullptr},     {1 << 30, nullptr}};
    for (const auto& c : cases) EXPECT_EQ(list_get(list.get(), c.index), c.expected) << c.index;
    EXPECT_EQ(element_data(list_get(list.get(), 2)), c_);
}

TEST_F(ListTest, IterationEndsAndStaysEnded) {
    List list(list_new(nullptr));
    ASSERT_NE(list, nullptr);
    list_append(list.get(), a_);
    list_append(list.get(), b_);
    EXPECT_EQ(element_data(list_first(list.get())), a_);
    EXPECT_EQ(element_data(list_next(list.get())), b_);
    EXPECT_EQ(list_next(list.get()), nullptr);
    EXPECT_EQ(list_next(list.get()), nullptr);
    // list_get does not move the iteration, list_first restarts it.
    EXPECT_EQ(element_data(list_first(list.get())), a_);
    // Index 1 is the last element: had this call moved the cursor there, the list_next below would
    // give null instead of b_.
    list_get(list.get(), 1);
    EXPECT_EQ(element_data(list_next(list.get())), b_);
}

TEST_F(ListTest, AppendDuringIteration) {
    List list(list_new(nullptr));
    ASSERT_NE(list, nullptr);
    list_append(list.get(), a_);
    ASSERT_EQ(element_data(list_first(list.get())), a_);
    // Standing on the last element: the new one is next.
    list_append(list.get(), b_);
    EXPECT_EQ(element_data(list_next(list.get())), b_);
    // Past the end: appending does not revive the iteration.
    EXPECT_EQ(list_next(list.get()), nullptr);
    list_append(list.get(), c_);
    EXPECT_EQ(list_next(list.get()), nullptr);
    EXPECT_EQ(iterate(list.get()), (std::vector<void*>{a_, b_, c_}));
}

TEST_F(ListTest, FlushDestroysEachPayloadOnceAndEmpties) {
    List list(list_new(record_destroyed));
    ASSERT_NE(list, nullptr);
    list_append(list.get(), a_);
    // A null payload is still an element: it counts, and the callback is called with null for it,
    // so a callback has to accept null.
    list_append(list.get(), nullptr);
    list_append(list.get(), c_);
    // Puts the cursor on an element that the flush is about to release; list_next must then return
    // null rather than follow it.
    list_first(list.get());
    list_flush(list.get());
    EXPECT_EQ(g_destroyed, (std::vector<void*>{a_, nullptr, c_}));
    EXPECT_EQ(list_size(list.get()), 0);
    EXPECT_EQ(list_get(list.get(), 0), nullptr);
    EXPECT_EQ(list_next(list.get()), nullptr);
    EXPECT_EQ(list_first(list.get()), nullptr);

    // The list is reusable, and destroying it flushes again.
    list_append(list.get(), b_);
    EXPECT_EQ(iterate(list.get()), (std::vector<void*>{b_}));
    // Only b_ is added to the record, as the first three payloads left the list with the earlier
    // flush.
    list.reset();
    EXPECT_EQ(g_destroyed, (std::vector<void*>{a_, nullptr, c_, b_}));
}

TEST_F(ListTest, WithoutCallbackPayloadsStayWithCaller) {
    // Heap payloads: ASan reports a double free if the list released them.
    auto* owned = new int(7);
    List list(list_new(nullptr));
    ASSERT_NE(list, nullptr);
    list_append(list.get(), owned);
    list_flush(list.get());
    // The same pointer goes in again so that both ways of emptying a list, flush and destruction,
    // are tried on it.
    list_append(list.get(), owned);
    list.reset();
    EXPECT_EQ(*owned, 7);
    delete owned;
}

TEST_F(ListTest, NullListIsHarmless) {
    list_destroy(nullptr);
    list_flush(nullptr);
    EXPECT_EQ(list_size(nullptr), 0);
    EXPECT_EQ(list_append(nullptr, a_), nullptr);
    EXPECT_EQ(list_get(nullptr, 0), nullptr);
    EXPECT_EQ(list_first(nullptr), nullptr);
    EXPECT_EQ(list_next(nullptr), nullptr);
    EXPECT_EQ(element_data(nullptr), nullptr);
}

TEST_F(ListTest, FailedAppendLeavesListUnchanged) {
    List list(list_new(record_destroyed));
    ASSERT_NE(list, nullptr);
    list_append(list.get(), a_);
    ASSERT_EQ(element_data(list_first(list.get())), a_);
    {
        // The inner block ends the forced failure before the later append of c_, which has to
        // succeed.
        FailingAllocation failing(0);
        EXPECT_EQ(list_append(list.get(), b_), nullptr);
    }
    EXPECT_EQ(list_size(list.get()), 1);
    // The cursor still stands on a_, now as before the last element, so a half-linked b_ would
    // show up here.
    EXPECT_EQ(list_next(list.get()), nullptr);
    list_append(list.get(), c_);
    EXPECT_EQ(iterate(list.get()), (std::vector<void*>{a_, c_}));
    // Checks the back link, which a forward walk cannot see: c_ must point straight back to a_.
    EXPECT_EQ(list->last->prev, list->first);
    list.reset();
    // The failed payload was never the list's to destroy.
    EXPECT_EQ(g_destroyed, (std::vector<void*>{a_, c_}));
}

TEST_F(ListTest, FailedCreationReturnsNull) {
    FailingAllocation failing(0);
    EXPECT_EQ(list_new(nullptr), nullptr);
}

}  // namespace

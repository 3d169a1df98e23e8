/*
 * Tests the containers through observable state: capacities and data pointers for the vector, link
 * order and hook calls for the list, counts and deletions for the pointer. The list misuse test
 * swaps the process-wide assertion hook for one that counts and returns, so the behaviour after a
 * failed assertion can be checked too.
 */
#include <crv/atomic_ref_count.h>
#include <crv/embedded_vector.h>
#include <crv/intrusive_list.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(EmbeddedVector, StaysInlineUntilFullThenGrowsByHalf) {
    crv::embedded_vector<int, 4> v;
    for (int i = 0; i < 4; ++i) v.push_back(i);
    EXPECT_TRUE(v.is_inline());
    EXPECT_EQ(v.capacity(), 4u);
    v.push_back(4);
    EXPECT_FALSE(v.is_inline());
    EXPECT_EQ(v.capacity(), 6u);
    // Half again would be 6 + 3 = 9, below 20.
    v.resize(20);  // more than half again: exactly what is needed
    EXPECT_EQ(v.capacity(), 20u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], i);
    EXPECT_EQ(v[19], 0);
}

TEST(EmbeddedVector, OwnsNonTrivialElementsThroughMovesAndErase) {
    using Vec = crv::embedded_vector<std::string, 2>;
    Vec a{"one", "two"};
    Vec moved_inline(std::move(a));
    EXPECT_EQ(moved_inline.size(), 2u);
    // The strings were moved one by one out of inline storage, after which the source destroyed
    // its leftovers.
    EXPECT_TRUE(a.empty());

    Vec b;
    for (int i = 0; i < 5; ++i) b.push_back(std::string(40, static_cast<char>('a' + i)));
    const std::string* heap_data = b.data();
    Vec moved_heap(std::move(b));
    EXPECT_EQ(moved_heap.data(), heap_data) << "a heap block is handed over, not copied";
    EXPECT_TRUE(b.is_inline());

    moved_heap.erase(moved_heap.begin() + 1, moved_heap.begin() + 3);
    ASSERT_EQ(moved_heap.size(), 3u);
    EXPECT_EQ(moved_heap[0][0], 'a');
    EXPECT_EQ(moved_heap[1][0], 'd');
    EXPECT_EQ(moved_heap[2][0], 'e');

    Vec copy;
    copy = moved_heap;
    EXPECT_EQ(copy[2], moved_heap[2]);
    // The two short strings are destroyed first, then the heap block of copy is taken over.
    moved_inline = std::move(copy);
    EXPECT_EQ(moved_inline.size(), 3u);
    moved_inline.pop_back();
    EXPECT_EQ(moved_inline.back()[0], 'd');
}

TEST(EmbeddedVector, ElementsOfItselfMayBeAppendedWhileItGrows) {
    crv::embedded_vector<std::string, 2> v{std::string(30, 'a'), std::string(30, 'b')};
    v.push_back(v[0]);  // full: the push moves every element to the heap
    // The vector holds 3 of 3, so this needs 6 and moves to a new block while both iterators still
    // point into the old one; the copies are made before that block is freed.
    v.append(v.begin(), v.end());
    ASSERT_EQ(v.size(), 6u);
    const char expected[] = "abaaba";
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], std::string(30, expected[i])) << i;
}

struct Item : crv::intrusive_list_node<> {
    explicit Item(int v) : value(v) {}
    int value;
};

std::vector<int> values(crv::intrusive_list<Item>& list) {
    std::vector<int> out;
    for (Item& i : list) out.push_back(i.value);
    return out;
}

// Global because the hook is a plain function pointer and can carry no state.
int hook_calls = 0;
bool counting_hook(const char*, const char*, const char*, const char*, int, bool*) {
    ++hook_calls;
    return false;
}

TEST(IntrusiveList, LinksInPlaceAndUnlinksFromAnywhere) {
    Item a(1), b(2), c(3), d(4);
    crv::intrusive_list<Item> list;
    list.push_back(b);
    list.push_back(c);
    list.push_front(a);
    list.insert(list.end(), d);
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3, 4}));
    crv::intrusive_list<Item>::remove(c);
    EXPECT_FALSE(c.is_linked());
    list.pop_front();
    EXPECT_EQ(values(list), (std::vector<int>{2, 4}));
    EXPECT_EQ(list.size(), 2u);
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(b.is_linked());
}

TEST(IntrusiveList, MisuseGoesToTheAssertionHook) {
    hook_calls = 0;
    auto previous = crv::set_assert_handler(&counting_hook);
    {
        // Declared before the lists, so they are destroyed first and would unlink it before its
        // own destructor checks.
        Item a(1);
        crv::intrusive_list<Item> one, two;
        one.push_back(a);
        two.push_back(a);  // already linked: refused
        EXPECT_EQ(hook_calls, 1);
        EXPECT_EQ(values(one), std::vector<int>{1});
        EXPECT_TRUE(two.empty());
        two.pop_back();  // empty
        EXPECT_EQ(hook_calls, 2);
        {
            Item doomed(2);
            one.push_back(doomed);
            crv::intrusive_list<Item>::remove(doomed);
        }
        EXPECT_EQ(hook_calls, 2) << "unlinked before destruction";
        one.clear();
    }
    crv::set_assert_handler(previous);
}

struct Counted : crv::atomic_ref_count_base<Counted> {
    explicit Counted(int* deleted) : deleted_(deleted) {}
    ~Counted() override { ++*deleted_; }
    // Points outside the object, so the tally can still be read after the deletion.
    int* deleted_;
};

TEST(IntrusivePtr, LastReleaseDeletesAcrossThreads) {
    int deleted = 0;
    {
        crv::intrusive_ptr<Counted> p = crv::make_intrusive<Counted>(&deleted);
        EXPECT_EQ(p->ref_count(), 1u);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([p] {
                for (int i = 0; i < 1000; ++i) {
                    crv::intrusive_ptr<Counted> copy = p;
                    // The move hands over the pointer without touching the count, and the emptied
                    // copy releases nothing.
                    crv::intrusive_ptr<Counted> moved = std::move(copy);
                }
            });
        for (auto& t : threads) t.join();
        // The copies held by the lambdas are gone once the threads have ended, leaving the one
        // reference of p.
        EXPECT_EQ(p->ref_count(), 1u);
        EXPECT_EQ(deleted, 0);
        Counted* raw = p.detach();
        // detach left the count at 1, so taking another reference here would raise it to 2 and the
        // object would never be deleted.
        crv::intrusive_ptr<Counted> adopted(raw, false);
        EXPECT_EQ(adopted->ref_count(), 1u);
    }
    EXPECT_EQ(deleted, 1);
}

}  // namespace

/*
 * The links form a ring closed by the sentinel head_, so inserting and unlinking need no special
 * case for the first or last element. A null next_ marks an element outside any list, while an
 * empty list has head_ pointing at itself. Insertions go through insert_before and removals
 * through unlink, which patches the neighbours without knowing the list.
 */
#pragma once
// A doubly linked list whose links live inside the elements: an element derives
// from intrusive_list_node<Tag> once per list it can be in. The list owns no
// element; a link checks through the assertion hook that it is not destroyed or
// pushed twice while still in a list.

#include <crv/assert.h>

#include <cstddef>
#include <iterator>

namespace crv {

struct default_list_tag;

template <typename Tag = default_list_tag>
class intrusive_list_node {
public:
    intrusive_list_node() noexcept = default;
    intrusive_list_node(const intrusive_list_node&) noexcept {}
    // Assignment leaves the links alone, so the target keeps its place in its own list; the copy
    // constructor above likewise starts with null links.
    intrusive_list_node& operator=(const intrusive_list_node&) noexcept { return *this; }
    ~intrusive_list_node() { CRV_ASSERT_MSG(!is_linked(), "element destroyed while in a list"); }

    bool is_linked() const noexcept { return next_ != nullptr; }

    // Takes the element out of whatever list holds it.
    void unlink() noexcept {
        if (!next_) return;
        prev_->next_ = next_;
        next_->prev_ = prev_;
        next_ = prev_ = nullptr;
    }

private:
    template <typename T, typename>
    friend class intrusive_list;

    intrusive_list_node* next_ = nullptr;
    intrusive_list_node* prev_ = nullptr;
};

template <typename T, typename Tag = default_list_tag>
class intrusive_list {
    using node = intrusive_list_node<Tag>;

public:
    intrusive_list() noexcept { head_.next_ = head_.prev_ = &head_; }
    intrusive_list(const intrusive_list&) = delete;
    intrusive_list& operator=(const intrusive_list&) = delete;
    ~intrusive_list() {
        clear();
        // head_ is a node too and counts as linked while it points at itself, so its own
        // destructor would report it without this.
        head_.next_ = head_.prev_ = nullptr;
    }

    class iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        iterator() = default;
        explicit iterator(node* n) : node_(n) {}
        T& operator*() const { return *owner(node_); }
        T* operator->() const { return owner(node_); }
        iterator& operator++() {
            // Reads the link of the current node, so unlinking that element first leaves nothing
            // to follow; erase returns the next position for this case.
            node_ = node_->next_;
            return *this;
        }
        iterator operator++(int) {
            iterator t = *this;
            ++*this;
            return t;
        }
        iterator& operator--() {
            node_ = node_->prev_;
            return *this;
        }
        bool operator==(const iterator& o) const { return node_ == o.node_; }

    private:
        friend class intrusive_list;
        node* node_ = nullptr;
    };

    bool empty() const noexcept { return head_.next_ == &head_; }
    // Counts by walking the ring, so the cost rises with the length.
    std::size_t size() const noexcept {
        std::size_t n = 0;
        for (const node* p = head_.next_; p != &head_; p = p->next_) ++n;
        return n;
    }

    iterator begin() noexcept { return iterator(head_.next_); }
    iterator end() noexcept { return iterator(&head_); }
    T& front() noexcept { return *owner(head_.next_); }
    T& back() noexcept { return *owner(head_.prev_); }

    void push_back(T& item) noexcept { insert_before(&head_, item); }
    void push_front(T& item) noexcept { insert_before(head_.next_, item); }
    iterator insert(iterator pos, T& item) noexcept {
        insert_before(pos.node_, item);
        return iterator(&link(item));
    }

    void pop_front() noexcept {
        CRV_ASSERT(!empty());
        // The hook may return, and on an empty list head_.next_ is head_ itself, whose unlinking
        // would null the links of the ring.
        if (!empty()) head_.next_->unlink();
    }
    void pop_back() noexcept {
        CRV_ASSERT(!empty());
        if (!empty()) head_.prev_->unlink();
    }

    // Unlinks the element; returns the position after it.
    iterator erase(iterator pos) noexcept {
        // Saved first because unlink nulls next_.
        node* next = pos.node_->next_;
        pos.node_->unlink();
        return iterator(next);
    }
    static void remove(T& item) noexcept { link(item).unlink(); }

    void clear() noexcept {
        while (!empty()) head_.next_->unlink();
    }

private:
    static T* owner(node* n) noexcept { return static_cast<T*>(n); }
    static node& link(T& item) noexcept { return static_cast<node&>(item); }

    void insert_before(node* pos, T& item) noexcept {
        node& n = link(item);
        CRV_ASSERT_MSG(!n.is_linked(), "element is already in a list");
        if (n.is_linked()) return;
        n.next_ = pos;
        // pos->prev_ has to be read before the last line replaces it. In an empty list pos and
        // pos->prev_ are both head_, so n ends with both links at head_ and head_ with both at n.
        n.prev_ = pos->prev_;
        pos->prev_->next_ = &n;
        pos->prev_ = &n;
    }

    node head_;
};

}  // namespace crv

/*
 * Elements lie contiguously from data_, which points either into storage_ or at a heap block, and
 * capacity_ tells how many fit there. Growth asks grow_then or reallocate for room, and size_ is
 * raised only once the new elements exist. A full vector ends up in reallocate, which fills a new
 * block before it gives up the old one. clear ends the lifetimes of the elements and release
 * returns only memory, so clear must come first when a vector is emptied for good.
 */
#pragma once
// A vector with room for N elements inside the object; beyond that it moves to
// a block of the process allocator and grows by half its capacity (or to the
// size asked for, when that is more).

#include <crv/allocator.h>
#include <crv/assert.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace crv {

template <typename T, std::size_t N>
class embedded_vector {
    static_assert(N > 0, "embedded_vector needs inline room");

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    embedded_vector() noexcept : data_(inline_data()), size_(0), capacity_(N) {}
    // The delegated constructor has finished by the time append runs, so an exception from copying
    // an element still runs the destructor, which frees any block.
    embedded_vector(std::initializer_list<T> items) : embedded_vector() { append(items.begin(), items.end()); }
    embedded_vector(const embedded_vector& other) : embedded_vector() { append(other.begin(), other.end()); }
    embedded_vector(embedded_vector&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : embedded_vector() {
        take(std::move(other));
    }
    ~embedded_vector() {
        clear();
        release();
    }

    embedded_vector& operator=(const embedded_vector& other) {
        if (this != &other) {
            // clear keeps the block, so assigning a range that fits the present capacity allocates
            // nothing.
            clear();
            append(other.begin(), other.end());
        }
        return *this;
    }
    embedded_vector& operator=(embedded_vector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &other) {
            clear();
            release();
            take(std::move(other));
        }
        return *this;
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    size_type size() const noexcept { return size_; }
    size_type capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    bool is_inline() const noexcept { return data_ == inline_data(); }

    iterator begin() noexcept { return data_; }
    iterator end() noexcept { return data_ + size_; }
    const_iterator begin() const noexcept { return data_; }
    const_iterator end() const noexcept { return data_ + size_; }

    T& operator[](size_type i) noexcept { return data_[i]; }
    const T& operator[](size_type i) const noexcept { return data_[i]; }
    T& front() noexcept { return data_[0]; }
    T& back() noexcept { return data_[size_ - 1]; }

    void reserve(size_type wanted) {
        if (wanted > capacity_) reallocate(wanted);
    }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        // The new element is built before the old ones move, so an argument
        // may refer to an element of this vector.
        grow_then(size_ + 1, [&](T* tail) { ::new (static_cast<void*>(tail)) T(std::forward<Args>(args)...); });
        return data_[size_++];
    }
    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    void pop_back() noexcept {
        CRV_ASSERT(size_ > 0);
        data_[--size_].~T();
    }

    // Value-initialises new elements.
    void resize(size_type count) {
        if (count < size_) {
            std::destroy(data_ + count, data_ + size_);
        } else {
            grow_for(count);
            std::uninitialized_value_construct(data_ + size_, data_ + count);
        }
        size_ = count;
    }

    // The range may lie inside this vector.
    template <typename It>
    void append(It first, It last) {
        // std::distance walks the range before the copy reads it, so It must allow more than one
        // pass.
        const size_type n = static_cast<size_type>(std::distance(first, last));
        grow_then(size_ + n, [&](T* tail) { std::uninitialized_copy(first, last, tail); });
        size_ += n;
    }

    // Removes [first, last) and moves the tail down.
    iterator erase(const_iterator first, const_iterator last) {
        T* f = const_cast<T*>(first);
        T* l = const_cast<T*>(last);
        // In a b c d e, erasing positions 1 and 2 moves d and e onto them, new_end is position 3,
        // the two leftovers are destroyed and size_ goes from 5 to 3.
        T* new_end = std::move(l, end(), f);
        std::destroy(new_end, end());
        size_ -= static_cast<size_type>(l - f);
        return f;
    }
    iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

    void clear() noexcept {
        std::destroy(data_, data_ + size_);
        size_ = 0;
    }

private:
    T* inline_data() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* inline_data() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

    void grow_for(size_type needed) {
        grow_then(needed, [](T*) {});
    }

    // Makes room for `needed` elements and builds the new tail at data_ + size_
    // (in the new block before the old one is given up).
    template <typename BuildTail>
    void grow_then(size_type needed, BuildTail&& build_tail) {
        if (needed <= capacity_) {
            build_tail(data_ + size_);
            return;
        }
        // A full capacity of 4 gives 6. With a capacity of 1 the half rounds down to 0, so next
        // stays 1 and the needed 2 is taken instead.
        size_type next = capacity_ + capacity_ / 2;
        reallocate(next < needed ? needed : next, build_tail);
    }

    template <typename BuildTail>
    void reallocate(size_type count, BuildTail&& build_tail) {
        // With 8-byte elements and a 64-bit size_t, a count of 2^61 would wrap the product below
        // to 0.
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* block = default_allocator().allocate(count * sizeof(T), alignof(T));
        if (!block) throw std::bad_alloc();
        T* fresh = static_cast<T*>(block);
        try {
            // Until the tail stands, data_, size_ and capacity_ are unchanged, so a throwing
            // constructor costs only the new block.
            build_tail(fresh + size_);
        } catch (...) {
            default_allocator().free(block);
            throw;
        }
        std::uninitialized_move(data_, data_ + size_, fresh);
        std::destroy(data_, data_ + size_);
        // release also points data_ back at storage_ and sets capacity_ to N, so the two
        // assignments below must follow it.
        release();
        data_ = fresh;
        capacity_ = count;
    }

    void reallocate(size_type count) {
        reallocate(count, [](T*) {});
    }

    void release() noexcept {
        if (!is_inline()) default_allocator().free(data_);
        data_ = inline_data();
        capacity_ = N;
    }

    // Expects this vector to be empty and inline. An inline source has at most N elements, so they
    // fit into storage_, while a heap block changes hands without touching an element.
    void take(embedded_vector&& other) {
        if (other.is_inline()) {
            std::uninitialized_move(other.begin(), other.end(), data_);
            size_ = other.size_;
            other.clear();
        } else {
            data_ = other.data_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            // Without this reset both destructors would free the same block.
            other.data_ = other.inline_data();
            other.size_ = 0;
            other.capacity_ = N;
        }
    }

    // May point into this same object, so a member-wise copy would not do: its data_ would refer
    // to the storage_ of the source.
    T* data_;
    size_type size_;
    size_type capacity_;
    alignas(T) unsigned char storage_[N * sizeof(T)];
};

}  // namespace crv

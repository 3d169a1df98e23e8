/*
 * Objects carry their own atomic count; a RefPtr raises it on taking an object and lowers it on
 * letting go, and the Release that reaches 0 deletes the object.
 */
#pragma once
// Intrusive reference counting of the base library.
#include <atomic>
#include <cstdint>

namespace Corvane::Lock {

class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  std::int32_t AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Destroys the object when the count reaches 0; returns the new count.
  std::int32_t Release() {
    // The release half publishes this thread's writes; the acquire half lets the deleting thread
    // see them before the destructor runs.
    const std::int32_t now = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (now == 0) delete this;
    return now;
  }
  std::int32_t Count() const { return count_.load(std::memory_order_acquire); }

 protected:
  virtual ~RefCounted() = default;

 private:
  // Starts at 0, so the first RefPtr makes it 1 and dropping that one deletes the object.
  std::atomic<std::int32_t> count_{0};
};

// Holds one count of its object.
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  explicit RefPtr(T* object) { Assign(object); }
  RefPtr(const RefPtr& other) { Assign(other.object_); }
  RefPtr& operator=(const RefPtr& other) { return Assign(other.object_); }
  ~RefPtr() { Assign(nullptr); }

  RefPtr& Assign(T* object) {
    if (object == object_) return *this;
    // Must precede the Release below: the old object may own the new one, and would destroy it.
    if (object) object->AddRef();
    T* old = object_;
    object_ = object;
    if (old) old->Release();
    return *this;
  }
  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace Corvane::Lock

// Reference-counted handles with a plain (non-atomic) count shared by every handle of one target:
// zeb::shared_ptr<T> {object; count} for an object made with new, zeb::array_shared_ptr<T>
// {data; count} for an array made with new[]. The count is a one-element u64 array set to 1 when
// the first handle is made. Used from one thread at a time.
#pragma once

#include <type_traits>

#include "kenvar_types.h"

namespace zeb {

namespace detail {

inline u64* newCount() { return new u64[1]{1}; }

// Out of line: g++ otherwise reports the other handles' reads of a shared count as uses after
// this free, not knowing that they exist only while the count is above zero.
[[gnu::noinline]] inline void freeCount(u64* count) { delete[] count; }

// Drops one reference; true when it was the last one (the count is then freed).
inline bool dropCount(u64* count) {
  if (--count[0] != 0) return false;
  freeCount(count);
  return true;
}

}  // namespace detail

template <typename T>
class shared_ptr {
  template <typename U>
  friend class shared_ptr;

 public:
  shared_ptr() = default;

  // Takes ownership of an object made with new; a null object gives an empty handle.
  explicit shared_ptr(T* object) : object_(object), count_(object != nullptr ? detail::newCount() : nullptr) {}

  shared_ptr(const shared_ptr& other) : object_(other.object_), count_(other.count_) {
    if (count_ != nullptr) ++count_[0];
  }

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  shared_ptr(const shared_ptr<U>& other) : object_(other.object_), count_(other.count_) {
    if (count_ != nullptr) ++count_[0];
  }

  shared_ptr& operator=(const shared_ptr& other) {
    if (this == &other) return *this;
    // Take the new reference first: `other` may be owned by the object this handle releases.
    T* object = other.object_;
    u64* count = other.count_;
    if (count != nullptr) ++count[0];
    decref();
    object_ = object;
    count_ = count;
    return *this;
  }

  ~shared_ptr() { decref(); }

  // Drops this handle's reference and empties the handle (so that a later release or
  // assignment cannot drop it twice); the last reference frees the count and deletes the object.
  void decref() {
    if (count_ == nullptr) return;
    T* object = object_;
    u64* count = count_;
    object_ = nullptr;
    count_ = nullptr;
    if (detail::dropCount(count)) delete object;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  u64 use_count() const { return count_ != nullptr ? count_[0] : 0; }

 private:
  T* object_ = nullptr;
  u64* count_ = nullptr;
};

template <typename T>
class array_shared_ptr {
 public:
  array_shared_ptr() = default;

  // Deep copy of n elements with a count of 1; n = 0 gives an empty handle.
  array_shared_ptr(const T* source, u64 n) {
    if (n == 0) return;
    data_ = new T[n];
    for (u64 i = 0; i < n; ++i) data_[i] = source[i];
    count_ = detail::newCount();
  }

  array_shared_ptr(const array_shared_ptr& other) { *this = other; }

  array_shared_ptr& operator=(const array_shared_ptr& other) {
    if (this == &other) return *this;
    T* data = other.data_;
    u64* count = other.count_;
    if (count != nullptr) ++count[0];
    release();
    data_ = data;
    count_ = count;
    return *this;
  }

  ~array_shared_ptr() { release(); }

  T* get() const { return data_; }
  T& operator[](u64 i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }
  u64 use_count() const { return count_ != nullptr ? count_[0] : 0; }

 private:
  // Drops this handle's reference; the last one frees the array and the count and empties it.
  void release() {
    if (count_ == nullptr) return;
    if (!detail::dropCount(count_)) return;
    delete[] data_;
    data_ = nullptr;
    count_ = nullptr;
  }

  T* data_ = nullptr;
  u64* count_ = nullptr;
};

static_assert(sizeof(shared_ptr<int>) == 16);
static_assert(sizeof(array_shared_ptr<short>) == 16);

}  // namespace zeb

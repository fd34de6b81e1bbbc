// Reference-counted handles with a plain (non-atomic) count shared by every handle of one target:
// zeb::shared_ptr<T> {object; count} for an object made with new, zeb::array_shared_ptr<T>
// {data; count} for an array made with new[]. The count is a one-element u64 array set to 1 when
// the first handle is made. Used from one thread at a time.
#pragma once

#include <type_traits>

#include "kenvar/kenvar_types.h"

namespace zeb {

namespace detail {

// Out of line: g++ otherwise reports the other handles' reads of a shared count as uses after
// this free, not knowing that they exist only while the count is above zero.
[[gnu::noinline]] inline void freeCount(u64* count) { delete[] count; }

struct DeleteObject {
  template <typename T>
  static void destroy(T* p) { delete p; }
};

struct DeleteArray {
  template <typename T>
  static void destroy(T* p) { delete[] p; }
};

// The two fields {target; count} and the counting shared by both handle kinds.
template <typename T, typename Deleter>
class counted_handle {
 public:
  T* get() const { return target_; }
  explicit operator bool() const { return target_ != nullptr; }
  u64 use_count() const { return count_ != nullptr ? count_[0] : 0; }

 protected:
  counted_handle() = default;
  counted_handle(const counted_handle&) = delete;
  counted_handle& operator=(const counted_handle&) = delete;

  // A new handle of a fresh target: count 1.
  void adopt(T* target) {
    target_ = target;
    count_ = new u64[1]{1};
  }

  // Shares another handle's target. The new reference is taken first, so that a source owned by
  // the target this handle releases stays valid.
  void shareFrom(T* target, u64* count) {
    if (count != nullptr) ++count[0];
    release();
    target_ = target;
    count_ = count;
  }

  // Drops this handle's reference and empties the handle; the last reference frees the count
  // and destroys the target.
  void release() {
    if (count_ == nullptr) return;
    T* target = target_;
    u64* count = count_;
    target_ = nullptr;
    count_ = nullptr;
    if (--count[0] != 0) return;
    freeCount(count);
    Deleter::destroy(target);
  }

  T* target_ = nullptr;
  u64* count_ = nullptr;
};

}  // namespace detail

template <typename T>
class shared_ptr : public detail::counted_handle<T, detail::DeleteObject> {
  using Base = detail::counted_handle<T, detail::DeleteObject>;
  template <typename U>
  friend class shared_ptr;

 public:
  shared_ptr() = default;

  // Takes ownership of an object made with new; a null object gives an empty handle.
  explicit shared_ptr(T* object) {
    if (object != nullptr) this->adopt(object);
  }

  shared_ptr(const shared_ptr& other) : Base() { this->shareFrom(other.target_, other.count_); }

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  shared_ptr(const shared_ptr<U>& other) : Base() {
    this->shareFrom(other.target_, other.count_);
  }

  shared_ptr& operator=(const shared_ptr& other) {
    if (this != &other) this->shareFrom(other.target_, other.count_);
    return *this;
  }

  ~shared_ptr() { decref(); }

  // Drops this handle's reference and empties it (so that it cannot be dropped twice); the last
  // reference frees the count and deletes the object through its destructor.
  void decref() { this->release(); }

  T* operator->() const { return this->target_; }
  T& operator*() const { return *this->target_; }
};

template <typename T>
class array_shared_ptr : public detail::counted_handle<T, detail::DeleteArray> {
  using Base = detail::counted_handle<T, detail::DeleteArray>;

 public:
  array_shared_ptr() = default;

  // Deep copy of n elements with a count of 1; n = 0 gives an empty handle.
  array_shared_ptr(const T* source, u64 n) {
    if (n == 0) return;
    T* data = new T[n];
    for (u64 i = 0; i < n; ++i) data[i] = source[i];
    this->adopt(data);
  }

  array_shared_ptr(const array_shared_ptr& other) : Base() { *this = other; }

  array_shared_ptr& operator=(const array_shared_ptr& other) {
    if (this != &other) this->shareFrom(other.target_, other.count_);
    return *this;
  }

  ~array_shared_ptr() { this->release(); }

  T& operator[](u64 i) const { return this->target_[i]; }
};

static_assert(sizeof(shared_ptr<int>) == 16);
static_assert(sizeof(array_shared_ptr<short>) == 16);

}  // namespace zeb

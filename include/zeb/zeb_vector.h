// zeb::vector: the library's growable array. Layout {size, capacity, data}; storage from malloc,
// elements constructed and destroyed in place; growth by a constant step (16 slots), never
// shrinking; copies are deep and a copy gets exactly the source's size as its capacity.
//
// Element types must accept an all-zero object as a valid (empty) value: resize zero-fills new
// slots, and a destroyed tail slot is zeroed so that destroying it again is harmless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "kenvar/kenvar_types.h"

namespace zeb {

// Growth policy of push_back: a full vector grows by N slots.
template <unsigned long N>
struct VectorGrowConstant {
  static constexpr unsigned long step = N;
};

// Storage policy: raw blocks from malloc, released with free.
struct VectorAllocDefault {
  static void* allocate(unsigned long count, unsigned long elementSize) {
    unsigned long bytes = 0;
    if (__builtin_mul_overflow(count, elementSize, &bytes)) std::abort();
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) std::abort();
    return p;
  }
  static void release(void* p) { std::free(p); }
};

template <typename T, typename Grow = VectorGrowConstant<16ul>, typename Alloc = VectorAllocDefault>
class vector {
  static_assert(alignof(T) <= alignof(std::max_align_t), "malloc storage cannot hold over-aligned elements");
  static constexpr bool kTrivial = std::is_trivially_copyable_v<T>;

 public:
  vector() = default;

  // n copies of value, capacity exactly n.
  vector(unsigned long n, const T& value) {
    if (n == 0) return;
    data_ = allocBlock(n);
    capacity_ = n;
    for (unsigned long i = 0; i < n; ++i) construct(data_ + i, value);
    size_ = n;
  }

  vector(const vector& other) { *this = other; }

  ~vector() {
    adjustBlock(0);
    size_ = 0;
    Alloc::release(data_);
    capacity_ = 0;
    data_ = nullptr;
  }

  // Deep copy through a scratch block, so that a source living inside this vector survives.
  // An empty source leaves this vector as it was.
  vector& operator=(const vector& other) {
    if (this == &other || other.size_ == 0) return *this;
    const unsigned long n = other.size_;
    T* scratch = allocBlock(n);
    copyConstruct(scratch, other.data_, n);
    adjustBlock(0);
    size_ = 0;
    adjustBlock(n);
    copyConstruct(data_, scratch, n);
    size_ = n;
    destroy(scratch, n, false);
    Alloc::release(scratch);
    return *this;
  }

  // Storage management. Growing past the capacity reallocates exactly n slots (size kept);
  // shrinking below the size destroys the tail slots but leaves size and capacity to the caller.
  void adjustBlock(unsigned long n) {
    if (n == size_) return;
    if (n > capacity_) {
      T* block = allocBlock(n);
      copyConstruct(block, data_, size_);
      destroy(data_, size_, false);
      Alloc::release(data_);
      data_ = block;
      capacity_ = n;
    } else if (n < size_) {
      destroy(data_ + n, size_ - n, true);
    }
  }

  void push_back(const T& x) {
    if (size_ == capacity_) {
      if (overlapsStorage(&x, &x + 1)) {
        // x lives in the block that growth frees: keep a copy across the reallocation.
        const T copy(x);
        adjustBlock(size_ + Grow::step);
        construct(data_ + size_, copy);
        ++size_;
        return;
      }
      adjustBlock(size_ + Grow::step);
    }
    construct(data_ + size_, x);
    ++size_;
  }

  // Exact resize: capacity becomes n when n exceeds it; new slots are zero-filled.
  void resize(unsigned long n) {
    if (n == size_) return;
    const unsigned long old = size_;
    if (n > capacity_) {
      adjustBlock(n);
    } else if (n < size_) {
      destroy(data_ + n, size_ - n, true);
    }
    if (old < n) std::memset(static_cast<void*>(data_ + old), 0, (n - old) * sizeof(T));
    size_ = n;
  }

  // Replaces the contents with copies of [first, last); capacity becomes exactly the count when
  // it was smaller.
  void assign(const T* first, const T* last) {
    if (first != last && overlapsStorage(first, last)) {
      // The range overlaps this vector's storage: copy it out before the elements are destroyed.
      vector scratch;
      scratch.assign(first, last);
      assign(scratch.data_, scratch.data_ + scratch.size_);
      return;
    }
    adjustBlock(0);
    size_ = 0;
    if (first == last) return;
    const unsigned long n = static_cast<unsigned long>(last - first);
    adjustBlock(n);
    copyConstruct(data_, first, n);
    size_ = n;
  }

  unsigned long size() const { return size_; }
  unsigned long capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](unsigned long i) { return data_[i]; }
  const T& operator[](unsigned long i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  // True when [first, last) shares bytes with this vector's block (addresses compared as integers,
  // the range may belong to another object).
  bool overlapsStorage(const T* first, const T* last) const {
    if (data_ == nullptr) return false;
    const auto lo = reinterpret_cast<std::uintptr_t>(data_);
    const auto hi = reinterpret_cast<std::uintptr_t>(data_ + capacity_);
    return reinterpret_cast<std::uintptr_t>(first) < hi && reinterpret_cast<std::uintptr_t>(last) > lo;
  }

  static T* allocBlock(unsigned long n) { return static_cast<T*>(Alloc::allocate(n, sizeof(T))); }

  static void construct(T* slot, const T& value) { ::new (static_cast<void*>(slot)) T(value); }

  static void copyConstruct(T* dst, const T* src, unsigned long n) {
    if (n == 0) return;
    if constexpr (kTrivial) {
      std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
    } else {
      for (unsigned long i = 0; i < n; ++i) construct(dst + i, src[i]);
    }
  }

  // Destroys n elements; `zero` leaves each slot as an all-zero (empty) object.
  static void destroy(T* p, unsigned long n, bool zero) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      // Bounded by the end pointer: an index bound makes g++ warn about iterations past the
      // address space that cannot happen (-Waggressive-loop-optimizations).
      for (T* const end = p + n; p != end; ++p) {
        p->~T();
        if (zero) std::memset(static_cast<void*>(p), 0, sizeof(T));
      }
    } else {
      (void)p;
      (void)n;
      (void)zero;
    }
  }

  u64 size_ = 0;
  u64 capacity_ = 0;
  T* data_ = nullptr;
};

static_assert(sizeof(vector<int>) == 24);

}  // namespace zeb

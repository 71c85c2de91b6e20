// src/graph/identity_memo.h: the capture's memo of the objects it has met.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>

#include "core/hashing.h"
#include "py/process_state.h"

namespace korvane::graph {

// Identity memo: address to object number, open addressing. Each key holds
// a strong reference until the capture ends, so an address can never be
// reused by a different object while the walk still remembers it; the
// interpreter's cached small ints, which it never frees, sit in an array of
// their own, found by address. The first
// few slots live in the memo itself: a small document (or one whose objects
// are all plain and unshared, which remembers only its root) allocates none.
class IdentityMemo {
 public:
  IdentityMemo() : seed_(next_map_seed()) {}
  IdentityMemo(const IdentityMemo&) = delete;
  IdentityMemo& operator=(const IdentityMemo&) = delete;
  ~IdentityMemo() { clear(); }

  bool empty() const noexcept { return used_ == 0; }

  const uint32_t* find(PyObject* key) const noexcept {
    if (const size_t small = small_int_index(key); small < kSmallInts)
      return small_seen_[small / 64] >> (small % 64) & 1 ? &small_[small] : nullptr;
    if (used_ == 0) return nullptr;
    for (size_t i = hash_address(key, seed_) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].number;
      if (!slots_[i].key) return nullptr;
    }
  }

  void insert(PyObject* key, uint32_t number) {
    if (const size_t small = small_int_index(key); small < kSmallInts) {
      small_seen_[small / 64] |= uint64_t{1} << (small % 64);
      small_[small] = number;  // the interpreter keeps it alive: no reference
      return;
    }
    if ((used_ + 1) * 2 > capacity_) grow();
    size_t i = hash_address(key, seed_) & mask_;
    while (slots_[i].key) i = (i + 1) & mask_;
    Py_INCREF(key);
    slots_[i] = Slot{key, number};
    ++used_;
  }

  void clear() noexcept {
    for (size_t i = 0; i < capacity_ && used_; ++i) {
      if (PyObject* key = slots_[i].key) {
        slots_[i].key = nullptr;
        --used_;
        Py_DECREF(key);
      }
    }
    if (slots_ != inline_) std::free(slots_);
    slots_ = inline_;
    capacity_ = kInline;
    mask_ = kInline - 1;
    used_ = 0;
    std::fill(std::begin(small_seen_), std::end(small_seen_), 0);
  }

 private:
  struct Slot {
    PyObject* key;
    uint32_t number;
  };
  void grow() {
    // A small memo grows fourfold, so a document of a few thousand shared
    // objects moves them three times rather than six; a large one doubles.
    const size_t capacity = capacity_ < 64 ? 64 : capacity_ * (capacity_ < (1 << 14) ? 4 : 2);
    // calloc: large zeroed blocks come straight from fresh pages.
    auto* slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
    if (!slots) throw std::bad_alloc();
    const size_t mask = capacity - 1;
    for (size_t j = 0; j < capacity_; ++j) {
      if (!slots_[j].key) continue;
      size_t i = hash_address(slots_[j].key, seed_) & mask;
      while (slots[i].key) i = (i + 1) & mask;
      slots[i] = slots_[j];
    }
    if (slots_ != inline_) std::free(slots_);
    else std::fill(inline_, inline_ + kInline, Slot{});  // empty again for after clear()
    slots_ = slots;
    capacity_ = capacity;
    mask_ = mask;
  }

  // The slot of a cached small int, found by its address alone; kSmallInts
  // for any other object. Each is one object for the life of the
  // interpreter, met in most documents and often many times.
  // An address inside the array is the start of one of its objects, as a
  // key always is.
  size_t small_int_index(PyObject* key) const noexcept {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(key) - small_base_;
    return offset < small_span_ ? offset >> small_shift_ : kSmallInts;
  }

  static constexpr size_t kSmallInts = kSmallIntLast - kSmallIntFirst + 1;
  const uintptr_t small_base_ = g_state.small_ints;
  const uintptr_t small_span_ = g_state.small_ints ? kSmallInts << g_state.small_int_shift : 0;
  const unsigned small_shift_ = g_state.small_int_shift;
  uint64_t small_seen_[(kSmallInts + 63) / 64] = {};
  uint32_t small_[kSmallInts];  // valid where small_seen_ has its bit

  static constexpr size_t kInline = 8;
  Slot inline_[kInline] = {};
  Slot* slots_ = inline_;
  size_t capacity_ = kInline, mask_ = kInline - 1, used_ = 0;
  uint64_t seed_;
};

}  // namespace korvane::graph

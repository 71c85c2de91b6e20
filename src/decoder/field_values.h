// src/decoder/field_values.h: the values of one dataclass entry's fields,
// gathered before its class is called.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "py/ref.h"

namespace korvane::decoder {

// A usual class's values live inline, on the native stack of the build that
// gathers them; an entry with more fields than that keeps them on the heap,
// grown as they come, so that an unfinished build holds no more than the
// values it has.
class FieldValues {
 public:
  static constexpr size_t kInline = 12;

  explicit FieldValues(size_t expected) : on_heap_(expected > kInline) {
    if (on_heap_) heap_.reserve(kInline * 2);
  }
  FieldValues(const FieldValues&) = delete;
  FieldValues& operator=(const FieldValues&) = delete;

  void push_back(Ref value) {
    if (!on_heap_ && size_ < kInline) {
      inline_[size_++] = std::move(value);
      return;
    }
    if (!on_heap_) spill();
    heap_.push_back(std::move(value));
  }
  std::span<const Ref> view() const {
    return on_heap_ ? std::span<const Ref>(heap_) : std::span<const Ref>(inline_.data(), size_);
  }

 private:
  // More values came than were expected: all of them move to the heap.
  void spill() {
    heap_.reserve(kInline * 2);
    for (size_t i = 0; i < size_; ++i) heap_.push_back(std::move(inline_[i]));
    on_heap_ = true;
  }

  bool on_heap_;
  size_t size_ = 0;
  std::array<Ref, kInline> inline_;
  std::vector<Ref> heap_;
};

}  // namespace korvane::decoder

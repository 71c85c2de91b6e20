// src/core/buffer.cpp: the per-thread spare buffers.
#include "core/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace korvane {

namespace {
thread_local ByteBuffer t_spare[static_cast<size_t>(SpareSlot::Count)];
const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

// Gives `advice` for the whole `align`-sized pages inside [data, data + size).
void advise_interior(const void* data, size_t size, uintptr_t align, int advice) noexcept {
  const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + align - 1) & ~(align - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(data) + size) & ~(align - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, advice);
}
}  // namespace

void ByteBuffer::discard(size_t from, size_t to) noexcept {
  if (to > size_ || from >= to) return;
  advise_interior(data_ + from, to - from, kPage, MADV_DONTNEED);
}

void advise_huge_pages(void* data, size_t size) noexcept {
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  constexpr size_t kFreshFrom = size_t{32} << 20;
  if (size < kFreshFrom) return;
  advise_interior(data, size, kHuge, MADV_HUGEPAGE);
}

void prefault_for_writing(void* data, size_t size) noexcept {
#if defined(MADV_POPULATE_WRITE)
  constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#elif defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__))
  constexpr int kPopulateWrite = 23;  // its value on these, from Linux 5.14 on
#else
  constexpr int kPopulateWrite = -1;  // no such request here
#endif
  if (kPopulateWrite < 0 || size < (size_t{1} << 18)) return;
  advise_interior(data, size, kPage, kPopulateWrite);
}

ByteBuffer* SpareBuffer::local() noexcept { return t_spare; }

ByteBuffer SpareBuffer::take(SpareSlot slot) noexcept { return take(t_spare, slot); }

void SpareBuffer::give(ByteBuffer&& buffer, SpareSlot slot) noexcept {
  give(t_spare, std::move(buffer), slot);
}

ByteBuffer SpareBuffer::take(ByteBuffer* spares, SpareSlot slot) noexcept {
  ByteBuffer buffer = std::move(spares[static_cast<size_t>(slot)]);
  buffer.clear();
  return buffer;
}

void SpareBuffer::give(ByteBuffer* spares, ByteBuffer&& buffer, SpareSlot slot) noexcept {
  ByteBuffer& spare = spares[static_cast<size_t>(slot)];
  if (buffer.capacity() > limit(slot) || buffer.capacity() <= spare.capacity()) return;
  if (buffer.capacity() > kMaxSpare) buffer.mark_free();
  spare = std::move(buffer);
}

void ByteBuffer::mark_free() noexcept {
#ifdef MADV_FREE
  // Only the bytes in use: the rest was marked when a larger call gave the
  // block back and has not been written since. Marking the whole block on
  // every call would walk tens of MiB of page tables for a small document.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(data_) + kPage - 1) & ~(kPage - 1);
  const size_t used = size_ > erased_from_ ? size_ : erased_from_;
  const uintptr_t end = reinterpret_cast<uintptr_t>(data_ + cap_) & ~(kPage - 1);
  const uintptr_t last =
      std::min(end, (reinterpret_cast<uintptr_t>(data_ + used) + kPage - 1) & ~(kPage - 1));
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_FREE);
#endif
}

}  // namespace korvane

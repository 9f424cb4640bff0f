/*
 * Hands fixed-width rows of doubles from one writing thread to one reading thread without locks.
 * Each side advances only its own running count, and its release store pairs with the other side's
 * acquire load, so a row is complete before it is seen.
 */
#include "host/core/sample_ring.h"

#include <algorithm>

namespace vqhost {

SampleRing::SampleRing(size_t capacity) {
  capacity_ = 1;
  while (capacity_ < std::max<size_t>(capacity, 2)) capacity_ <<= 1;
  // A capacity of 5 becomes 8 with mask 7, so sample 9 lands in slot 1.
  mask_ = capacity_ - 1;
}

void SampleRing::configure(const std::vector<std::string> &columns) {
  columns_ = columns;
  width_ = columns.size();
  slots_.assign(capacity_ * width_, 0.0);
  head_.store(0, std::memory_order_relaxed);
  tail_.store(0, std::memory_order_relaxed);
  pushed_.store(0, std::memory_order_relaxed);
  dropped_.store(0, std::memory_order_relaxed);
  finished_.store(false, std::memory_order_relaxed);
  // Stored last with release: a reader that sees it also sees the columns, width and storage.
  configured_.store(true, std::memory_order_release);
}

bool SampleRing::push(const double *values) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  pushed_.fetch_add(1, std::memory_order_relaxed);
  // The counts run on unmasked, so their difference is the fill: head 10 and tail 2 fill 8 slots.
  if (head - tail >= capacity_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::copy(values, values + width_, slots_.data() + (head & mask_) * width_);
  head_.store(head + 1, std::memory_order_release);
  return true;
}

void SampleRing::finish() { finished_.store(true, std::memory_order_release); }

bool SampleRing::pop(double *out) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return false;
  const double *slot = slots_.data() + (tail & mask_) * width_;
  std::copy(slot, slot + width_, out);
  // Only after the copy, or push could overwrite the slot being read.
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

size_t SampleRing::pop_many(std::vector<double> &out, size_t max) {
  size_t n = 0;
  const uint64_t head = head_.load(std::memory_order_acquire);
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  while (n < max && tail != head) {
    const double *slot = slots_.data() + (tail & mask_) * width_;
    out.insert(out.end(), slot, slot + width_);
    ++tail;
    ++n;
  }
  // Frees the whole batch at once.
  tail_.store(tail, std::memory_order_release);
  return n;
}

}  // namespace vqhost

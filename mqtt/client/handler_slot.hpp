// mqtt/client/handler_slot.hpp: room for one posted handler at a time, so that the hand-offs the client makes
// between its threads for every message (the rest of a write, a read through the io thread) allocate
// nothing. post_in_slot posts a function to an io_context with the slot as the handler's allocator;
// when the slot is taken, the handler is allocated as usual. Internal to the client.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace mqtt::detail {

// Safe from any thread: one allocation at a time takes the storage, others go to the heap.
class HandlerSlot {
 public:
  void* allocate(std::size_t n) {
    bool expected = false;
    if (n <= sizeof(storage_) && in_use_.compare_exchange_strong(expected, true)) return storage_;
    return ::operator new(n);
  }
  void deallocate(void* p) {
    if (p == storage_)
      in_use_.store(false);
    else
      ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[512];
  std::atomic<bool> in_use_{false};
};

template <class T>
struct SlotAllocator {
  using value_type = T;
  explicit SlotAllocator(HandlerSlot* s) : slot(s) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) : slot(other.slot) {}
  T* allocate(std::size_t n) { return static_cast<T*>(slot->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { slot->deallocate(p); }
  template <class U>
  bool operator==(const SlotAllocator<U>& o) const {
    return slot == o.slot;
  }
  template <class U>
  bool operator!=(const SlotAllocator<U>& o) const {
    return slot != o.slot;
  }
  HandlerSlot* slot;
};

template <class F>
struct SlotHandler {
  using allocator_type = SlotAllocator<void>;
  allocator_type get_allocator() const noexcept { return allocator_type(slot); }
  void operator()() { f(); }
  HandlerSlot* slot;
  F f;
};

template <class F>
void post_in_slot(boost::asio::io_context& io, HandlerSlot& slot, F f) {
  boost::asio::post(io, SlotHandler<F>{&slot, std::move(f)});
}

}  // namespace mqtt::detail

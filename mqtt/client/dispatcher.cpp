#include "mqtt/client/dispatcher.hpp"

#include <algorithm>
#include <utility>

#include "mqtt/codec/topic.hpp"

namespace mqtt::detail {

Dispatcher::Dispatcher(Client& client, MessageHandler fallback)
    : client_(client), fallback_(std::move(fallback)) {}

void Dispatcher::attach(std::string_view filter, MessageHandler handler) {
  std::string key(local_filter(filter));
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Attachments>(*table_);
  auto it = std::find_if(next->begin(), next->end(), [&](const Attachment& a) { return a.filter == key; });
  if (it != next->end()) {
    it->handler = std::move(handler);  // keeps its place in the order
  } else {
    next->push_back(Attachment{std::move(key), std::move(handler)});
  }
  table_ = std::move(next);
  gen_.fetch_add(1, std::memory_order_release);
}

void Dispatcher::detach(const std::vector<std::string>& filters) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Attachments>(*table_);
  for (const auto& f : filters) {
    std::string_view key = local_filter(f);
    std::erase_if(*next, [&](const Attachment& a) { return a.filter == key; });
  }
  table_ = std::move(next);
  gen_.fetch_add(1, std::memory_order_release);
}

void Dispatcher::deliver(const Message& msg) {
  const std::uint64_t gen = gen_.load(std::memory_order_acquire);
  if (gen != snapshot_gen_ || !snapshot_) {
    {
      std::lock_guard lock(mu_);
      snapshot_ = table_;
    }
    snapshot_gen_ = gen;
    matched_valid_ = false;
  }
  if (!matched_valid_ || msg.topic != matched_topic_) {
    matched_.clear();
    for (const auto& a : *snapshot_)
      if (topic_matches(a.filter, msg.topic)) matched_.push_back(&a);
    matched_topic_.assign(msg.topic);
    matched_valid_ = true;
  }
  for (const Attachment* a : matched_) call(a->handler, msg);
  if (matched_.empty() && fallback_) call(fallback_, msg);
}

void Dispatcher::call(const MessageHandler& h, const Message& msg) {
  if (!h) return;
  // A throwing handler must not take the delivery thread down with it; the client has nobody to tell.
  try {
    h(client_, msg);
  } catch (...) {
  }
}

}  // namespace mqtt::detail

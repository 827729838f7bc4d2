#include "mqtt/client/dispatcher.hpp"

#include <utility>

#include "mqtt/codec/topic.hpp"

namespace mqtt::detail {

Dispatcher::Dispatcher(Client& client, MessageHandler fallback, const std::atomic<std::uint64_t>& version,
                       std::function<std::shared_ptr<const Table>()> fetch)
    : client_(client), fallback_(std::move(fallback)), version_(version), fetch_(std::move(fetch)) {}

void Dispatcher::deliver(const Message& msg) {
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  if (!table_ || version != table_version_) {
    table_ = fetch_();  // at least as new as `version`
    table_version_ = version;
    matched_valid_ = false;
  }
  if (!matched_valid_ || msg.topic != matched_topic_) {
    matched_.clear();
    for (const auto& r : *table_)
      if (topic_matches(r.match, msg.topic)) matched_.push_back(&r);
    matched_topic_.assign(msg.topic);
    matched_valid_ = true;
  }
  for (const Entry* r : matched_) call(r->handler, msg);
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

// mqtt/client/dispatcher.hpp: the handlers attached to filters, and the running of them for each
// received message. attach and detach are safe from any thread, also from inside a handler: they take
// one lock and replace the table whole, so that the delivery thread keeps a snapshot while handlers run.
// deliver runs on the delivery thread only and takes no lock unless the table changed since its last
// call. Internal to the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/codec/message.hpp"

namespace mqtt::detail {

class Dispatcher {
 public:
  // `client` is what handlers get; `fallback` runs for a message that no attached filter matches.
  Dispatcher(Client& client, MessageHandler fallback);

  // One handler per filter as matched locally ($share/<group>/ and $queue/ removed); a second attach
  // replaces the handler and keeps its place in the order.
  void attach(std::string_view filter, MessageHandler handler);
  void detach(const std::vector<std::string>& filters);

  // Delivery thread: runs the handlers whose filters match the topic, in attach order, or the
  // fallback when none does. A throwing handler is ignored.
  void deliver(const Message& msg);

 private:
  struct Attachment {
    std::string filter;  // as matched locally
    MessageHandler handler;
  };
  using Attachments = std::vector<Attachment>;

  void call(const MessageHandler& h, const Message& msg);

  Client& client_;
  const MessageHandler fallback_;

  std::mutex mu_;
  std::shared_ptr<const Attachments> table_ = std::make_shared<Attachments>();  // under mu_
  std::atomic<std::uint64_t> gen_{1};  // counts the changes of table_

  // Delivery thread only. The attachments change rarely, and a topic mostly repeats: the snapshot is
  // taken again only when the table changed, the match only when either changed.
  std::shared_ptr<const Attachments> snapshot_;
  std::uint64_t snapshot_gen_ = 0;
  std::string matched_topic_;
  std::vector<const Attachment*> matched_;  // the attachments of snapshot_ that matched_topic_ matches
  bool matched_valid_ = false;
};

}  // namespace mqtt::detail

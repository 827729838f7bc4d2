// mqtt/client/dispatcher.hpp: the running of the handlers for each received message. The handlers are
// those of the session's subscription records (Session::subscriptions), which never change once made:
// the dispatcher keeps the last table it took and takes it again only when the version of the records
// moved, so deliver takes no lock while they stay as they are. Delivery thread only. Internal to the
// client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mqtt/codec/message.hpp"
#include "mqtt/session/session.hpp"

namespace mqtt::detail {

class Dispatcher {
 public:
  using Records = Session::Subscriptions;
  // `client` is what handlers get; `fallback` runs for a message that no record's filter matches.
  // `version` counts the changes of the records (read without a lock), `fetch` returns them as they
  // are now (it may take the session's lock).
  Dispatcher(Client& client, MessageHandler fallback, const std::atomic<std::uint64_t>& version,
             std::function<std::shared_ptr<const Records>()> fetch);

  // Runs the handlers whose filters match the topic, in attach order, or the fallback when none does.
  // A throwing handler is ignored.
  void deliver(const Message& msg);

 private:
  void call(const MessageHandler& h, const Message& msg);

  Client& client_;
  const MessageHandler fallback_;
  const std::atomic<std::uint64_t>& version_;
  const std::function<std::shared_ptr<const Records>()> fetch_;

  // The records change rarely, and a topic mostly repeats: the table is taken again only when the
  // records changed, the match only when either changed.
  std::shared_ptr<const Records> table_;
  std::uint64_t table_version_ = 0;
  std::string matched_topic_;
  std::vector<const Session::Subscription*> matched_;  // the records of table_ that match matched_topic_
  bool matched_valid_ = false;
};

}  // namespace mqtt::detail

// mqtt/client/dispatcher.hpp: the running of the handlers for each received message. Its table pairs
// each subscription record of the session (the filter as matched locally) with the handler the engine
// keeps under the record's key; a table never changes once made (a change makes a new one): the
// dispatcher keeps the last one it took and takes it again only when the version of the tables moved,
// so deliver takes no lock while they stay as they are. Delivery thread only. Internal to the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mqtt/client/message.hpp"

namespace mqtt::detail {

class Dispatcher {
 public:
  struct Entry {
    std::string match;       // the filter as matched locally
    MessageHandler handler;  // runs for every message whose topic `match` covers
  };
  using Table = std::vector<Entry>;

  // `client` is what handlers get; `fallback` runs for a message that no entry's filter matches.
  // `version` counts the changes of the table (read without a lock), `fetch` returns it as it is now
  // (it may take a lock).
  Dispatcher(Client& client, MessageHandler fallback, const std::atomic<std::uint64_t>& version,
             std::function<std::shared_ptr<const Table>()> fetch);

  // Runs the handlers whose filters match the topic, in the table's order, or the fallback when none
  // does. A throwing handler is ignored.
  void deliver(const Message& msg);

 private:
  void call(const MessageHandler& h, const Message& msg);

  Client& client_;
  const MessageHandler fallback_;
  const std::atomic<std::uint64_t>& version_;
  const std::function<std::shared_ptr<const Table>()> fetch_;

  // The table changes rarely, and a topic mostly repeats: the table is taken again only when it
  // changed, the match only when either changed.
  std::shared_ptr<const Table> table_;
  std::uint64_t table_version_ = 0;
  std::string matched_topic_;
  std::vector<const Entry*> matched_;  // the entries of table_ that match matched_topic_
  bool matched_valid_ = false;
};

}  // namespace mqtt::detail

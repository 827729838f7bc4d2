#include "mqtt/codec/topic.hpp"

namespace mqtt {

rc::Error validate_filter(std::string_view filter) {
  if (filter.empty()) return rc::Error("invalid Topic; empty string");  // output text: keep as is
  // A longer filter cannot be written in a SUBSCRIBE; cutting it would subscribe another topic.
  if (filter.size() > packet::kMaxStringLength) {
    return rc::Error("invalid Topic; longer than 65535 bytes");  // output text: keep as is
  }
  // Only a level that is exactly "#" counts; other misuse of wildcards is left to the broker.
  for (std::size_t start = 0;;) {
    const std::size_t end = filter.find('/', start);
    if (end == std::string_view::npos) break;
    if (filter.substr(start, end - start) == "#") {
      return rc::Error("invalid Topic; multi-level wildcard must be last level");  // output text: keep as is
    }
    start = end + 1;
  }
  return {};
}

bool topic_matches(std::string_view filter, std::string_view topic) {
  if (filter == topic) return true;
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  // One pass over both texts. `i` and `j` stand at the start of a level of the filter and the topic;
  // j == tn + 1 means the topic has no level left (which only a "#" may then match).
  const std::size_t fn = filter.size();
  const std::size_t tn = topic.size();
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < fn) {
    const char c = filter[i];
    const bool whole_level = i + 1 == fn || filter[i + 1] == '/';
    if (c == '#' && whole_level) return i + 1 == fn;  // also covers the parent: "a/#" matches "a"
    if (j > tn) return false;
    if (c == '+' && whole_level) {
      while (j < tn && topic[j] != '/') ++j;
      ++i;
    } else {
      for (; i < fn && filter[i] != '/'; ++i, ++j) {
        if (j >= tn || topic[j] != filter[i]) return false;
      }
      if (j < tn && topic[j] != '/') return false;
    }
    if (i == fn) return j == tn;
    ++i;  // past the "/" of the filter
    j = j == tn ? tn + 1 : j + 1;
  }
  // The filter ended with "/": its last level is empty, and so must the topic's be.
  return j == tn;
}

std::string_view local_filter(std::string_view filter) {
  constexpr std::string_view kShare = "$share/";
  constexpr std::string_view kQueue = "$queue/";
  if (filter.starts_with(kShare)) {
    const std::size_t group_end = filter.find('/', kShare.size());
    if (group_end != std::string_view::npos) return filter.substr(group_end + 1);
    return filter;
  }
  if (filter.starts_with(kQueue)) return filter.substr(kQueue.size());
  return filter;
}

}  // namespace mqtt

#include "mqtt/topic.hpp"

namespace mqtt {

rc::Error validate_filter(std::string_view filter) {
  if (filter.empty()) return rc::Error("invalid Topic; empty string");
  // Only a level that is exactly "#" counts; other misuse of wildcards is left to the broker.
  for (std::size_t start = 0;;) {
    const std::size_t end = filter.find('/', start);
    if (end == std::string_view::npos) break;
    if (filter.substr(start, end - start) == "#") {
      return rc::Error("invalid Topic; multi-level wildcard must be last level");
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
  constexpr auto npos = std::string_view::npos;
  std::size_t f = 0;
  std::size_t t = 0;
  bool topic_done = false;  // every level of the topic has been matched
  for (;;) {
    std::size_t f_end = filter.find('/', f);
    const bool f_last = f_end == npos;
    if (f_last) f_end = filter.size();
    const std::string_view f_level = filter.substr(f, f_end - f);
    // Checked before the topic runs out, so that "a/#" also covers "a".
    if (f_level == "#") return f_last;
    if (topic_done) return false;

    std::size_t t_end = topic.find('/', t);
    const bool t_last = t_end == npos;
    if (t_last) t_end = topic.size();
    if (f_level != "+" && f_level != topic.substr(t, t_end - t)) return false;

    if (f_last) return t_last;
    f = f_end + 1;
    if (t_last) {
      topic_done = true;
    } else {
      t = t_end + 1;
    }
  }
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

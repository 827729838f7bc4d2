/*
 * Checks the codec's topic rules with tables of inputs and expected results, and checks the
 * matcher a second time against a slow reference. The tables cover filter validation with its
 * error texts, matching a filter against a topic, and the removal of share prefixes. The
 * exhaustive test chains the helpers: all_strings generates filters and topics, validate_filter
 * drops the invalid filters, split_levels cuts both sides at the slashes, and reference_matches
 * gives the answer topic_matches has to share.
 */
#include "mqtt/codec/topic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Topic, ValidateFilter) {
  struct Case {
    std::string filter;
    const char* want;  // "" when valid
  };
  const Case cases[] = {
      {std::string(65535, 'a'), ""},
      {std::string(65536, 'a'), "invalid Topic; longer than 65535 bytes"},
      {"", "invalid Topic; empty string"},
      {"#", ""},
      {"a/#", ""},
      {"a/+/c", ""},
      {"/", ""},
      {"a/#/c", "invalid Topic; multi-level wildcard must be last level"},
      {"#/", "invalid Topic; multi-level wildcard must be last level"},
      {"a/b#", ""},  // not a "#" level; the broker judges it
  };
  for (const Case& c : cases) {
    // The 65536-byte filter would flood the output of a failure, so the trace shows at most 40
    // bytes of it.
    SCOPED_TRACE(c.filter.substr(0, 40));
    EXPECT_EQ(mqtt::validate_filter(c.filter).message(), c.want);
    EXPECT_EQ(mqtt::validate_filter(c.filter).failed(), *c.want != '\0');
  }
}

TEST(Topic, Matches) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  const Case cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/bc", false},
      {"a/b", "a", false},
      {"a", "a/b", false},
      {"a/b", "A/b", false},
      {"+", "a", true},
      {"+", "a/b", false},
      {"+", "/", false},
      {"+/+", "/", true},
      {"a/+", "a/", true},
      {"a/+", "a", false},
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a/b/d", false},
      {"a/+/c", "a/b/x/c", false},
      {"#", "a/b/c", true},
      {"#", "/", true},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"a/#", "ab", false},
      {"a/#", "b/a", false},
      {"+/#", "a", true},
      {"#", "$SYS/broker", false},
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"$SYS/+", "$SYS/broker", true},
      {"a/$x", "a/$x", true},
      {"+/$x", "a/$x", true},
      {"+/", "a/", true},
      {"a/", "a", false},
      {"a", "a/", false},
      {"+/+", "a", false},
      {"a/+/b", "a//b", true},
      {"a/+/#", "a/b", true},
      {"a/+/#", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " vs " + c.topic);
    EXPECT_EQ(mqtt::topic_matches(c.filter, c.topic), c.want);
  }
}

// The matcher works in one pass over the bytes; this compares it with the rules applied level by level
// on every short filter and topic over a small alphabet.
std::vector<std::string> split_levels(const std::string& s) {
  // Starting with one empty level keeps the empty levels that slashes make: "/" gives two empty
  // levels, and "a/" gives "a" and an empty one.
  std::vector<std::string> levels(1);
  for (char c : s) {
    if (c == '/') {
      levels.emplace_back();
    } else {
      levels.back() += c;
    }
  }
  return levels;
}

bool reference_matches(const std::string& filter, const std::string& topic) {
  // Looking at the first byte assumes that both strings are non-empty, which holds for what
  // all_strings generates.
  if (topic[0] == '$' && (filter[0] == '+' || filter[0] == '#')) return false;
  const auto f = split_levels(filter);
  const auto t = split_levels(topic);
  for (std::size_t k = 0; k < f.size(); ++k) {
    // This has to come before the bounds check, since "#" also matches its parent level: for "a/#"
    // and "a", k = 1 is past the topic's only level and the answer is still true.
    if (f[k] == "#") return true;
    if (k >= t.size() || (f[k] != "+" && f[k] != t[k])) return false;
  }
  // A topic with levels left over does not match: "a" against "a/b" gets through the loop and
  // fails here with 1 against 2.
  return f.size() == t.size();
}

void all_strings(const std::string& alphabet, std::size_t max_len, std::string prefix,
                 std::vector<std::string>& out) {
  // The empty string is left out, so 4 letters and a length of 5 give 4 + 16 + 64 + 256 + 1024 =
  // 1364 filters.
  if (!prefix.empty()) out.push_back(prefix);
  if (prefix.size() == max_len) return;
  for (char c : alphabet) all_strings(alphabet, max_len, prefix + c, out);
}

TEST(Topic, MatchesAgreesWithLevelByLevelRules) {
  std::vector<std::string> filters, topics;
  all_strings("a/+#", 5, "", filters);
  all_strings("ab/$", 4, "", topics);
  std::size_t compared = 0;
  for (const auto& f : filters) {
    if (mqtt::validate_filter(f)) continue;
    bool wildcard_inside_level = false;  // "a+" and "#a": not what the level rules are about
    for (const auto& level : split_levels(f)) {
      wildcard_inside_level |= level.size() > 1 && level.find_first_of("+#") != std::string::npos;
    }
    if (wildcard_inside_level) continue;
    for (const auto& t : topics) {
      ASSERT_EQ(mqtt::topic_matches(f, t), reference_matches(f, t)) << f << " vs " << t;
      ++compared;
    }
  }
  // Guards against a test that passes only because the skips above left next to nothing to
  // compare.
  EXPECT_GT(compared, 10000u);
}

TEST(Topic, LocalFilterDropsSharePrefixes) {
  struct Case {
    const char* filter;
    const char* want;
  };
  const Case cases[] = {
      {"$share/group/a/b", "a/b"}, {"$share/group/#", "#"},
      {"$queue/a/+", "a/+"},       {"$share/group", "$share/group"},  // no filter after the group: left alone
      {"$SYS/x", "$SYS/x"},        {"a/$share/g/b", "a/$share/g/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(mqtt::local_filter(c.filter), c.want);
  }
}

}  // namespace

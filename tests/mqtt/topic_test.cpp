#include "mqtt/topic.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Topic, ValidateFilter) {
  struct Case {
    const char* filter;
    const char* want;  // "" when valid
  };
  const Case cases[] = {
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
    SCOPED_TRACE(c.filter);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " vs " + c.topic);
    EXPECT_EQ(mqtt::topic_matches(c.filter, c.topic), c.want);
  }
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

/*
 * Drives cli::Connect into failures that need no broker: a refused port, an unknown scheme and a
 * URI that does not parse. Each must yield a null client and an error that starts with the common
 * prefix.
 */
#include "cli/connect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback port with nothing listening on it: bound once to get a free number, then released.
int RefusingPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the kernel to pick a free one at bind; getsockname then writes
  // the chosen number back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  // The port is stored in network byte order and has to be converted before it goes into a URI.
  return ntohs(addr.sin_port);
}

TEST(Connect, FailuresComeBackPrefixedAndWithoutAClient) {
  const std::string port = std::to_string(RefusingPort());
  struct Case {
    const char* name;
    std::string uri;
    std::string want_prefix;  // the error starts with this
    // False where the text ends with the system's own wording for the refusal, which the test does
    // not pin down.
    bool exact;               // and is exactly it
  };
  const Case cases[] = {
      {"connection refused", "tcp://127.0.0.1:" + port,
       "unable to connect to mqtt bus: network Error : ", false},
      {"port only means loopback", ":" + port, "unable to connect to mqtt bus: network Error : ", false},
      {"unknown scheme", "gopher://127.0.0.1:" + port,
       "unable to connect to mqtt bus: network Error : unknown protocol", true},
      {"unparseable uri", "tcp://[::1:" + port,
       "unable to connect to mqtt bus: no servers defined to connect to", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli::Connection got = cli::Connect(c.uri, "user", "secret", "velmora-steering");
    EXPECT_EQ(got.client, nullptr);
    // A fatal check, since the message comparisons below make sense only for an error that is set.
    ASSERT_TRUE(got.error);
    if (c.exact) {
      EXPECT_EQ(got.error.message(), c.want_prefix);
    } else {
      EXPECT_THAT(got.error.message(), StartsWith(c.want_prefix));
      // A matching prefix alone would also accept an error that had lost its cause, so the message
      // must be longer than the prefix.
      EXPECT_GT(got.error.message().size(), c.want_prefix.size()) << "the network layer's text is missing";
    }
  }
}

}  // namespace

// Fuzzes the option parser with the service's ten options, in continue-on-error mode so that a
// rejected argument comes back instead of ending the process. Invariants: no crash; a success leaves
// exactly a tail of the arguments in Args(); a failure carries a message; the usage listing can always
// be made, whatever bytes the defaults hold.
//
// Input layout: NUL-separated texts; the first is the default of every string option (as if it came
// from the environment), the rest are the arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flag_set.hpp"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The messages and listings go nowhere; opened once for the whole run.
int NullFd() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

std::vector<std::string> Split(std::string_view in) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t nul = in.find('\0');
    parts.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    in.remove_prefix(nul + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = Split(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text_default = args.front();
  args.erase(args.begin());

  std::string broker = text_default, username = text_default, password = text_default,
              client_id = text_default;
  std::string steering = text_default, rc = text_default, tf = text_default, mode = text_default;
  std::int64_t qos = static_cast<std::int64_t>(text_default.size()) - 3;  // also negative defaults
  bool retain = !text_default.empty();

  flags::FlagSet set(text_default, flags::ErrorHandling::kContinueOnError, NullFd());
  set.StringVar(&broker, "mqtt-broker", "Broker Uri, use MQTT_BROKER env if arg not set");
  set.StringVar(&username, "mqtt-username", "Broker Username, use MQTT_USERNAME env if arg not set");
  set.SecretStringVar(&password, "mqtt-password", "Broker Password, MQTT_PASSWORD env if args not set");
  set.StringVar(&client_id, "mqtt-client-id", "Mqtt client id, use MQTT_CLIENT_ID env if args not set");
  set.Int64Var(&qos, "mqtt-qos", "Qos to pusblish message, use MQTT_QOS env if arg not set");
  set.BoolVar(&retain, "mqtt-retain", "Retain mqtt message, if not set, true if MQTT_RETAIN env is set");
  set.StringVar(&steering, "mqtt-topic-steering", "output topic");
  set.StringVar(&rc, "mqtt-topic-rc-steering", "radio-command topic");
  set.StringVar(&tf, "mqtt-topic-tf-steering", "autopilot topic\nwith a second line");
  set.StringVar(&mode, "mqtt-topic-drive-mode", "drive-mode topic");

  if (rc::Error e = set.Parse(args)) {
    if (e.message().empty()) Fail("a failure without a message");
  } else {
    const std::vector<std::string>& rest = set.Args();
    if (rest.size() > args.size()) Fail("more arguments left than given");
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != args[args.size() - rest.size() + i]) Fail("the arguments left are not a tail");
    }
  }
  if (set.Usage().empty()) Fail("empty usage listing");
  return 0;
}

// tests/cluster/netns.hpp: two hosts on one machine for the network-fault tests. The test process moves
// into a network namespace of its own (the brokers' host: the cluster, HAProxy and the test's peers,
// nothing in the machine's own namespace), and the service gets another, linked to the first over a
// bridge by a veth pair. The link can be cut with nftables in the service's namespace and healed, and
// delayed: the service's end is moved to a second bridge with a tap device whose frames a vde hub and
// wirefilter carry, delayed, to a tap device on the first bridge (this kernel has no netem).
// Both namespaces end with their processes; nothing outlives the test.
// Thread-safety: one thread, the one that entered the namespace, drives a Link.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace cluster {

class Link {
 public:
  static constexpr const char* kBrokerAddress = "10.199.0.1";   // the brokers' end of the link
  static constexpr const char* kServiceAddress = "10.199.0.2";  // the service's

  // Moves the calling thread into a new network namespace with its loopback up; whatever it starts
  // afterwards (processes, threads) lives there. Empty on success, else why not (not root, no
  // namespaces on this machine, no ip or nsenter program).
  static std::string EnterOwnNamespace();

  // Makes the bridge, the service's namespace and the veth pair between them; check ok().
  Link();
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool ok() const { return made_; }
  // Why the last step failed.
  const std::string& error() const { return error_; }
  // The program and arguments that run a command inside the service's namespace.
  std::vector<std::string> InService() const;

  // Drops every packet of the link in both directions (nftables); Heal removes the rules (and does
  // nothing on a whole link).
  bool Cut();
  bool Heal();
  // Delays both directions by `amount` ("20+5": 20 ms ± 5 ms) through vde_switch and wirefilter;
  // NoDelay puts the link back on the bridge.
  bool Delay(const std::string& amount);
  bool NoDelay();

  // Why Cut or Delay cannot work here (no nft, no vde_switch or wirefilter), or empty.
  static std::string CutUnavailable();
  static std::string DelayUnavailable();

 private:
  // Runs `program` (in the service's namespace when `in_service`); false with error() unless it exits 0.
  bool Exec(const std::string& program, const std::vector<std::string>& args, bool in_service);
  bool Ip(const std::vector<std::string>& args, bool in_service = false) {
    return Exec("/usr/sbin/ip", args, in_service);
  }

  std::string error_;
  std::string dir_;
  std::unique_ptr<testsupport::ChildProcess> holder_;  // keeps the service's namespace
  std::unique_ptr<testsupport::ChildProcess> hub_, filter_;
  bool made_ = false;
  bool cut_ = false;
  bool delayed_ = false;
};

}  // namespace cluster

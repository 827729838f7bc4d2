// tests/cmd/rc-steering/stuck_handler_main.cpp: a test build of rc-steering whose radio-command handler
// hangs: a payload "hang" holds the delivery thread for 5 s, "hang forever" for 10 minutes (bounded, so
// that the process always ends); every other payload is handled as in the real command. For the
// watchdog's stuck case and a stop behind a handler that does not return.
#include <chrono>
#include <thread>

#include "cmd/rc-steering/run.hpp"
#include "part/steering_part.hpp"
#include "service/bus.hpp"

int main(int argc, char** argv) {
  part::registerCallbacks = [](part::SteeringPart& p) -> rc::Error {
    if (rc::Error err =
            service::RegisterCallback(p.client(), p.driveModeTopic(),
                                      [&p](mqtt::Client& c, const mqtt::Message& m) { p.onDriveMode(c, m); }))
      return err;
    if (rc::Error err = service::RegisterCallback(p.client(), p.rcSteeringTopic(),
                                                  [&p](mqtt::Client& c, const mqtt::Message& m) {
                                                    if (m.payload == "hang")
                                                      std::this_thread::sleep_for(std::chrono::seconds(5));
                                                    if (m.payload == "hang forever")
                                                      std::this_thread::sleep_for(std::chrono::minutes(10));
                                                    p.onRCSteering(c, m);
                                                  }))
      return err;
    return service::RegisterCallback(p.client(), p.tfSteeringTopic(),
                                     [&p](mqtt::Client& c, const mqtt::Message& m) { p.onTFSteering(c, m); });
  };
  return cmd::Run(argc, argv);
}

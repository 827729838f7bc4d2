// bench/e2e/mosq_relay.cpp: the relay to beat in the end-to-end benchmark. It does what rc-steering
// does in mode USER, and nothing else: every message on one topic is republished, payload untouched,
// on another topic with QoS 0 and no retain flag, from libmosquitto's own network thread.
// Usage: mosq_relay HOST PORT CLIENT_ID IN_TOPIC OUT_TOPIC [no-tcp-nodelay]. TCP_NODELAY is set unless
// the last argument says otherwise (then each small write may wait for the broker's acknowledgement of
// the previous one, as Nagle's algorithm has it). Stops on SIGINT or SIGTERM.
#include <mosquitto.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Config {
  std::string host;
  int port = 0;
  std::string client_id;
  std::string in_topic;
  std::string out_topic;
  bool tcp_nodelay = true;
};

struct MosqDeleter {
  void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};

// Subscribing in the connect callback keeps the relay working across a reconnection.
void OnConnect(mosquitto* m, void* user, int rc) {
  if (rc != 0) return;
  auto* config = static_cast<Config*>(user);
  mosquitto_subscribe(m, nullptr, config->in_topic.c_str(), 0);
}

void OnMessage(mosquitto* m, void* user, const mosquitto_message* msg) {
  auto* config = static_cast<Config*>(user);
  mosquitto_publish(m, nullptr, config->out_topic.c_str(), msg->payloadlen, msg->payload, 0, false);
}

}  // namespace

int main(int argc, char** argv) {
  const bool known_flag = argc == 7 && std::string(argv[6]) == "no-tcp-nodelay";
  if (argc != 6 && !known_flag) {
    std::fprintf(stderr, "usage: %s HOST PORT CLIENT_ID IN_TOPIC OUT_TOPIC [no-tcp-nodelay]\n", argv[0]);
    return 2;
  }
  Config config{argv[1], std::atoi(argv[2]), argv[3], argv[4], argv[5], !known_flag};

  // Block the stop signals before the network thread exists so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  mosquitto_lib_init();
  int status = 0;
  {
    std::unique_ptr<mosquitto, MosqDeleter> mosq(mosquitto_new(config.client_id.c_str(), true, &config));
    if (!mosq) {
      std::fprintf(stderr, "mosq_relay: mosquitto_new failed\n");
      mosquitto_lib_cleanup();
      return 1;
    }
    if (config.tcp_nodelay) mosquitto_int_option(mosq.get(), MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq.get(), OnConnect);
    mosquitto_message_callback_set(mosq.get(), OnMessage);
    int rc = mosquitto_connect(mosq.get(), config.host.c_str(), config.port, 60);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq.get());
    if (rc != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "mosq_relay: %s\n", mosquitto_strerror(rc));
      status = 1;
    } else {
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
      mosquitto_disconnect(mosq.get());
      mosquitto_loop_stop(mosq.get(), false);
    }
  }
  mosquitto_lib_cleanup();
  return status;
}

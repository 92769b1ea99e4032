// A source for the Python delivery benchmarks: binds a PUB socket (or, with
// --connect, connects it) and sends [topic, payload] without pause until it
// is killed. A full pipe drops, so
// every reader takes as many messages as it can read; the rate a reader
// reaches measures the reader, not the source. Prints "ready" once bound.
//
//   message_feeder [--connect] ENDPOINT TOPIC SIZE
#include <sys/prctl.h>
#include <zmq.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const bool connect = argc > 1 && std::string(argv[1]) == "--connect";
  if (connect) {
    --argc;
    ++argv;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: message_feeder [--connect] ENDPOINT TOPIC SIZE\n");
    return 2;
  }
  // Ends with the benchmark that started it, however that ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string topic = argv[2];
  const std::string payload(std::strtoul(argv[3], nullptr, 10), 'x');
  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_PUB);
  const int hwm = 1000;
  const int linger = 0;
  zmq_setsockopt(socket, ZMQ_SNDHWM, &hwm, sizeof hwm);
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
  if ((connect ? zmq_connect(socket, argv[1]) : zmq_bind(socket, argv[1])) != 0) {
    std::fprintf(stderr, "%s %s: %s\n", connect ? "connect" : "bind", argv[1], zmq_strerror(zmq_errno()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    zmq_send(socket, topic.data(), topic.size(), ZMQ_SNDMORE);
    zmq_send(socket, payload.data(), payload.size(), 0);
  }
}

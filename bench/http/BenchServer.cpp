// Runs the HTTP service with the real web module on the port given, until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "http/HttpServer.h"
#include "web/WebModule1.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) return 2;

  // Blocked before the service makes its threads, so that they inherit the mask and sigwait gets them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  http::HttpServer server(&web::NewWebModule1);
  server.SetDefaultPort(static_cast<std::uint16_t>(port));
  server.SetActive(true);
  int received = 0;
  sigwait(&stopSignals, &received);
  server.SetActive(false);
  return 0;
}

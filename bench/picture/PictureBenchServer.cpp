// Runs the HTTP service with the real web module and a data module that files pictures under the folder
// given, showing nothing, on the port given, until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "data/DataModule_PG.h"
#include "http/HttpServer.h"
#include "web/WebModule1.h"

namespace {

class NoDisplay : public data::Display {
 public:
  void SetLabel(data::DisplayLabel, const std::string&) override {}
  void ShowPicture(data::DisplayPicture) override {}
  void ShowMessage(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) return 2;

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  NoDisplay display;
  data::T_DataModule_PG module(display);
  module.OutputPath = argv[2];
  data::DataModule_PG = &module;

  http::HttpServer server(&web::NewWebModule1);
  server.SetDefaultPort(static_cast<std::uint16_t>(port));
  server.SetActive(true);
  int received = 0;
  sigwait(&stopSignals, &received);
  server.SetActive(false);
  data::DataModule_PG = nullptr;
  return 0;
}

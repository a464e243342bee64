// The upload body through the upload action and the data module into a scratch picture root: every input
// ends as "OK", "NG" or a failure of the system's own kind, and nothing is written outside the root.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "data/DataModule_PG.h"
#include "http/Request.h"
#include "rtl/Exception.h"
#include "web/WebModule1.h"

namespace {

class DiscardingDisplay final : public events::Sink {
 public:
  void Publish(const events::Event&) override {}
};

struct Scratch {
  Scratch() {
    const std::filesystem::path parent = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    base = parent / ("bedsore-fuzz-" + std::to_string(::getpid()));
    root = base / "root";
    std::filesystem::create_directories(root);
    data::Settings settings;
    settings.OutputPath = root.string();
    module.Configure(settings);
    installed.emplace(module);
  }
  ~Scratch() {
    installed.reset();
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
  std::filesystem::path base, root;
  DiscardingDisplay display;
  data::T_DataModule_PG module{display};
  std::optional<data::InstalledDataModule> installed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  const std::string method = "POST";
  std::string body(reinterpret_cast<const char*>(data), size);  // parsed in place, with its NUL after it
  http::Request request(method, "/PictureTransfer", body);
  http::WebResponse response;
  web::TWebModule1 module;
  try {
    module.HandleRequest(request, response);
    if (response.Content != "OK" && response.Content != "NG") std::abort();
  } catch (const rtl::Exception&) {
  }
  // Only the root may have received anything.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.base))
    if (entry.path() != scratch.root) std::abort();
  std::filesystem::remove_all(scratch.root);
  std::filesystem::create_directory(scratch.root);
  return 0;
}

// A service built from the real host and control code, for the tests under
// Wine's service control manager. Its first argument is a command word
// (install, uninstall, start, stop, status), run against the manager as the
// service "ZelvoraTest"; or "serve MARKER", the command line the manager
// starts it with: then it writes "calisiyor" into MARKER once it runs and
// "durdu" once its stop request has ended the run.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "service/control.h"
#include "service/host.h"

using namespace zelvora;

namespace {

void writeMarker(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

service::Config testConfig(const std::string& marker) {
  service::Config c;
  c.Name = "ZelvoraTest";
  c.DisplayName = "Zelvora Deneme Servisi";
  c.Args = {"serve", marker};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") {
    const std::string marker = args[1];
    Error err = service::Run(testConfig(marker), [marker](const Context& ctx) {
      writeMarker(marker, "calisiyor");
      ctx.Wait();
      writeMarker(marker, "durdu");
      return Error();
    });
    if (err) {
      std::cerr << "zv_win_service: " << err.text() << "\n";
      return 1;
    }
    return 0;
  }
  if (args.size() == 2 && service::IsCommand(args[0])) {
    Error err = service::Control(args[0], testConfig(args[1]), std::cout, std::cerr);
    if (err) {
      std::cerr << "zv_win_service: " << err.text() << "\n";
      return 1;
    }
    return 0;
  }
  std::cerr << "kullanım: zv_win_service (install|uninstall|start|stop|status|serve) MARKER\n";
  return 2;
}

// Program entry: with arguments, one job of the command line; without, the window.
#include "backend/cli/cli.h"
#include "backend/platform/console.h"
#include "main_app.h"

int main(int argc, char** argv) {
  const auto args = kelvaro::platform::console::arguments(argc, argv);
  if (args.size() > 1) return kelvaro::cli::run(args);
  return kelvaro::runApp();
}

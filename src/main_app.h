// The program entry's sequence and the main window's settings. runApp blocks until the window
// has ended (or, headless, until Ctrl+C / SIGTERM) and Shutdown has run; it answers the exit
// status.
#pragma once

namespace kelvaro {

struct WindowSettings {
  const char* title = "Kelvaro";
  int width = 1200;
  int height = 800;
  // A browser's app window has no minimum size; kept for a shell that can enforce it.
  int minWidth = 960;
  int minHeight = 640;
};

int runApp();

}  // namespace kelvaro

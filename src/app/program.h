#pragma once
// The process entry: resolves folders, port and token, builds every service, prepares the
// database, builds the request pipeline and serves until SIGINT or SIGTERM.

namespace morvanta::app {

class Program {
 public:
  // Returns the process exit status: 0 after a clean stop.
  static int Main(int argc, char** argv);
};

}  // namespace morvanta::app

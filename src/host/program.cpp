/*
 * Logs one startup line and reports success; the arguments are ignored.
 */
#include "host/program.h"

#include "host/log.h"

namespace morvanta::host {

int Program::Main(int, char**) {
  LogLine("[startup] not yet wired");
  return 0;
}

}  // namespace morvanta::host

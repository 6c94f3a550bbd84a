#pragma once
// Reloading kestrovane.conf while the daemon runs.
//
// reloadConfig reads the main configuration file again (in multi-user mode,
// where the daemon's account may not read it, through the user agent's
// confOpenRead), hands it to KestrovaneDaemon::loadConfig (which checks
// every key before it applies any), then rebuilds what was built from the
// old values:
//   - the control listener, when ip or port changed. The new address is
//     bound first; the old listener is replaced only once the new one
//     listens. When the new one cannot be made, the old one stays and ip and
//     port go back to the values it listens on.
//   - the database object, when the connection settings changed. The new
//     connection string is checked and a first statement run on the new
//     object before it replaces Global::db; the old object is then quit.
//     When the new one does not work, the old one stays and the connection
//     settings go back to its values.
//   - the interval of the core's check timer.
// A failed reload never ends the daemon. Main loop thread only; the loop
// serves nothing else meanwhile.

#include <string>
#include <vector>

namespace kv {

struct ReloadResult {
  bool ok = true;
  // Why the reload (or a part of it) failed, one text per failure.
  std::vector<std::string> errors;
  // The errors joined for a reply.
  std::string message() const;
};

ReloadResult reloadConfig();

}  // namespace kv

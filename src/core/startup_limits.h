#pragma once
// Process limits a running daemon needs. Every control connection, server
// pipe, log and database handle takes a descriptor, and the soft limit a
// shell or service manager hands down (often 1024) is far below the hard
// limit the system allows; running out turns the control port away.

#include <sys/resource.h>

namespace kv {

struct DescriptorLimit {
  rlim_t before;  // soft limit found
  rlim_t after;   // soft limit now
  rlim_t hard;
};

// Raises the soft RLIMIT_NOFILE to the hard limit. Logs DEBUG with the
// figures when it changed, WARNING when raising failed (the old limit then
// stays). Called once a start is under way, before the core is made.
DescriptorLimit raiseDescriptorLimit();

}  // namespace kv

#pragma once
// The list of server templates the daemon offers: every directory and every
// ".zip" archive of the templates directory, with the display name from the
// template's description file "template.conf" (section general, key name).

#include <cstddef>
#include <functional>
#include <string>

#include "workers/svtemplate.h"

namespace kv {

struct TemplateRecord {
  std::string name;   // display name
  std::string templ;  // template name: the identifier the panel sends back
};

// Calls `emit` for each template of `templatesDir`, in the order the
// directory lists them (not sorted; names beginning with a dot included):
//   - a directory (or a link to one): template name = entry name; its
//     "template.conf" is read when it is a regular file of at most
//     kMaxTemplateConfBytes and parses;
//   - otherwise a name ending in ".zip" (lower case): template name = the
//     name without ".zip"; the archive's root member "template.conf" is read
//     in-process, at most kMaxTemplateConfBytes. The archive is opened below
//     the templates directory (openBeneath): a link leading out of it is not
//     followed, and a FIFO or device by that name is refused at once rather
//     than waited for. An archive that cannot be opened or read, or lacks
//     that member, is logged at WARNING and left out;
//   - anything else is no template.
// The display name defaults to the template name. Throws OsError when the
// directory cannot be listed; records emitted before stay emitted.
void listTemplates(const std::string& templatesDir,
                   const std::function<void(const TemplateRecord&)>& emit);

}  // namespace kv

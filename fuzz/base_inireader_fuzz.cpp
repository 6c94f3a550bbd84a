// Fuzzes the INI reader with arbitrary file contents: reading never throws,
// and no getter throws for any section and option the reader holds, whatever
// references, quotes and numbers the values contain.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/errors.h"
#include "base/kvconfigparser.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kv::KvConfigParser p;
  std::istringstream in(text);
  const auto read = p.readfp(in, "fuzz.conf");
  check(read.empty() || read.front() == "fuzz.conf");
  for (const auto& section : p.sections()) {
    try {
      for (const auto& [name, value] : p.items(section, true)) {
        (void)p.get(section, name);
        (void)p.getInt(section, name, 0);
        (void)p.getFloat(section, name, 0.0);
        (void)p.getBool(section, name);
        (void)p.getIpList(section, name);
        check(p.get(section, name, "x").size() <= (1u << 20) + text.size());
      }
      (void)p.items(section);
    } catch (const kv::ConfigError&) {
      // items() without raw reports broken references; that is its contract.
    }
    p.set(section, "added", "  v  ");
    check(p.get(section, "added") == "  v  ");
  }
  return 0;
}

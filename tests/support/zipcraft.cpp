#include "support/zipcraft.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace kv::test {

namespace {

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Names go through latin-1, so every byte stays the byte it was; the
// subclass keeps zipfile from re-encoding them as UTF-8.
constexpr const char* kWriter = R"(
import sys, zipfile
class Raw(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode('latin-1'), self.flag_bits
args = sys.argv[1:]
with zipfile.ZipFile(args[0], 'w') as z:
    for i in range(1, len(args), 3):
        kind, name, data = args[i], bytes.fromhex(args[i + 1]), bytes.fromhex(args[i + 2])
        info = Raw(name.decode('latin-1'))
        info.create_system = 3
        if kind == 'link':
            info.external_attr = 0o120777 << 16
        elif kind == 'dir':
            info.external_attr = (0o40755 << 16) | 0x10
        else:
            info.external_attr = 0o100644 << 16
        z.writestr(info, data)
)";

}  // namespace

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  std::vector<std::string> argv{"python3", "-c", kWriter, path};
  for (const ZipEntry& e : entries) {
    argv.push_back(e.kind == ZipEntry::Link ? "link" : e.kind == ZipEntry::Dir ? "dir" : "file");
    argv.push_back(hex(e.name));
    argv.push_back(hex(e.data));
  }
  const RunResult r = runProgram(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace kv::test

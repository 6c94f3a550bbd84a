/*
 * Builds zip archives in two ways. Archives with odd members go through a Python script run as a
 * child process, which gets every member as four command-line arguments. Archives of very many
 * empty files are put together byte by byte in memory and written at once: local headers first,
 * then the central directory, then the end records, whose offsets depend on that order.
 */
#include "support/zipcraft.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"

namespace kv::test {

namespace {

// Arguments cannot carry NUL bytes, so names and data travel as hex: "l/x" becomes "6c2f78". The
// unsigned char keeps the shift from giving a negative index for bytes above 0x7f.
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
    for i in range(1, len(args), 4):
        kind, name, data = args[i], bytes.fromhex(args[i + 1]), bytes.fromhex(args[i + 2])
        claimed = args[i + 3]
        info = Raw(name.decode('latin-1'))
        info.create_system = 3
        if kind == 'link':
            info.external_attr = 0o120777 << 16
        elif kind == 'dir':
            info.external_attr = (0o40755 << 16) | 0x10
        else:
            info.external_attr = 0o100644 << 16
        z.writestr(info, data)
        # Only the central directory, written at the close, takes this.
        if claimed:
            info.file_size = int(claimed)
)";

// Little-endian fields of the zip format.
void put(std::string& out, std::uint64_t v, int bytes) {
  // Lowest byte first: put(out, 0x031e, 2) appends 1e 03.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  std::vector<std::string> argv{"python3", "-c", kWriter, path};
  for (const ZipEntry& e : entries) {
    // The order of these four pushes is the one the script unpacks, in steps of four from args[1].
    argv.push_back(e.kind == ZipEntry::Link ? "link" : e.kind == ZipEntry::Dir ? "dir" : "file");
    argv.push_back(hex(e.name));
    argv.push_back(hex(e.data));
    // An empty string leaves the true size alone, while a claimed size of 0 arrives as "0", which
    // Python counts as true, and is applied.
    argv.push_back(e.claimedSize ? std::to_string(*e.claimedSize) : "");
  }
  const RunResult r = runProgram(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

void writeZipOfEmptyFiles(const std::string& path, std::uint64_t count) {
  // The CRC-32 of no data is 0.
  constexpr std::uint32_t kEmptyCrc = 0;
  std::string local, central;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string name = "m" + std::to_string(i);
    // Taken before the header is appended, as the central entry must point at its start. A local
    // header is 30 bytes plus the name, so "m0" starts at 0 and "m1" at 32.
    const std::uint64_t offset = local.size();
    ASSERT_LT(offset, 0xffffffffu) << "too many members for 32-bit offsets";
    put(local, 0x04034b50, 4);  // local file header
    put(local, 10, 2);          // version needed
    put(local, 0, 2);           // flags
    put(local, 0, 2);           // stored
    put(local, 0, 2);           // time
    put(local, 0x21, 2);        // date: 1980-01-01
    put(local, kEmptyCrc, 4);
    put(local, 0, 4);  // compressed size
    put(local, 0, 4);  // uncompressed size
    put(local, name.size(), 2);
    put(local, 0, 2);  // extra length
    local += name;

    put(central, 0x02014b50, 4);  // central directory header
    put(central, 0x031e, 2);      // made by: Unix, 3.0
    put(central, 10, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0x21, 2);
    put(central, kEmptyCrc, 4);
    put(central, 0, 4);
    put(central, 0, 4);
    put(central, name.size(), 2);
    put(central, 0, 2);               // extra length
    put(central, 0, 2);               // comment length
    put(central, 0, 2);               // disk
    put(central, 0, 2);               // internal attributes
    put(central, 0100644u << 16, 4);  // external attributes: a Unix file
    put(central, offset, 4);
    central += name;
  }
  std::string out = std::move(local);
  const std::uint64_t cdOffset = out.size();
  out += central;
  // 0xffff in the 16-bit counts means "see the zip64 record", so 65,534 members is the most the
  // plain record can state and 65,535 already takes the zip64 one.
  const bool zip64 = count > 0xfffe;
  if (zip64) {
    const std::uint64_t recordOffset = out.size();
    put(out, 0x06064b50, 4);  // zip64 end of central directory record
    // The record has 56 bytes; the signature (4) and this field (8) are not counted.
    put(out, 44, 8);          // its size after this field
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, count, 8);
    put(out, count, 8);
    put(out, central.size(), 8);
    put(out, cdOffset, 8);
    put(out, 0x07064b50, 4);  // its locator
    put(out, 0, 4);
    put(out, recordOffset, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);  // end of central directory record
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, zip64 ? 0xffff : count, 2);
  put(out, zip64 ? 0xffff : count, 2);
  put(out, central.size(), 4);
  put(out, cdOffset, 4);
  put(out, 0, 2);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << out;
  // Closed before the check, so that an error in the final flush shows in the stream's state.
  f.close();
  ASSERT_TRUE(f) << "cannot write " << path;
}

}  // namespace kv::test

// Fuzzes the backup record's parser with arbitrary file contents.
// Properties: what a record says is bounded (kMaxBackupMessageBytes) and
// escaped (no control byte, no C1 character, well-formed UTF-8, escaping it
// again changes nothing); written back it reads as the same record; and the
// status row that carries it is one bounded line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "instance/backuprecord.h"
#include "protocol/reply.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const char* stateName(kv::BackupRecord::State s) {
  switch (s) {
    case kv::BackupRecord::State::Running:
      return "running";
    case kv::BackupRecord::State::Restoring:
      return "restoring";
    case kv::BackupRecord::State::Error:
      return "error";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto r = kv::parseBackupRecord(input);
  if (!r) return 0;
  const std::string& text = r->text;
  check(text.size() <= kv::kMaxBackupMessageBytes);
  check(kv::utf8::isValid(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    check(c >= 0x20 && c != 0x7F);
    if (c == 0xC2 && i + 1 < text.size()) check(static_cast<unsigned char>(text[i + 1]) >= 0xA0);
  }
  check(kv::strings::escapeControls(text) == text);

  const std::string file = kv::backupRecordFileText(stateName(r->state), text);
  check(file.size() <= kv::kMaxBackupRecordBytes);
  const auto back = kv::parseBackupRecord(file);
  check(back && back->state == r->state && back->text == text);

  const std::string row = kv::dictRow(
      {{"status", kv::Value("error")}, {"message", kv::Value("[World: world] " + text)}});
  check(row.find('\n') == row.size() - 1);
  check(row.size() <= 4 * kv::kMaxBackupMessageBytes);
  return 0;
}

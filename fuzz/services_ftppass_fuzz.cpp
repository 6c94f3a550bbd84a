// Fuzzes the masking of password lines on the FTP control channel: what a
// received line is logged and answered as (ftptext::receive, then the
// command table's refusal). The input is one line, or, when its first byte
// is odd, the parts of a line built to carry a password: bytes before the
// first word, the word (PASS in the input's case, maybe after letters of
// its own), a separator, and a secret. Checks that such a line is always
// taken for a password line, and that the secret appears neither in the
// log text nor in a reply, in any case of its letters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/globals.h"
#include "base/strings.h"
#include "services/ftpd/commands.h"
#include "services/ftpd/text.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

using namespace kv;

constexpr std::string_view kSecret = "zq7secretwx";

// The bytes a client may put before its first word (control bytes, blanks,
// bytes outside ASCII), taken from the input.
std::string leading(std::string_view in) {
  std::string out;
  for (unsigned char c : in)
    if (c <= 0x20 || c >= 0x7f) out += static_cast<char>(c);
  return out;
}

void noSecret(std::string_view text) {
  check(strings::lower(text).find(kSecret) == std::string::npos);
}

void line(const std::string& raw, bool built) {
  const std::string text = Global::saveDecode(ftptext::stripTelnet(raw));
  const ftptext::Received r = ftptext::receive(text);
  // One line of printable text in the log.
  for (unsigned char c : r.logText) check(c >= 0x20 && c != 0x7f);
  const bool password = !ftptext::passwordCommand(text).empty();
  if (built) check(password);
  if (!password) return;
  noSecret(r.logText);
  // A password line that is no PASS command is answered from its masked
  // name; a PASS command's own replies never repeat its argument.
  if (r.cmd.name != "PASS") {
    check(r.cmd.arg.empty());
    for (bool loggedIn : {false, true}) {
      const FtpCommand* row = nullptr;
      noSecret(ftpPrecheck(r.cmd.name, r.cmd.arg, loggedIn, &row));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  if ((static_cast<unsigned char>(in[0]) & 1) == 0) {
    const std::string raw(in.substr(1));
    if (raw.find("\r\n") == std::string::npos && raw.size() <= ftptext::kMaxLine) line(raw, false);
    return 0;
  }
  // Built: [1 flags][n lead bytes][4 case bits...]: flags bit 1 adds a
  // letter before PASS, bits 2-7 give the number of lead bytes.
  const unsigned char flags = static_cast<unsigned char>(in[0]);
  const std::size_t n = std::min<std::size_t>((flags >> 2) & 0x3f, in.size() - 1);
  std::string lead = leading(in.substr(1, n));
  // A Telnet IAC (255) would start a sequence the line loses with what
  // follows it; a lone CR before LF would end the line.
  std::string kept;
  for (char c : lead)
    if (static_cast<unsigned char>(c) != 255 && c != '\n') kept += c;
  const std::string_view rest = in.substr(1 + n);
  std::string word = (flags & 2) ? "xpass" : "pass";
  for (std::size_t i = 0; i < word.size() && i < rest.size(); ++i)
    if (rest[i] & 1) word[i] = static_cast<char>(word[i] - 'a' + 'A');
  const char sepByte = rest.size() > word.size() ? rest[word.size()] : ' ';
  const unsigned char s = static_cast<unsigned char>(sepByte);
  // The separator ends the word: a blank or a control byte (a byte outside
  // ASCII would be the start of a character that decoding may keep).
  const char sep = (s <= 0x20 || s == 0x7f) && s != '\n' ? sepByte : ' ';
  std::string raw = kept + word + sep + std::string(kSecret);
  if (raw.find("\r\n") != std::string::npos) return 0;
  line(raw, true);
  return 0;
}

// MinecraftInstance: the command variables of a loaded server, and the
// forced settings every start writes into the server's own configuration
// file.
//
// Forced settings. Section `force_config` of the server configuration gives
// the file (`configFile`, empty: leave the file alone), the line separator
// and N rule slots, each a search expression and a replacement line with
// command variable placeholders. A line in which a slot's expression is found
// (anywhere in the line; the first slot in slot order wins) becomes that
// slot's expanded replacement; a slot that picked no line has its non-empty
// replacement appended, in slot order. A slot without a search picks the
// lines equal to its replacement, so the line it adds is kept once instead of
// being added again at every start. Trailing white space goes, empty lines
// go, and the lines are joined by the separator with none after the last.
//
// The file belongs to the server's user; it is read and replaced through
// the server's files (ServerDir::readText and replaceText), which say how
// each user mode does it.
//
// A file that cannot be opened for reading counts as empty (a jail refusal
// logs its own warning); a read that fails once the file is open, and every
// failure to write the new file, reach the caller, which stops the start.

#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdvars.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

// quota MB in blocks of `blockSize` bytes, the remainder dropped (rounding
// toward minus infinity, as for any whole-number division here). A result
// beyond 64 bits saturates.
std::int64_t quotaBlocks(std::int64_t quotaMb, std::int64_t blockSize) {
  constexpr std::int64_t kMb = 1048576;
  if (blockSize < 1) blockSize = 1;
  // quotaMb = whole * blockSize + rest, so the quotient is whole * kMb plus
  // rest * kMb / blockSize, which cannot overflow (|rest| < blockSize < 2^31).
  const std::int64_t whole = quotaMb / blockSize;
  const std::int64_t restBytes = (quotaMb % blockSize) * kMb;
  std::int64_t part = restBytes / blockSize;
  if (restBytes % blockSize != 0 && restBytes < 0) --part;
  std::int64_t result;
  if (__builtin_mul_overflow(whole, kMb, &result) || __builtin_add_overflow(result, part, &result))
    return quotaMb < 0 ? std::numeric_limits<std::int64_t>::min()
                       : std::numeric_limits<std::int64_t>::max();
  return result;
}

// A real cut toward zero, in decimal; 0 for what is no finite number.
std::string truncatedText(double d) {
  if (!std::isfinite(d)) return "0";
  const double t = std::trunc(d);
  if (t >= 9.2e18 || t <= -9.2e18) return "0";
  return std::to_string(static_cast<std::int64_t>(t));
}

std::string localTime(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// --- forced settings: text work ---

// The length of `s` without the white space at its end: the ASCII white
// space characters, the information separators U+001C..U+001F and the
// Unicode space and line separator characters.
std::size_t trimmedLength(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                               "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                               "\xe2\x81\x9f", "\xe3\x80\x80"};
  std::size_t n = s.size();
  while (n > 0) {
    const unsigned char c = static_cast<unsigned char>(s[n - 1]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) {
      --n;
      continue;
    }
    const std::string_view head = s.substr(0, n);
    bool wide = false;
    for (std::string_view w : kWide) {
      if (head.ends_with(w)) {
        n -= w.size();
        wide = true;
        break;
      }
    }
    // U+2000..U+200A: E2 80 80..8A.
    if (!wide && n >= 3 && head.substr(n - 3, 2) == "\xe2\x80" && c >= 0x80 && c <= 0x8a) {
      n -= 3;
      wide = true;
    }
    if (!wide) break;
  }
  return n;
}

// The lines of `text`, each ending at LF, CR LF or CR (the end not kept).
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// A replacement is one whole line: line breaks a variable value (an `ip`
// column holding a newline) or the configured text brings in become blanks.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// One slot of the rules, ready to apply.
struct Rule {
  std::optional<Regex> search;  // none: the slot has no search
  std::string replace;          // expanded
  bool found = false;
};

}  // namespace

CmdVars MinecraftInstance::getVars(bool additional) const {
  const auto s = Global::snapshot();
  CmdVars v = commonCmdVars(id_);
  const std::string templateName = template_.text();
  const std::string jarDirPath = cfg ? cfg->jardir : std::string();
  const std::string jarFileName = cfg ? cfg->jarfile : std::string();

  v["TEMPLATE_DIR"] = fs::join(s->templatesDir, templateName);
  v["JAR_DIR"] = jarDirPath;
  v["SERVER_DIR"] = svDir_;
  v["SERVER_DIRNAME"] = dir_;
  v["HOME"] = svDir_;
  v["TEMPLATE"] = templateName;
  v["WORLD"] = world;
  v["START_MEMORY"] = std::to_string(startMemory);
  v["MAX_MEMORY"] = std::to_string(memory);
  v["JAR_FILE"] = jarFileName;
  v["JAR"] = fs::join(jarDirPath, jarFileName);
  v["IP"] = ip.text();
  v["PORT"] = port.text();
  v["MAX_PLAYERS"] = maxPlayers.text();
  v["DAEMON_ID"] = daemon_id.text();
  // The child process's pid when there is one, else the one recorded from
  // the pid file (0: none).
  v["PID"] = std::to_string(serverProcess().pid);
  v["PID_FILE"] = pidFile;
  v["WORKING_DIR"] = workingDir.empty() ? svDir_ : workingDir;

  if (s->quotaEnabled) {
    const std::int64_t quotaMb = Global::safeInt(quota);
    v["QUOTA"] = std::to_string(quotaMb);
    v["QUOTA_BLOCKS"] = std::to_string(quotaBlocks(quotaMb, s->quotaBlockSize));
  }
  if (additional) {
    v["DATE"] = localTime("%Y-%m-%d");
    v["TIME"] = localTime("%H:%M");
  }
  if (dockerEnabled) {
    v["DOCKER"] = CmdVar::fromConfig(s->docker.docker);
    v["DOCKER_IMAGE"] = dockerImage;
    v["DOCKER_MEMORY"] = std::to_string(memory + static_cast<std::int64_t>(dockerMemoryAdd));
    v["DOCKER_CPUSHARES"] = truncatedText(dockerCpuFactor * 1024);
    v["DOCKER_IP"] = dockerIp.empty() ? ip.text() : dockerIp;
  }
  return v;
}

void MinecraftInstance::fixConfig() {
  const std::function<std::string()> work = forcedConfigWork(files());
  if (!work) return;
  const std::string content = work();
  if (cfg->settingBool("debugForceConfig", false)) {
    log(logging::DEBUG, "New Config File:");
    log(logging::DEBUG, content);
  }
}

std::function<std::string()> MinecraftInstance::forcedConfigWork(std::shared_ptr<ServerDir> dir) {
  if (!cfg) return {};
  const SvConfig::ForceCfgSettings settings = cfg->getForceCfgSettings();
  if (settings.cfg.empty()) return {};

  const CmdVars vars = getVars(false);
  std::vector<Rule> rules(settings.search.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!settings.search[i].empty())
      rules[i].search =
          Global::safeReCompile(settings.search[i], "search" + std::to_string(i + 1), this);
    const std::string replace = i < settings.replace.size() ? settings.replace[i] : "";
    rules[i].replace = oneLine(Global::expand(replace, vars));
  }

  const std::string encoding = cfg->getEncoding()[2];

  // The file's reading and writing wait on the disk (or the user agent): the
  // rest needs nothing of the loop.
  return [rules = std::move(rules), path = settings.cfg, newline = settings.newline, encoding,
          dir = std::move(dir)]() mutable -> std::string {
    // Read: nullopt when the file could not be opened (it counts as empty).
    const std::optional<std::string> text = dir->readText(path, encoding);

    std::vector<std::string> newCfg;
    if (text) {
      for (std::string& line : splitLines(*text)) {
        line.resize(trimmedLength(line));
        for (Rule& rule : rules) {
          bool picks;
          if (rule.search) {
            picks = rule.search->test(line);
          } else {
            // The line this slot adds, as it reads back.
            const std::string_view own(rule.replace.data(), trimmedLength(rule.replace));
            picks = !own.empty() && line == own;
          }
          if (!picks) continue;
          line = rule.replace;
          rule.found = true;
          break;
        }
        if (!line.empty()) newCfg.push_back(std::move(line));
      }
    }
    for (const Rule& rule : rules)
      if (!rule.found && !rule.replace.empty()) newCfg.push_back(rule.replace);

    std::string content;
    for (std::size_t i = 0; i < newCfg.size(); ++i) {
      if (i) content += newline;
      content += newCfg[i];
    }
    dir->replaceText(path, encoding, content);
    return content;
  };
}

}  // namespace kv

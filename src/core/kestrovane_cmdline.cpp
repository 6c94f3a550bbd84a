#include "core/kestrovane_cmdline.h"

#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"

namespace kv {
namespace {

enum class Opt { Help, Quiet, Info, Verbose, NoDaemon, NoStart, Config };

struct OptionSpec {
  Opt id;
  char shortName;
  std::string_view longName;  // without the leading "--"
  bool takesValue;
  std::string_view help;
};

// In the order in which the help lists them.
constexpr OptionSpec kOptions[] = {
    {Opt::Help, 'h', "help", false, "show this help message and exit"},
    {Opt::Quiet, 'q', "quiet", false, "only show warnings and errors"},
    {Opt::Info, 'i', "info", false, "only show info/warning/error messages"},
    {Opt::Verbose, 'v', "verbose", false, "show all log messages"},
    {Opt::NoDaemon, 'n', "nodaemon", false, "don't detach into background"},
    {Opt::NoStart, 's', "nostart", false, "don't start any servers even if autostart is on"},
    {Opt::Config, 'c', "config", true,
     "specify an alternate configuration file, default: %default"},
};

constexpr std::string_view kConfigMetavar = "CONFIG";

// Log levels the options select.
constexpr int kLevelTrace = 5;
constexpr int kLevelInfo = 20;
constexpr int kLevelWarn = 30;

std::string programName(const std::vector<std::string>& argv) {
  if (argv.empty()) return "kestrovane";
  return fs::basename(argv[0]);
}

std::string joined(std::string_view sep) {
  std::string s;
  for (auto a : kDaemonActions) {
    if (!s.empty()) s += sep;
    s += a;
  }
  return s;
}

const OptionSpec* findShort(char c) {
  for (const auto& o : kOptions)
    if (o.shortName == c) return &o;
  return nullptr;
}

// Exact long name first, then a prefix that names exactly one option.
// Sets `ambiguous` to the candidates when several fit.
const OptionSpec* findLong(std::string_view name, std::vector<std::string>& ambiguous) {
  for (const auto& o : kOptions)
    if (o.longName == name) return &o;
  std::vector<const OptionSpec*> hits;
  for (const auto& o : kOptions)
    if (o.longName.substr(0, name.size()) == name) hits.push_back(&o);
  if (hits.size() == 1) return hits.front();
  for (auto* h : hits) ambiguous.push_back("--" + std::string(h->longName));
  return nullptr;
}

CommandLineResult optionError(const std::string& prog, const std::string& msg) {
  CommandLineResult r;
  r.exitStatus = 2;
  r.err = usageLine(prog) + "\n\n" + prog + ": error: " + msg + "\n";
  return r;
}

}  // namespace

std::string usageLine(std::string_view prog) {
  std::string usage = strings::replaceAll("Usage: %prog [options] ", "%prog", prog);
  return usage + joined("/");
}

std::string helpText(std::string_view prog) {
  constexpr std::size_t kHelpColumn = 28;
  std::string s = usageLine(prog) + "\n\nOptions:\n";
  for (const auto& o : kOptions) {
    std::string forms = "  -" + std::string(1, o.shortName);
    if (o.takesValue) forms += " " + std::string(kConfigMetavar);
    forms += ", --" + std::string(o.longName);
    if (o.takesValue) forms += "=" + std::string(kConfigMetavar);
    std::string help = strings::replaceAll(std::string(o.help), "%default", kDefaultConfigFile);
    if (forms.size() + 2 <= kHelpColumn) {
      forms.resize(kHelpColumn, ' ');
      s += forms + help + "\n";
    } else {
      s += forms + "\n" + std::string(kHelpColumn, ' ') + help + "\n";
    }
  }
  return s;
}

CommandLineResult parseCommandLine(const std::vector<std::string>& argv) {
  const std::string prog = programName(argv);
  CommandLine cl;
  std::vector<std::string> positional;

  // Applies one option; `value` is only used by options that take one.
  auto apply = [&](const OptionSpec& o,
                   const std::string& value) -> std::optional<CommandLineResult> {
    switch (o.id) {
      case Opt::Help: {
        CommandLineResult r;
        r.exitStatus = 0;
        r.out = helpText(prog);
        return r;
      }
      case Opt::Quiet:
        cl.logLevel = kLevelWarn;
        break;
      case Opt::Info:
        cl.logLevel = kLevelInfo;
        break;
      case Opt::Verbose:
        cl.logLevel = kLevelTrace;
        break;
      case Opt::NoDaemon:
        cl.noDaemon = true;
        break;
      case Opt::NoStart:
        cl.noStart = true;
        break;
      case Opt::Config:
        cl.configFile = value;
        break;
    }
    return std::nullopt;
  };

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      positional.insert(positional.end(), argv.begin() + static_cast<long>(i) + 1, argv.end());
      break;
    }
    if (arg.rfind("--", 0) == 0) {
      auto eq = arg.find('=');
      std::string written = arg.substr(0, eq);
      std::vector<std::string> ambiguous;
      const OptionSpec* o = findLong(std::string_view(written).substr(2), ambiguous);
      if (!o) {
        if (!ambiguous.empty()) {
          std::string list;
          for (const auto& a : ambiguous) list += (list.empty() ? "" : ", ") + a;
          return optionError(prog, "ambiguous option: " + written + " (" + list + "?)");
        }
        return optionError(prog, "no such option: " + written);
      }
      std::string full = "--" + std::string(o->longName);
      std::string value;
      if (o->takesValue) {
        if (eq != std::string::npos) {
          value = arg.substr(eq + 1);
        } else if (i + 1 < argv.size()) {
          value = argv[++i];
        } else {
          return optionError(prog, full + " option requires an argument");
        }
      } else if (eq != std::string::npos) {
        return optionError(prog, full + " option does not take a value");
      }
      if (auto done = apply(*o, value)) return *done;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const OptionSpec* o = findShort(arg[k]);
        if (!o) return optionError(prog, "no such option: -" + std::string(1, arg[k]));
        std::string value;
        if (o->takesValue) {
          if (k + 1 < arg.size()) {
            value = arg.substr(k + 1);
          } else if (i + 1 < argv.size()) {
            value = argv[++i];
          } else {
            return optionError(prog,
                               "-" + std::string(1, o->shortName) + " option requires an argument");
          }
          k = arg.size();  // the rest of the group was the value
        }
        if (auto done = apply(*o, value)) return *done;
      }
      continue;
    }
    positional.push_back(arg);  // includes a lone "-"
  }

  if (positional.empty() || std::find(kDaemonActions.begin(), kDaemonActions.end(),
                                      positional.front()) == kDaemonActions.end()) {
    CommandLineResult r;
    r.exitStatus = 1;
    r.out = "Please specify an action (" + joined(", ") +
            ").\nFor help run \"./kestrovane --help\"\n\n\n" + usageLine(prog) + "\n\n";
    return r;
  }
  cl.action = positional.front();
  cl.isFtp = cl.action == "start_ftp" || cl.action == "stop_ftp" || cl.action == "restart_ftp";
  CommandLineResult r;
  r.cmdline = std::move(cl);
  return r;
}

}  // namespace kv

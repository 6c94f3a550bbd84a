#pragma once
// The two nested settings records of Global: AdvancedSettings (tuning values,
// reached as Global::advanced, type Global::Advanced) and DockerSettings
// (game servers in containers, Global::docker, type Global::Docker). Field
// initialisers are the built-in defaults; the daemon configuration overwrites
// fields from kestrovane.conf, passing the current value as each key's
// fallback. Times are milliseconds unless a comment says seconds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct AdvancedSettings {
  // Process input/output and network connections.
  int readStdoutBytes = 2048;  // one read from a server's output
  int writeStdinBytes = 2048;  // most bytes in one write to a server's input
  int serverCmdQueueLimit = 1000;
  int readClientBytes = 2048;  // one receive on a control connection
  double tcpTimeout = 120;     // seconds; <= 0 means no time-out
  bool tcpKeepAlive = true;
  bool ftpTcpKeepAlive = true;
  int tcpKeepAliveIdle = 0;  // seconds; 0 leaves the system's value
  int tcpKeepAliveInterval = 0;
  int tcpKeepAliveCount = 0;

  // Stop escalation.
  int serverStopWaitTime = 2000;
  int serverStopRetries = 30;
  int serverTermWaitTime = 60000;
  int serverKillWaitTime = 10000;
  int serverFailWaitTime = 3000;

  // Defaults for server rows, server files and per-server timers.
  std::string defaultServerWorld = "world";
  std::string defaultServerIp = "0.0.0.0";
  int defaultServerDmnId = 1;
  std::string defaultJar = "minecraft_server.jar";
  int defaultRam = 1024;  // megabytes
  std::string defaultJava = "/usr/bin/java";
  std::string minecraftEulaFile = "eula.txt";
  std::string minecraftEulaContent = "eula=true";
  std::string serverConsoleDateFmt = "%d.%m %H:%M:%S";
  int randomDelayAdd = 10000;
  int dlCheckTimerIval = 2000;
  int unpackTimerIval = 1000;
  int backupTimerIval = 1000;

  // Placeholders, executable configuration files, event scripts.
  std::string varMatch = "{([A-Z_]+)}";
  int varExpandRecursion = 2;
  int cfgMaxParams = 20;
  int cfgMaxParamSections = 6;
  int cfgMaxForceSettings = 20;
  std::string cbServerStart;  // empty: no script
  std::string cbServerStop;
  std::string cbServerLogLine;
  std::string cbServerChatMsg;
  std::string cbServerPlrConn;
  std::string cbServerPlrDisc;

  // Downloads.
  bool secureDownloads = true;
  std::optional<std::string> caBundle = "auto";  // nullopt: the client's own trust store
  int downloadTimeout = 15;                      // seconds
  std::string downloadUserAgent = "Mozilla/5.0 (Kestrovane Updater) like FireFox/45.0";
  std::string downloadUserAgentPlugins =
      "Mozilla/5.0 (Kestrovane Plugin Manager) like FireFox/45.0";
  bool downloadAddVersionInfo = true;
  int downloadCookieTimeout = 86400;  // seconds

  // The event-script field called `field` ("cbServerStart", ...), or nullptr
  // for any other name. Event runners are handed the field's name.
  const std::string* eventScript(std::string_view field) const;
  bool operator==(const AdvancedSettings&) const = default;
};

struct DockerSettings {
  bool enabled = false;
  std::string docker = "/usr/bin/docker";
  std::string user = "docker";
  std::string group = "docker";
  std::string image = "java:jre";
  std::string command =
      "run --rm -i -a stdin -a stdout -a stderr --read-only --tmpfs /tmp "
      "--security-opt=no-new-privileges --cap-drop=ALL {DOCKER_ARGS} "
      "-p {DOCKER_IP}:{PORT}:{PORT} -w {WORKING_DIR} -u {UID}:{GID} -m {DOCKER_MEMORY}M "
      "--cpu-shares={DOCKER_CPUSHARES} --name=kv{SERVER_ID} {DOCKER_VOLUMES} {DOCKER_ENVS} "
      "{DOCKER_IMAGE}";
  std::string stopCommand = "stop kv{SERVER_ID}";
  std::string killCommand = "kill kv{SERVER_ID}";
  std::string pidCommand = "inspect -f \"{{ .State.Pid }}\" kv{SERVER_ID}";
  bool cleanup = false;
  std::string cleanupCommand = "rm -f kv{SERVER_ID}";
  std::string mounts =
      "\"{TEMPLATES_DIR}\" \"{KESTROVANE_DIR}/scripts\" \"{DAEMON_JAR_DIR}\" \"{SERVER_DIR}::rw\"";
  std::string volumeFormat = "--volume=%s:%s:%s";
  std::string envFormat = "--env=%s=%s";
  std::string arguments;
  int memoryAdd = 128;  // megabytes
  double cpuFactor = 1.0;
  bool maskIp = true;
  // What a server's own configuration may override: "disable", "command",
  // "image", "settings".
  std::vector<std::string> override = {"image", "settings"};

  // The `override` key's text split at every comma together with the blanks
  // around it: "command,image" -> {command, image}; "" -> {""}.
  static std::vector<std::string> parseOverride(std::string_view text);
  bool overrides(std::string_view word) const;
  bool operator==(const DockerSettings&) const = default;

  // One expanded mount item "host[:container[:mode]]": an empty or missing
  // container path means the host path, a missing mode means "ro"; parts
  // after the third are ignored.
  struct Mount {
    std::string host;
    std::string container;
    std::string mode;
    friend bool operator==(const Mount&, const Mount&) = default;
  };
  static Mount parseMount(std::string_view item);

  // volumeFormat filled with host, container path and mode; envFormat with
  // name and value. A format whose "%s" slots do not fit the values throws
  // ValueError.
  std::string volumeArg(const Mount& m) const;
  std::string envArg(const std::string& name, const std::string& value) const;
};

// Fills the "%s" slots of `format` with `values` in order; "%%" is a literal
// "%". Throws ValueError when the slot count differs from the value count or
// the format holds another conversion.
std::string fillSlots(std::string_view format, const std::vector<std::string>& values);

}  // namespace kv

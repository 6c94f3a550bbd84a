#pragma once
// CfgFile: one file inside a server's directory that the panel may read and
// edit (the game server's settings file, plugin configuration files, any
// plain text file).
//
// find() lists the files of a server whose names match a pattern, one
// CfgFile per name and directory; the panel gets each one's status record
// and may then read one file (get) or rewrite it (set). An object decides
// once, when it is made, whether the daemon may touch the file (`valid`) and
// whether it may write it (`readonly` false); nothing is tested again later.
//
// Files are text in the server's file encoding (the third of the server
// configuration's getEncoding()): reading drops byte sequences the encoding
// cannot decode, writing drops characters it cannot encode, and neither is
// reported.
//
// Key=value lines, as parseLine reads one:
//   - a line whose first character that is not white space is "#" is a
//     comment and carries nothing;
//   - otherwise, a line that does not begin with "=" and holds one: the key
//     is everything before the first "=", the value everything after it up
//     to the first "#" (or the end of the line). Nothing is trimmed: blanks
//     and a line end left on the line belong to the key or value; there are
//     no escapes, quotes or continuation lines;
//   - every other line carries nothing.
//
// Where the work is done. Every file operation goes through the server's
// files (ConfigServer::files()), which are of the server's user mode and
// hold what each mode does (serverdir.h): in multi-user mode the user agent
// under the server's account, otherwise the daemon beneath the server
// directory, names checked as Global::jail checks them. Whole-file reads
// are bounded by fs::kMaxUserFileSize.
//
// Errors. Operations handle OsError (file, jail and user agent failures) as
// each one states; every other error passes to the caller.
//
// Threads: the main loop only, within the handling of one panel command;
// operations block while they work.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/useragent.h"
#include "serverconf/configserver.h"
#include "serverconf/svconfig.h"

namespace kv {

class CfgFile {
 public:
  // What the panel is told about a file found.
  struct Status {
    bool valid = false;
    bool ro = true;  // the `readonly` member
    std::string file;
    std::string dir;
    bool operator==(const Status&) const = default;
  };
  // One item of get(), keys in order: ("option", key), ("value", value) in
  // properties mode; ("line", text) in list mode.
  using Record = std::vector<std::pair<std::string, std::string>>;
  using Visitor = std::function<void(const Record&)>;
  // The result of set(): success and the message for the panel.
  struct Result {
    bool ok = false;
    std::string message;
    bool operator==(const Result&) const = default;
  };

  // The files of `server` whose bare names `filePattern` matches, searched
  // in the directories that `dir` names below the server directory.
  //
  //  - filePattern is a regular expression, "$" appended when it does not
  //    end with one (so a pattern with "|" anchors only its last
  //    alternative), compiled with Global::safeReCompile under the name
  //    "filePattern" with the server's log (a bad one warns and matches
  //    nothing); names match from their first character, case-sensitively.
  //  - dir loses every "..", then its leading ".", "\" and "/" characters;
  //    empty, it searches the server directory itself ("."). Otherwise it is
  //    a file-name pattern (shell wildcards, dot names only by dot
  //    patterns, a plain path yields itself when something exists there).
  //    A directory that resolves outside the server directory is skipped.
  //  - A dir beginning with "plugins", any one character and "Permissions"
  //    (any case) is created with its parents when missing (literally, as a
  //    name; only where it resolves inside the server directory), then the
  //    server's chmod hook is called on it and on plugins/Permissions.
  //  - A pattern that is one plain YAML name (word characters, ".yml", any
  //    case) creates that file empty in every searched directory that lacks
  //    it, and reports it.
  //
  // Failures to create are ignored; a failure to list one directory ends the
  // work on it only. One object per name per directory; names of one
  // directory in byte order, directories in the order found. `server` and
  // `cfg` (the server's configuration) must outlive the objects.
  static std::vector<CfgFile> find(ConfigServer& server, SvConfig& cfg,
                                   const std::string& filePattern, const std::string& dir);

  // `file` is a bare name; `dir` its directory, made relative to the server
  // directory: every occurrence of the server directory's path is removed
  // (plain text), then one leading "/" ("." stays "."). Runs checkFile();
  // never creates, opens or changes the file.
  CfgFile(ConfigServer& server, SvConfig& cfg, std::string file, std::string dir);

  Status getStatus() const;

  // The access check, run once by the constructor: false for a name that
  // starts with optional white space, optional dots and then "/" or "\".
  // Then asks the server's files (ServerDir::access): false unless they
  // grant reading (the host's when the file is readable and reached inside
  // the server directory; the user agent's always); clears `readonly` when
  // they grant writing too.
  bool checkFile();

  // (key, value) of a key=value line (see the header comment), or nullopt.
  static std::optional<std::pair<std::string, std::string>> parseLine(std::string_view line);
  // `s` without white space at either end (line ends included).
  static std::string strip(std::string_view s);

  // Reads the file and hands `visit` one record per item, in file order, as
  // the lines are read. Lines end at "\n", "\r\n" or a lone "\r". With `tp`
  // "properties" each stripped line that parseLine accepts gives an option
  // record; with any other `tp` each line gives a line record without its
  // final "\n". The file is closed in every case; a failure to open or read
  // it throws OsError after the records already handed out (a multi-user
  // read that ends uncleanly counts as a read failure).
  void get(std::string_view tp, const Visitor& visit) const;

  // Rewrites the file. `data` holds items separated by " ;"; in each item
  // " \;" becomes " ;" and then "\\" becomes "\".
  //  - "properties": each item with "=" is a setting (key before the first
  //    "=", a later item replacing an earlier key). The first line of the
  //    file whose key is exactly a setting's key becomes "key=value\n";
  //    every other line stays as it was, byte for byte (bytes the encoding
  //    cannot decode included), a missing "\n" added; settings not found
  //    follow in the order of `data`. Only a missing file counts as empty:
  //    any other failure to read it answers "Failed to read original file:
  //    ..." and writes nothing.
  //  - any other `tp`: the items joined by "\n" become the whole text.
  // Results: (true, "Config file updated."), or false with "Config file is
  // read-only!", "Failed to read original file: %s", "Failed to open config
  // for updating: %s", "Failed to update config: %s" or "Failed to write
  // config: %s" (%s the error's text). A failure while reading the original
  // throws OsError, writing nothing. The daemon writes a new file next to
  // the old one (mode and owner kept) and renames it over, so a failed write
  // leaves the old content; a multi-user write whose request ends uncleanly
  // answers "Failed to write config: ...".
  Result set(std::string_view tp, std::string_view data);

  // --- Members (set by the constructor) ---
  ConfigServer* server = nullptr;
  // The server's file encoding.
  std::string encoding;
  std::string file;
  std::string dir;
  // dir joined with file: the path relative to the server directory.
  std::string filePath;
  bool readonly = true;
  bool valid = false;

 private:
  // One line of the original, with its end: its text, and the bytes it was
  // read from (empty when they cannot be cut out of the file as a line).
  struct OriginalLine {
    std::string text;
    std::string bytes;
  };
  // set(): the original's lines (nullopt with the result to answer when it
  // cannot be read).
  std::optional<std::vector<OriginalLine>> readOriginal(Result& failure) const;
};

}  // namespace kv

#pragma once
// KvConfigParser: the reader of every INI-style file of the daemon (the main
// configuration, the server configuration files, the scripts file, template
// descriptions).
//
// The dialect, line by line (a line's end, "\n" or "\r\n", never counts):
//   - blank lines, and lines whose FIRST column is "#" or ";", are comments;
//     so is a line starting with the word "rem" (any case) followed by a blank
//     or the end of the line;
//   - an indented line right after an option (comments and blank lines may
//     come between) adds a further line to that option's value;
//   - "[name]" opens a section (the rest of the line is ignored); "[DEFAULT]"
//     holds options every section sees; a section met again is merged;
//   - "name = value" or "name: value": the name is folded by optionxform
//     (ASCII lower case unless replaced), the value loses its outer blanks, a
//     " ;" starts an inline comment (only the first ";" is looked at), and a
//     value of exactly "" is empty;
//   - anything else is a parse error, reported after the whole file was read;
//     content before the first section header of a file stops the read.
// Values are read as "%(name)s" references to other options (at most 10
// passes; "%%" is a "%" in values that hold a reference), and a run of blanks
// wrapped in single quotes at either end of a value ("'  'x") keeps those
// blanks. Names and values are the file's bytes; nothing is decoded.
//
// Getters never fail: a missing section or option, a broken reference or a
// malformed number gives the caller's default (except in getIpList, which
// fails closed). read() and readfp() never
// fail either; readStrict() is the read that throws the ConfigError family.
// A reader is made, filled and queried on one thread.

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/ipnetwork.h"

namespace kv {

class KvConfigParser {
 public:
  // A stored value: one text, or the lines of a value whose file ended in a
  // parse error before they were joined (read as their first line).
  using Lines = std::vector<std::string>;
  using RawValue = std::variant<std::string, Lines>;
  using Items = std::vector<std::pair<std::string, std::string>>;

  // Options in order of first appearance.
  class OptionMap {
   public:
    RawValue* find(const std::string& name);
    const RawValue* find(const std::string& name) const;
    // Inserts at the end, or replaces in place.
    void set(const std::string& name, RawValue value);
    const std::vector<std::pair<std::string, RawValue>>& entries() const { return entries_; }
    std::vector<std::pair<std::string, RawValue>>& entries() { return entries_; }

   private:
    std::vector<std::pair<std::string, RawValue>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
  };

  KvConfigParser();

  // The name last given to read()/readfp() ("a, b" for a list of paths).
  std::string filename;
  // Applied to every option name (in files, in lookups, in references).
  std::function<std::string(std::string_view)> optionxform = lowerAscii;
  static std::string lowerAscii(std::string_view name);
  static std::string keepCase(std::string_view name) { return std::string(name); }

  // Reads the files that can be opened, in order, skipping the others
  // silently. Returns the paths read; on a parse or read error logs DEBUG
  // "Failed to read file %s: %s" and returns an empty list (what was parsed
  // before the error stays).
  std::vector<std::string> read(const std::string& file);
  std::vector<std::string> read(const std::vector<std::string>& files);
  // The same without catching: throws ParsingError, MissingSectionHeaderError
  // or OsError; `filename` is left alone.
  std::vector<std::string> readStrict(const std::string& file);
  std::vector<std::string> readStrict(const std::vector<std::string>& files);
  // Reads an open stream under the name `file`; {file} on success, else the
  // DEBUG line "Failed to read file %s (%s): %s" and an empty list.
  std::vector<std::string> readfp(std::istream& fp, const std::string& file);

  // Section names in order of first appearance, "DEFAULT" never among them.
  std::vector<std::string> sections() const;

  // The value (references resolved unless raw, quote protection undone);
  // throws NoSectionError, NoOptionError or an InterpolationError.
  std::string _get(std::string_view section, std::string_view option, bool raw = false) const;

  // The value, or the default on any configuration error.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  std::string get(std::string_view section, std::string_view key, std::string_view def) const;

  // A decimal integer (sign and surrounding blanks allowed). A value that is
  // not one logs DEBUG "Invalid value for <key> (<value>)" and gives the
  // default; without a default a missing option logs that line too (value
  // "None") and gives nullopt.
  std::int64_t getInt(std::string_view section, std::string_view key, std::int64_t def) const;
  std::optional<std::int64_t> getInt(std::string_view section, std::string_view key) const;
  // A real number in decimal notation (fraction, exponent, "inf", "nan").
  double getFloat(std::string_view section, std::string_view key, double def) const;
  std::optional<double> getFloat(std::string_view section, std::string_view key) const;
  // True when the value starts with "true" or "1" in any case; a missing
  // option gives def.
  bool getBool(std::string_view section, std::string_view key, bool def = false) const;

  // The comma-separated networks of the option, in the order written.
  // nullopt when the option is missing or blank (no filter). Otherwise the
  // valid networks; an entry that is none is logged (DEBUG "Invalid value
  // for <key> (<entry>)") and skipped, so an option without any valid entry
  // gives an empty list, which admits nobody. So does a value that cannot be
  // read (a broken "%(name)s" reference, a stray "%", a reference loop) or
  // one that is blank only after its references are resolved: the list
  // fails closed, with the WARNING "No valid network in <key> (<value>): no
  // address is admitted".
  std::optional<IpList> getIpList(std::string_view section, std::string_view key) const;

  // (name, value) of every option the section sees (defaults first, then the
  // section's own, then vars), without "__name__". Throws NoSectionError and
  // the interpolation errors.
  Items items(std::string_view section, bool raw = false,
              const std::map<std::string, std::string>& vars = {}) const;

  // Stores a value, wrapping blanks at its start and end in single quotes so
  // that they survive a read. An empty section name or "DEFAULT" stores into
  // the defaults; a missing section throws NoSectionError.
  void set(std::string_view section, std::string_view option, std::string_view value);

 private:
  using SectionTable = std::vector<std::pair<std::string, OptionMap>>;

  void readLines(std::string_view text, const std::string& name);
  OptionMap* findSection(const std::string& name);
  const OptionMap* findSection(const std::string& name) const;
  // Whether _get finds a value for the option (in its section or the
  // defaults), answered without the exception _get reports a missing one
  // with.
  bool present(std::string_view section, std::string_view option) const;
  std::string interpolate(const std::string& section, const std::string& option,
                          const std::string& rawval,
                          const std::function<const RawValue*(const std::string&)>& lookup) const;
  static std::string fixSpace(const RawValue& v);

  OptionMap defaults_;
  SectionTable sections_;
  std::unordered_map<std::string, std::size_t> sectionIndex_;
};

}  // namespace kv

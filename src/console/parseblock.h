#pragma once
// Parse blocks: what a game server's console lines mean to the daemon.
//
// A ParseBlock recognises one kind of console output of one server: a chat
// line, a login, the end of start-up, the answer to the player list command
// (a header line and the lines that follow it), and so on. What it looks for
// is configuration: the block class sets defaults, and the server
// configuration section "parse_<name in lower case>" overrides them key by
// key (keys in any case):
//
//   echo, important       booleans ("1", "true", "yes" in any case)
//   maxLines              most lines one opening gathers (negative: no limit)
//   maxDataLines          most data-carrying lines (negative: no limit)
//   maxTime               time-out of an open block, milliseconds
//   isList                gather list text, split it into items at the end
//   listSplit, listLine   item separator and item pattern of a list block
//   shortStart            cheap pre-test a line must pass first
//   start, data, skip     pattern lists: the key itself, then key1, key2, ...
//   end                   the line that closes the block
//   trigger               console command that opens a listening window
//   triggerLines          lines that window admits
//   triggerTime           seconds that window lasts
//
// Numbers take optional blanks, a sign, a decimal number with optional
// exponent, or inf/infinity/nan; anything else keeps the default. A list key
// replaces the default entry at its own position; an empty value ends the
// list there. A pattern that does not compile is reported as a warning on the
// server's console and never matches.
//
// Engine (one block): `search` offers a line that no open block took; a
// start pattern opens the block, which completes at once or stays open and
// takes the following lines through `cont` (the data pattern at the current
// position, skip lines, the end line) until a limit, the end line or its
// time-out completes it. Completion hands the gathered lines and one group
// map per recognised line (list blocks: per list item) to the class's
// `handleData`. Named groups called v_maxLines, v_maxDataLines, v_listStr and
// v_listStr_append are block variables, not data. The two limits a line sets
// hold until the block opens again: each opening line starts from the
// configured limits (a list answer that announced its length must not make
// the next answer, which announces none, take lines that are not its own). A block with a trigger
// listens only after a console command that matches it (`checkTrigger`),
// for at most triggerLines lines offered to `search` and triggerTime seconds
// of loop time, and for one completion.
//
// The server's line driver owns the blocks and decides which block sees a
// line: clean, log, its open block, the ten ordered blocks (first match
// wins), hide. makeParseBlocks builds a fresh set for one server.
//
// Everything runs on the main loop thread; the time-out is a main-loop
// Timer owned by the block, so destroying a block cancels it.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "base/timer.h"
#include "base/value.h"
#include "console/parsehost.h"

namespace kv {

class ParseBlock {
 public:
  // Group name to captured text; no value for a group that took no part.
  using GroupMap = std::map<std::string, std::optional<std::string>>;
  using Lines = std::vector<std::string>;
  using Data = std::vector<GroupMap>;

  // The settings of the block: class defaults, then its section (prepare).
  // Patterns are held as texts here; compile() keeps the compiled forms.
  struct Conf {
    bool echo = false;
    bool important = false;
    // Numbers: whole numbers as defaults, reals when read from a section.
    Value maxLines = 1;
    Value maxDataLines = -1;
    Value maxTime = 1000;
    bool isList = false;
    std::string listSplitRe;
    std::string listLineRe;
    std::string shortStartRe;
    std::vector<std::string> startRe;
    std::vector<std::string> dataRe;
    std::vector<std::string> skipRe;
    std::string endRe;
    std::string trigger;
    Value triggerLines = 5;
    Value triggerTime = 1000;
  };

  virtual ~ParseBlock() = default;
  ParseBlock(const ParseBlock&) = delete;
  ParseBlock& operator=(const ParseBlock&) = delete;

  // --- Settings ---

  // One key of the block's section: its text, or `def` when absent. A key
  // present with an empty value gives "".
  std::optional<std::string> loadSetting(std::string_view setting,
                                         const std::optional<std::string>& def) const;
  // A numbered list merged over `def` (see the header comment).
  std::vector<std::string> loadSetting(std::string_view setting,
                                       const std::vector<std::string>& def) const;
  bool loadSettingBool(std::string_view setting, bool def) const;
  // The value as a real number; `def` when absent or not a number.
  Value loadSettingInt(std::string_view setting, const Value& def) const;
  // The strict number syntax of the settings; nullopt when `text` is none.
  static std::optional<double> parseNumber(std::string_view text);

  // --- Engine ---

  // Offers a line no open block took; true when the block takes it.
  virtual bool search(std::string_view line);
  // Offers a line to the open block; true when the block takes it.
  bool cont(std::string_view line);
  // Offers a console command sent to the server; true when it opened the
  // trigger window.
  bool checkTrigger(std::string_view command);
  // Delivers what the block gathered to handleData and clears it.
  bool complete();
  // The time-out's function: completes the block.
  bool expire();
  // The captured text of `key`, or `def` when missing or without value.
  static std::string get(const GroupMap& data, const std::string& key, const std::string& def);

  // --- State, for the line driver and tests ---

  const std::string& name() const { return name_; }
  const Conf& conf() const { return conf_; }
  bool echo() const { return conf_.echo; }
  bool important() const { return conf_.important; }
  // The block is open (takes lines through cont).
  bool continues() const { return continues_; }
  // The block has a compiled trigger.
  bool hasTrigger() const { return trigger_.has_value(); }
  // The trigger window is open (always true for a block without trigger).
  bool active() const { return active_; }
  // The time-out is running.
  bool timerPending() const { return timer_.started(); }
  // The compiled start patterns, in order.
  const std::vector<Regex>& startPatterns() const { return startRe_; }
  // Whether a line a start pattern takes completes the block at once with
  // nothing but that pattern's named groups: no trigger, no short start,
  // data, end or skip pattern, no list, no pattern variable ("v_..."). A
  // block class may then take such lines itself, as ParseLog does for every
  // console line.
  bool takesLinesAlone() const;
  // Adds the patterns of which search() needs one to find something before
  // it does anything with a line (its short start pattern, else its start
  // and skip patterns) and returns true; false, adding nothing, for a block
  // that acts on lines it does not take (a trigger counts every line).
  bool addPassOverPatterns(std::vector<Regex>& into) const;
  // Whether one of the block's patterns may match part of a character
  // ("\C"). Otherwise what its matches take out of a text or leave of it is
  // whole characters of the text's valid stretches (an invalid sequence is
  // a barrier no match crosses): valid UTF-8.
  bool mayCutCharacters() const { return cutsCharacters_; }
  // The longest time-out the timer takes, milliseconds.
  static constexpr double kMaxTimeMs = 2147483647.0;

 protected:
  // Base defaults; the block class then sets name_ and conf_, and calls
  // prepare().
  explicit ParseBlock(ParseHost& server);
  // Reads the section over conf_, writes the debug dump, compiles.
  void prepare();
  void compile();
  // The hook: lines gathered and one group map per recognised line (list
  // blocks: per item). May throw; the gathered data then stays for the
  // next completion.
  virtual void handleData(const Lines& lines, const Data& data) = 0;

  ParseHost& server_;
  std::string name_ = "None";
  Conf conf_;

 private:
  bool checkActive();
  bool reSrch(const Regex& re, std::string_view line);
  GroupMap& filterVars(GroupMap& groups);
  void handleLine(GroupMap groups);
  void handleList();
  void startTimeout();
  // The configured line limits back in force, for an opening line.
  void resetLimits();
  // A pattern found the line: while the start patterns are tried, the
  // configured limits come back in force (once) before its variables apply.
  void openingFound();
  std::string section() const;
  static double num(const Value& v);

  // Compiled patterns; nullopt: the block has no such pattern.
  Regex parseVarRe_;
  std::optional<Regex> listSplitRe_;
  std::optional<Regex> listLineRe_;
  std::optional<Regex> shortStartRe_;
  std::vector<Regex> startRe_;
  std::vector<Regex> dataRe_;
  std::vector<Regex> skipRe_;
  std::optional<Regex> endRe_;
  std::optional<Regex> trigger_;

  // The line limits as configured (prepare); conf_ holds those in force.
  Value configuredMaxLines_;
  Value configuredMaxDataLines_;

  // Run-time state.
  bool cutsCharacters_ = false;
  bool opening_ = false;  // the start patterns are being tried
  bool continues_ = false;
  std::size_t curPos_ = 0;
  std::vector<std::string> listStr_;
  Lines all_;
  Data data_;
  long long dataLineCount_ = 0;
  bool active_ = true;
  double triggerCount_ = 0;
  std::chrono::steady_clock::time_point lastTrigger_{};
  Timer timer_;
};

// --- Player list, connect and disconnect ---

// The answer to the player list command: rebuilds the player map.
class ParsePlayers : public ParseBlock {
 public:
  explicit ParsePlayers(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// A player's login.
class ParseConnect : public ParseBlock {
 public:
  explicit ParseConnect(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// A player's lost connection or kick.
class ParseDisconnect : public ParseBlock {
 public:
  explicit ParseDisconnect(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// --- Chat, commands, saves, start-up ---

// A chat line: to the chat commands, else the chat buffer.
class ParseChat : public ParseBlock {
 public:
  explicit ParseChat(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// A server command a player issued: to the chat commands.
class ParseCommand : public ParseBlock {
 public:
  explicit ParseCommand(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// A completed world save: sends the world-saved announcement.
class ParseSaveComplete : public ParseBlock {
 public:
  explicit ParseSaveComplete(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// The end of start-up.
class ParseStartup : public ParseBlock {
 public:
  explicit ParseStartup(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// --- Display and control ---

// Lines kept out of the console view (list answers); a ping answer.
class ParseHide : public ParseBlock {
 public:
  explicit ParseHide(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// "Unknown console command": a ping answer.
class ParseUnknown : public ParseBlock {
 public:
  explicit ParseUnknown(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// Splits a line into time stamp, level text and message. Every console line
// passes it: while its patterns take lines alone (takesLinesAlone), it reads
// the three groups straight from the match into the room its strings keep,
// with the outcome the general path (groups, completion, handleData) gives.
class ParseLog : public ParseBlock {
 public:
  explicit ParseLog(ParseHost& server);

  bool search(std::string_view text) override;

  // Of the last line that matched: the time (the whole number 0 before the
  // first), the level text ("INFO" before) and the message ("" before).
  Value ts = 0;
  std::string logType = "INFO";
  std::string line;

 protected:
  void handleData(const Lines& lines, const Data& data) override;

 private:
  // Per start pattern: the group numbers of "time", "type" and "line" (-1:
  // none); empty when the general path is taken.
  std::vector<std::array<int, 3>> groups_;
  std::vector<std::size_t> offsets_;
};

// Strips prompt characters, escape sequences and control characters.
class ParseClean : public ParseBlock {
 public:
  explicit ParseClean(ParseHost& server);

  // Removes every match of the first start pattern into `line`; false (and
  // `line` kept) when the block has no start pattern.
  bool search(std::string_view text) override;
  // search() with the cleaned text put in place of `text`: a line with
  // nothing to strip stays as it is, uncopied (`line` is then left alone,
  // else it holds the room `text` had).
  bool cleanInPlace(std::string& text);

  // The last cleaned line.
  std::string line;

 protected:
  void handleData(const Lines&, const Data&) override {}

 private:
  // The first start pattern's test, after a look at the bytes where it is
  // the default one.
  bool mayFind(const Regex& re, std::string_view text) const;
  bool defaultPattern_ = false;
};

// A configured line that restarts the server.
class ParseRestart : public ParseBlock {
 public:
  explicit ParseRestart(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// A configured line that stops the server.
class ParseStop : public ParseBlock {
 public:
  explicit ParseStop(ParseHost& server);

 protected:
  void handleData(const Lines& lines, const Data& data) override;
};

// --- Catalogue ---

// One server's blocks. `blocks` is the ordered list (players, chat, command,
// connect, disconnect, saveComplete, startup, unknown, restart, stop);
// `triggerBlocks` those of it with a trigger, in order. The three single
// blocks stand apart. The host must outlive the set.
struct ParseBlockSet {
  std::vector<std::unique_ptr<ParseBlock>> blocks;
  // The patterns of the blocks marked in `passOver` (same order as
  // `blocks`; see addPassOverPatterns) and of the hide block when
  // `hidePassOver`, joined: a line all of these surely find nothing in
  // passes over those blocks without their own matches. Empty when the
  // patterns cannot be joined.
  std::vector<Regex> passOverRes;
  std::vector<bool> passOver;
  bool hidePassOver = false;
  bool passesOver(std::string_view line) const {
    if (passOverRes.empty()) return false;
    for (const Regex& re : passOverRes)
      if (!re.surelyNoMatch(line)) return false;
    return true;
  }
  std::vector<ParseBlock*> triggerBlocks;
  std::unique_ptr<ParseLog> parseLog;
  std::unique_ptr<ParseClean> parseClean;
  std::unique_ptr<ParseHide> parseHide;
};

// A fresh set for `server`, read from its configuration now: the ordered
// list in catalogue order, then log, clean and hide.
ParseBlockSet makeParseBlocks(ParseHost& server);

}  // namespace kv

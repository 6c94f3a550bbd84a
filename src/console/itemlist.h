#pragma once
// Item tables of the give built-in, and the translation of what a player
// typed into the game's console lines.
//
// The game names every block and item by a name id ("planks", "wool") and
// selects a variant (a colour, a wood kind) by a data value. Players type an
// item either as the game's old numeric id ("5") or as its display name in
// words ("birch wood rovar"); the two tables turn either into a name id:
//
//   idlist    numeric block ids 0-197 (no 36), item ids 256-431 (no 426) and
//             the music discs 2256-2267 -> the name id. A name id may stand
//             under two numbers (a block and its item form: 26 and 355 are
//             both "bed").
//   namelist  a display name in key form (lower-case words joined by "_",
//             apostrophes dropped) -> name id and data value.
//
// Both are constants, built on first use and never changed; any thread may
// read them.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::itemlist {

struct NamedItem {
  std::string_view id;  // the game's name id, always a value of idlist
  int data = 0;         // the game's data value, 0 to 120
};

const std::map<int, std::string_view>& idlist();
const std::map<std::string_view, NamedItem>& namelist();

// Most items one give hands out: nine stacks of 64.
inline constexpr std::int64_t kMaxGiveAmount = 576;
inline constexpr std::int64_t kStackSize = 64;

// The console lines that give `target` the item named by `words` (the words
// after the target, as typed): the item (digits, or words up to the first
// word of digits only), then optional amount, data value and data tag. One
// "give <target> <item> <n>[ <data>][ <tag>]" line per stack of at most 64,
// at most nine; none for an amount of 0 or less. An item found in neither
// table goes out as formed. No state, no side effect.
std::vector<std::string> giveLines(const std::string& target, std::span<const std::string> words);

}  // namespace kv::itemlist

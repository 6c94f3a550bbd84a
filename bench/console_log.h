#pragma once
// The generated console log of the console benchmarks: lines of the test
// game server's format (chat, joins, leaves, noise) from a fixed seed, the
// same on every run.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kvbench {

// `n` console lines of the test game server's format.
inline std::vector<std::string> generate(std::size_t n) {
  std::mt19937 rng(26);
  const char* names[] = {"Steve", "Alex", "Notch_fan", "xX_Miner_Xx", "Kay", "b0b", "Lucia", "Ren"};
  const char* words[] = {"hello",
                         "anyone online?",
                         "where is the castle",
                         "brb",
                         "gg",
                         "need iron, trading diamonds at spawn",
                         "lol"};
  const char* noise[] = {"Can't keep up! Is the server overloaded? Running 2034ms behind",
                         "Saving chunks for level 'ServerLevel[world]'/minecraft:overworld",
                         "ThreadedAnvilChunkStorage: All dimensions are saved",
                         "Villager died, message: 'Villager was slain by Zombie'",
                         "Preparing spawn area: 47%"};
  auto pick = [&](auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
  std::vector<std::string> out;
  out.reserve(n);
  char stamp[64];  // the prefix alone is 33 characters
  while (out.size() < n) {
    std::snprintf(stamp, sizeof stamp, "[%02u:%02u:%02u] [Server thread/INFO]: ", rng() % 24,
                  rng() % 60, rng() % 60);
    const unsigned k = rng() % 100;
    const std::string name = pick(names);
    if (k < 40) {
      out.push_back(std::string(stamp) + "<" + name + "> " + pick(words));
    } else if (k < 50) {
      out.push_back(std::string(stamp) + name + "[/127.0.0." + std::to_string(rng() % 250 + 1) +
                    ":" + std::to_string(40000 + rng() % 20000) + "] logged in with entity id " +
                    std::to_string(rng() % 100000) + " at (1.5, 64.0, -3.5)");
      out.push_back(std::string(stamp) + name + " joined the game");
    } else if (k < 60) {
      out.push_back(std::string(stamp) + name + " lost connection: Disconnected");
      out.push_back(std::string(stamp) + name + " left the game");
    } else {
      out.push_back(std::string(stamp) + pick(noise));
    }
  }
  out.resize(n);
  return out;
}

}  // namespace kvbench

// The item tables and the give translation: the tables' fixed shape, the
// rows whose values are fixed, and the console lines of typed gives.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "console/itemlist.h"

namespace kv {
namespace {

using itemlist::idlist;
using itemlist::namelist;

// Every item name players can type, in key form.
const std::vector<std::string> kNameKeys = {
    "11_disc", "13_disc", "acacia_door", "acacia_door_block", "acacia_fence", "acacia_fence_gate",
    "acacia_leaves", "acacia_sapling", "acacia_wood", "acacia_wood_rovar", "acacia_wood_slab",
    "acacia_wood_stairs", "activator_rail", "air", "allium", "andesite", "anvil", "apple",
    "armor_stand", "arrow", "azure_bluet", "baked_potato", "banner", "barrier", "beacon", "bed",
    "bedrock", "birch_door", "birch_door_block", "birch_fence", "birch_fence_gate",
    "birch_leaves", "birch_sapling", "birch_wood", "birch_wood_rovar", "birch_wood_slab",
    "birch_wood_stairs", "black_carpet", "black_stained_clay", "black_stained_glass",
    "black_stained_glass_pane", "black_wool", "blaze_powder", "blaze_rod", "block_of_coal",
    "blocks_disc", "blue_carpet", "blue_orchid", "blue_stained_clay", "blue_stained_glass",
    "blue_stained_glass_pane", "blue_wool", "boat", "bone", "bone_meal", "book", "book_and_quill",
    "bookshelf", "bottle_o_enchanting", "bow", "bowl", "bread", "brewing_stand", "brick",
    "brick_slab", "brick_stairs", "bricks", "brown_carpet", "brown_mushroom",
    "brown_mushroom_cap", "brown_stained_clay", "brown_stained_glass", "brown_stained_glass_pane",
    "brown_wool", "bucket", "burning_furnace", "cactus", "cactus_green", "cake", "cake_block",
    "carrot", "carrot_on_a_stick", "carrots", "cat_disc", "cauldron", "chainmail_boots",
    "chainmail_chestplate", "chainmail_helmet", "chainmail_leggings", "charcoal", "chest",
    "chirp_disc", "chiseled_quartz_block", "chiseled_red_sandstone", "chiseled_sandstone",
    "chiseled_stone_brick_monster_egg", "chiseled_stone_bricks", "clay", "clock", "clownfish",
    "coal", "coal_ore", "coarse_dirt", "cobblestone", "cobblestone_monster_egg",
    "cobblestone_slab", "cobblestone_stairs", "cobblestone_wall", "cobweb", "coco_beans", "cocoa",
    "command_block", "compass", "cooked_chicken", "cooked_fish", "cooked_mutton",
    "cooked_porkchop", "cooked_rabbit", "cooked_salmon", "cookie",
    "cracked_stone_brick_monster_egg", "cracked_stone_bricks", "crafting_table", "cyan_carpet",
    "cyan_dye", "cyan_stained_clay", "cyan_stained_glass", "cyan_stained_glass_pane", "cyan_wool",
    "dandelion", "dandelion_yellow", "dark_oak_door", "dark_oak_door_block", "dark_oak_fence",
    "dark_oak_fence_gate", "dark_oak_leaves", "dark_oak_sapling", "dark_oak_wood",
    "dark_oak_wood_rovar", "dark_oak_wood_slab", "dark_oak_wood_stairs", "dark_prismarine",
    "daylight_sensor", "dead_shrub", "detector_rail", "diamond", "diamond_axe", "diamond_block",
    "diamond_boots", "diamond_chestplate", "diamond_helmet", "diamond_hoe", "diamond_horse_armor",
    "diamond_leggings", "diamond_ore", "diamond_pickaxe", "diamond_shovel", "diamond_sword",
    "diorite", "dirt", "dispenser", "double_acacia_wood_slab", "double_birch_wood_slab",
    "double_brick_slab", "double_cobblestone_slab", "double_dark_oak_wood_slab",
    "double_jungle_wood_slab", "double_nether_brick_slab", "double_oak_wood_slab",
    "double_quartz_slab", "double_red_sandstone_slab", "double_sandstone_slab",
    "double_spruce_wood_slab", "double_stone_brick_slab", "double_stone_slab", "double_tallgrass",
    "double_wooden_slab", "dragon_egg", "dropper", "egg", "emerald", "emerald_block",
    "emerald_ore", "empty_map", "enchanted_book", "enchanted_golden_apple", "enchantment_table",
    "end_portal", "end_portal_frame", "end_stone", "ender_chest", "ender_pearl", "eye_of_ender",
    "far_disc", "farmland", "feather", "fermented_spider_eye", "fern", "fire", "fire_charge",
    "firework_rocket", "firework_star", "fishing_rod", "flint", "flint_and_steel", "flower_pot",
    "flowing_lava", "flowing_water", "free-standing_banner", "furnace", "ghast_tear", "glass",
    "glass_bottle", "glass_pane", "glistering_melon", "glowing_redstone_ore", "glowstone",
    "glowstone_dust", "gold_block", "gold_ingot", "gold_nugget", "gold_ore", "golden_apple",
    "golden_axe", "golden_boots", "golden_carrot", "golden_chestplate", "golden_helmet",
    "golden_hoe", "golden_horse_armor", "golden_leggings", "golden_pickaxe", "golden_shovel",
    "golden_sword", "granite", "grass", "gravel", "gray_carpet", "gray_dye", "gray_stained_clay",
    "gray_stained_glass", "gray_stained_glass_pane", "gray_wool", "green_carpet",
    "green_stained_clay", "green_stained_glass", "green_stained_glass_pane", "green_wool",
    "gunpowder", "hardened_clay", "hay_bale", "hopper", "ice", "ink_sack",
    "inverted_daylight_sensor", "iron_axe", "iron_bars", "iron_block", "iron_boots",
    "iron_chestplate", "iron_door", "iron_door_block", "iron_helmet", "iron_hoe",
    "iron_horse_armor", "iron_ingot", "iron_leggings", "iron_ore", "iron_pickaxe", "iron_shovel",
    "iron_sword", "iron_trapdoor", "item_frame", "jack_o_lantern", "jukebox", "jungle_door",
    "jungle_door_block", "jungle_fence", "jungle_fence_gate", "jungle_leaves", "jungle_sapling",
    "jungle_wood", "jungle_wood_rovar", "jungle_wood_slab", "jungle_wood_stairs", "ladder",
    "lapis_lazuli", "lapis_lazuli_block", "lapis_lazuli_ore", "large_fern", "lava_bucket", "lead",
    "leather", "leather_boots", "leather_helmet", "leather_pants", "leather_tunic", "lever",
    "light_blue_carpet", "light_blue_dye", "light_blue_stained_clay", "light_blue_stained_glass",
    "light_blue_stained_glass_pane", "light_blue_wool", "light_gray_carpet", "light_gray_dye",
    "light_gray_stained_clay", "light_gray_stained_glass", "light_gray_stained_glass_pane",
    "light_gray_wool", "lilac", "lily_pad", "lime_carpet", "lime_dye", "lime_stained_clay",
    "lime_stained_glass", "lime_stained_glass_pane", "lime_wool", "magenta_carpet", "magenta_dye",
    "magenta_stained_clay", "magenta_stained_glass", "magenta_stained_glass_pane", "magenta_wool",
    "magma_cream", "mall_disc", "map", "mellohi_disc", "melon", "melon_block", "melon_seeds",
    "melon_stem", "milk_bucket", "minecart", "minecart_with_chest", "minecart_with_command_block",
    "minecart_with_furnace", "minecart_with_hopper", "minecart_with_tnt", "mob_head",
    "mob_head_creeper", "mob_head_human", "mob_head_skeleton", "mob_head_wither_skeleton",
    "mob_head_zombie", "monster_spawner", "moss_stone", "mossy_cobblestone_wall",
    "mossy_stone_brick_monster_egg", "mossy_stone_bricks", "mushroom_stew", "mycelium",
    "name_tag", "nether_brick", "nether_brick_fence", "nether_brick_slab", "nether_brick_stairs",
    "nether_portal", "nether_quartz", "nether_quartz_ore", "nether_star", "nether_wart",
    "netherrack", "note_block", "oak_door", "oak_door_block", "oak_fence", "oak_fence_gate",
    "oak_leaves", "oak_sapling", "oak_wood", "oak_wood_rovar", "oak_wood_slab", "oak_wood_stairs",
    "obsidian", "orange_carpet", "orange_dye", "orange_stained_clay", "orange_stained_glass",
    "orange_stained_glass_pane", "orange_tulip", "orange_wool", "oxeye_daisy", "packed_ice",
    "painting", "paper", "peony", "pillar_quartz_block", "pink_carpet", "pink_dye",
    "pink_stained_clay", "pink_stained_glass", "pink_stained_glass_pane", "pink_tulip",
    "pink_wool", "piston", "piston_head", "podzol", "poisonous_potato", "polished_andesite",
    "polished_diorite", "polished_granite", "poppy", "potato", "potatoes", "potion",
    "powered_rail", "prismarine", "prismarine_bricks", "prismarine_crystals", "prismarine_shard",
    "pufferfish", "pumpkin", "pumpkin_pie", "pumpkin_seeds", "pumpkin_stem", "purple_carpet",
    "purple_dye", "purple_stained_clay", "purple_stained_glass", "purple_stained_glass_pane",
    "purple_wool", "quartz_block", "quartz_slab", "quartz_stairs", "rabbit_hide", "rabbit_stew",
    "rabbits_foot", "rail", "raw_beef", "raw_chicken", "raw_fish", "raw_mutton", "raw_porkchop",
    "raw_rabbit", "raw_salmon", "red_carpet", "red_mushroom", "red_mushroom_cap", "red_sand",
    "red_sandstone", "red_sandstone_slab", "red_sandstone_stairs", "red_stained_clay",
    "red_stained_glass", "red_stained_glass_pane", "red_tulip", "red_wool", "redstone",
    "redstone_block", "redstone_comparator", "redstone_comparator_active",
    "redstone_comparator_inactive", "redstone_lamp_active", "redstone_lamp_inactive",
    "redstone_ore", "redstone_repeater", "redstone_repeater_block_off",
    "redstone_repeater_block_on", "redstone_torch_off", "redstone_torch_on", "redstone_wire",
    "rose_bush", "rose_red", "rotten_flesh", "saddle", "sand", "sandstone", "sandstone_slab",
    "sandstone_stairs", "sea_lantern", "shears", "sign", "slime_block", "slimeball",
    "smooth_red_sandstone", "smooth_sandstone", "snow", "snow_block", "snowball", "soul_sand",
    "spawn_bat", "spawn_blaze", "spawn_cave_spider", "spawn_chicken", "spawn_cow",
    "spawn_creeper", "spawn_enderman", "spawn_endermite", "spawn_ghast", "spawn_guardian",
    "spawn_horse", "spawn_magma_cube", "spawn_mooshroom", "spawn_ocelot", "spawn_pig",
    "spawn_pigman", "spawn_rabbit", "spawn_sheep", "spawn_silverfish", "spawn_skeleton",
    "spawn_slime", "spawn_spider", "spawn_squid", "spawn_villager", "spawn_witch", "spawn_wolf",
    "spawn_zombie", "spider_eye", "sponge", "spruce_door", "spruce_door_block", "spruce_fence",
    "spruce_fence_gate", "spruce_leaves", "spruce_sapling", "spruce_wood", "spruce_wood_rovar",
    "spruce_wood_slab", "spruce_wood_stairs", "stal_disc", "standing_sign_block", "steak",
    "stick", "sticky_piston", "still_lava", "still_water", "stone", "stone_axe",
    "stone_brick_monster_egg", "stone_brick_slab", "stone_brick_stairs", "stone_bricks",
    "stone_button", "stone_hoe", "stone_monster_egg", "stone_pickaxe", "stone_pressure_plate",
    "stone_shovel", "stone_slab", "stone_sword", "strad_disc", "string", "sugar", "sugar_canes",
    "sunflower", "tnt", "torch", "trapped_chest", "tripwire", "tripwire_hook", "vines",
    "wait_disc", "wall-mounted_banner", "wall-mounted_sign_block", "ward_disc", "water_bucket",
    "weighted_pressure_plate_heavy", "weighted_pressure_plate_light", "wet_sponge", "wheat",
    "wheat_crops", "wheat_seeds", "white_carpet", "white_stained_clay", "white_stained_glass",
    "white_stained_glass_pane", "white_tulip", "white_wool", "wooden_axe", "wooden_button",
    "wooden_hoe", "wooden_pickaxe", "wooden_pressure_plate", "wooden_shovel", "wooden_slab",
    "wooden_sword", "wooden_trapdoor", "written_book", "yellow_carpet", "yellow_stained_clay",
    "yellow_stained_glass", "yellow_stained_glass_pane", "yellow_wool",
};

TEST(ItemList, IdListHasExactlyTheGameIds) {
  std::set<int> expected;
  for (int i = 0; i <= 197; ++i)
    if (i != 36) expected.insert(i);
  for (int i = 256; i <= 431; ++i)
    if (i != 426) expected.insert(i);
  for (int i = 2256; i <= 2267; ++i) expected.insert(i);
  std::set<int> got;
  for (const auto& [id, name] : idlist()) got.insert(id);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(idlist().size(), 384u);
}

TEST(ItemList, IdListRows) {
  const std::vector<std::pair<int, std::string>> rows = {
      {0, "air"},          {1, "stone"},    {5, "planks"},       {35, "wool"},
      {276, "diamond_sword"}, {351, "dye"}, {383, "spawn_egg"},  {397, "skull"},
      {2256, "record_13"}, {2267, "record_wait"}, {26, "bed"},   {355, "bed"}};
  for (const auto& [id, name] : rows) {
    ASSERT_TRUE(idlist().count(id)) << id;
    EXPECT_EQ(idlist().at(id), name) << id;
  }
}

TEST(ItemList, NameListHasExactlyTheListedKeys) {
  std::vector<std::string> got;
  for (const auto& [key, item] : namelist()) got.emplace_back(key);
  EXPECT_EQ(got, kNameKeys);  // both in byte order
  EXPECT_EQ(namelist().size(), 584u);
}

TEST(ItemList, NameListValuesAreGameIdsAndDataValues) {
  std::set<std::string_view> ids;
  for (const auto& [id, name] : idlist()) ids.insert(name);
  for (const auto& [key, item] : namelist()) {
    EXPECT_TRUE(ids.count(item.id)) << key << " -> " << item.id;
    EXPECT_GE(item.data, 0) << key;
    EXPECT_LE(item.data, 120) << key;
    for (char c : key)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
          << key;
    EXPECT_EQ(key.find("__"), std::string_view::npos) << key;
    EXPECT_NE(key.front(), '_') << key;
    EXPECT_NE(key.back(), '_') << key;
  }
}

TEST(ItemList, NameListRows) {
  struct Row {
    std::string key, id;
    int data;
  };
  const std::vector<Row> rows = {
      {"stone", "stone", 0},
      {"granite", "stone", 1},
      {"oak_wood_rovar", "planks", 0},
      {"birch_wood_rovar", "planks", 2},
      {"light_gray_wool", "wool", 8},
      {"poppy", "red_flower", 0},
      {"jack_o_lantern", "lit_pumpkin", 0},
      {"rabbits_foot", "rabbit_foot", 0},
      {"bottle_o_enchanting", "experience_bottle", 0},
      {"bone_meal", "dye", 15},
      {"enchanted_golden_apple", "golden_apple", 1},
      {"mob_head_creeper", "skull", 4},
      {"spawn_guardian", "spawn_egg", 68},
      {"11_disc", "record_11", 0},
      {"wall-mounted_banner", "wall_banner", 0},
      {"diamond_sword", "diamond_sword", 0},
  };
  for (const Row& r : rows) {
    const auto it = namelist().find(r.key);
    ASSERT_NE(it, namelist().end()) << r.key;
    EXPECT_EQ(it->second.id, r.id) << r.key;
    EXPECT_EQ(it->second.data, r.data) << r.key;
  }
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if (line.empty()) return out;
  for (;;) {
    const std::size_t sp = line.find(' ', start);
    out.push_back(line.substr(start, sp - start));
    if (sp == std::string::npos) return out;
    start = sp + 1;
  }
}

TEST(GiveLines, TypedItemsBecomeStacksOfGameIds) {
  struct Case {
    std::string typed;
    std::vector<std::string> lines;
  };
  const std::string s64 = "give P stone 64";
  const std::vector<Case> cases = {
      {"5 3", {"give P planks 3"}},
      {"Diamond Sword", {"give P diamond_sword 64"}},
      {"light gray wool 10", {"give P wool 10 8"}},
      {"Light Gray Wool 10 3", {"give P light_gray_wool 10 3"}},
      {"rabbit's foot 2", {"give P rabbit_foot 2"}},
      {"jack o lantern 1", {"give P lit_pumpkin 1"}},
      {"jack o'lantern", {"give P jack_olantern 64"}},
      {"mob head (creeper) 1", {"give P mob_head__creeper_ 1"}},
      {"spawn guardian 1", {"give P spawn_egg 1 68"}},
      {"stone 130", {s64, s64, "give P stone 2"}},
      {"stone 1000", {s64, s64, s64, s64, s64, s64, s64, s64, s64}},
      {"stone 576", {s64, s64, s64, s64, s64, s64, s64, s64, s64}},
      {"stone 65", {s64, "give P stone 1"}},
      {"stone 0", {}},
      {"stone -5", {"give P stone_-5 64"}},
      {"1 abc", {s64}},
      {"1 -5", {}},
      {"9999 5", {"give P 9999 5"}},
      {"35 10 14", {"give P wool 10 14"}},
      {"35 10 0", {"give P wool 10 0"}},  // a typed 0 is written
      {"Stone 64 x y z", {"give P stone 64 x y"}},
      {"Stone 64 x", {"give P stone 64 x"}},
      {"stone 2 3 tag", {"give P stone 2 3 tag"}},
      {"bone meal 1", {"give P dye 1 15"}},
      {"granite 1 0", {"give P granite 1 0"}},  // typed data: no look-up
      {"0005", {"give P planks 64"}},
      {"2267", {"give P record_wait 64"}},
      {"36", {"give P 36 64"}},
      // Amounts beyond every integer saturate.
      {"1 99999999999999999999999", {s64, s64, s64, s64, s64, s64, s64, s64, s64}},
      {"1 -99999999999999999999999", {}},
      {"99999999999999999999999", {"give P 99999999999999999999999 64"}},
      {"1 +2", {"give P stone 2"}},
      {"ÄPFEL", {"give P Äpfel 64"}},  // ASCII lower-casing only
  };
  for (const Case& c : cases) {
    const std::vector<std::string> w = words(c.typed);
    std::vector<std::string> expected = c.lines;
    EXPECT_EQ(itemlist::giveLines("P", w), expected) << c.typed;
  }
}

TEST(GiveLines, NoWordsNoLines) {
  EXPECT_TRUE(itemlist::giveLines("P", {}).empty());
}

}  // namespace
}  // namespace kv

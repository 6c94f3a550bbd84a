// What every unpack is checked for, also one whose member names are trusted:
// the archive's bounds (members, and the bytes they claim against the free
// space of the target file system) in both modes, and in single-user mode
// the links a trusted plugin archive could write through. Archives are
// crafted (claimed sizes, 200,000 members) and unpacked by the real unzip,
// so a check that lets one through shows as files on disk.

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <thread>

#include "instance/instance_fixture.h"
#include "support/fake_useragent.h"
#include "support/files.h"
#include "support/zipcraft.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::writeFile;

// Every entry below `dir`, relative, sorted; links as "name -> target".
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  if (!sfs::exists(dir)) return out;
  for (auto it = sfs::recursive_directory_iterator(dir); it != sfs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) rel += " -> " + sfs::read_symlink(it->path()).string();
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The bytes an unprivileged account may write on the file system of `dir`.
std::uint64_t freeBytes(const std::string& dir) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(dir.c_str(), &st), 0) << dir;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class UnpackBounds : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    sv = s->svDir();
    sfs::create_directories(sv);
    lines();
  }
  void TearDown() override {
    s.reset();
    InstanceTest::TearDown();
  }

  void unpackCommand(const std::string& cmd) {
    Global::Settings st = Global::current();
    st.unpackCmd = cmd;
    Global::apply(st);
  }

  void collectUnpack() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s->unpackProc && std::chrono::steady_clock::now() < end) {
      s->getUnpackStatus();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing between polls
    }
    ASSERT_FALSE(s->unpackProc) << "the unpack did not end";
  }

  struct Case {
    std::string name;
    // Writes the archive; gets the free space measured just before.
    std::function<void(const std::string& path, std::uint64_t free)> make;
    // The warning's text after "Refusing to unpack a.zip: "; a regular
    // expression, since the free space moves while other tests write. None:
    // the archive is accepted.
    std::optional<std::string> refusal;
  };

  // An archive of small members that claim these sizes.
  static void claims(const std::string& path, std::vector<std::uint64_t> sizes) {
    std::vector<ZipEntry> entries;
    int i = 0;
    for (std::uint64_t n : sizes)
      entries.push_back({"f" + std::to_string(i++), "xyz", ZipEntry::File, n});
    writeZip(path, entries);
  }

  static std::vector<Case> cases() {
    const std::string bytesRefusal =
        R"(([0-9]+) bytes unpacked, more than 95 % of the ([0-9]+) bytes free)";
    return {
        {"one member claims more than the free space",
         [](const std::string& p, std::uint64_t free) { claims(p, {free + free / 10}); },
         bytesRefusal},
        {"members that add up to more than the free space",
         [](const std::string& p, std::uint64_t free) {
           claims(p, {free / 5 * 3, free / 5 * 3});
         },
         bytesRefusal},
        {"claims that reach into the last twentieth",
         [](const std::string& p, std::uint64_t free) { claims(p, {free / 100 * 99}); },
         bytesRefusal},
        {"claims that wrap past 64 bits",
         [](const std::string& p, std::uint64_t) {
           claims(p, {kMax, 2});
         },
         std::to_string(kMax) + " bytes unpacked, more than 95 % of the [0-9]+ bytes free"},
        {"200,000 members",
         [](const std::string& p, std::uint64_t) { writeZipOfEmptyFiles(p, 200'000); },
         "200000 members, more than 100000"},
        {"100,001 members",
         [](const std::string& p, std::uint64_t) { writeZipOfEmptyFiles(p, 100'001); },
         "100001 members, more than 100000"},
        {"100,000 members",
         [](const std::string& p, std::uint64_t) { writeZipOfEmptyFiles(p, 100'000); },
         std::nullopt},
        {"claims of half the free space",
         [](const std::string& p, std::uint64_t free) {
           claims(p, {free / 4, free / 4});
         },
         std::nullopt},
    };
  }

  // Runs the table with the member check on and skipped.
  void runTable() {
    for (const bool skip : {false, true}) {
      for (const Case& c : cases()) {
        const std::string what = c.name + (skip ? " (member check skipped)" : "");
        sfs::remove_all(sv);
        sfs::create_directories(sv);
        c.make(sv + "/a.zip", freeBytes(sv));
        // A refused archive meets the real unzip if the check lets it by.
        unpackCommand(c.refusal ? "/usr/bin/unzip -qo {FILE}" : "/bin/true {FILE}");
        lines();
        const auto r = s->startUnpack("a.zip", "", skip);
        if (!c.refusal) {
          EXPECT_EQ(r, std::nullopt) << what << ": " << ::testing::PrintToString(lines());
          collectUnpack();
          continue;
        }
        EXPECT_EQ(r, std::optional<std::string>("invalid")) << what;
        EXPECT_FALSE(s->unpackProc) << what;
        collectUnpack();
        EXPECT_EQ(tree(sv), std::vector<std::string>{"a.zip"}) << what;
        const auto l = lines();
        ASSERT_FALSE(l.empty()) << what;
        const std::regex want("WARNING server 7: Refusing to unpack a\\.zip: " + *c.refusal);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l.back(), m, want)) << what << ": " << l.back();
        if (m.size() == 3) {
          // The figures: the claimed total against the free space.
          const std::uint64_t total = std::stoull(m[1]);
          const std::uint64_t free = std::stoull(m[2]);
          EXPECT_GT(total, free / 20 * 19) << what << ": " << l.back();
          EXPECT_GT(free, 0u) << what;
        }
      }
    }
  }

  Row row;
  MinecraftInstance::Ptr s;
  std::string sv;
};

TEST_F(UnpackBounds, RefusedWithTheFiguresAndNothingUnpacked) {
  runTable();
}

TEST_F(UnpackBounds, AnArchiveThatCannotBeReadIsRefusedAlsoWhenTrusted) {
  // Its bounds are unknown, so nothing vouches for what it unpacks to.
  writeFile(sv + "/fake.zip", "not a zip archive");
  for (const bool skip : {false, true}) {
    EXPECT_EQ(s->startUnpack("fake.zip", "", skip), std::optional<std::string>("invalid"));
    EXPECT_FALSE(s->unpackProc);
    const auto l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), "WARNING server 7: Cannot check archive: fake.zip");
  }
}

class UnpackBoundsMultiUser : public UnpackBounds {
 protected:
  void SetUp() override {
    UnpackBounds::SetUp();
    ua = std::make_shared<FakeUserAgent>(serversDir());
    use = std::make_unique<UseUserAgent>(ua);
  }
  void TearDown() override {
    use.reset();
    UnpackBounds::TearDown();
  }
  std::shared_ptr<FakeUserAgent> ua;
  std::unique_ptr<UseUserAgent> use;
};

TEST_F(UnpackBoundsMultiUser, RefusedWithTheFiguresAndNothingUnpacked) {
  runTable();
}

TEST_F(UnpackBoundsMultiUser, TheCentralDirectoryIsReadUnderTheAccount) {
  writeZipOfEmptyFiles(sv + "/a.zip", 200'000);
  ua->clearCalls();
  EXPECT_EQ(s->startUnpack("a.zip"), std::optional<std::string>("invalid"));
  // Its size, then its end and its central directory each in one stream;
  // neither the listing nor the unpack starts.
  const auto stats = ua->callsOf("fileStat");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].args[0], "a.zip");
  const auto reads = ua->callsOf("fileOpenRead");
  EXPECT_GE(reads.size(), 1u);
  EXPECT_LE(reads.size(), 3u);
  for (const auto& c : reads) EXPECT_EQ(c.args[0], "a.zip");
  EXPECT_TRUE(ua->callsOf("zipList").empty());
  EXPECT_TRUE(ua->callsOf("runCmd").empty());

  // A stream that cannot be opened: the archive cannot be checked.
  writeZip(sv + "/b.zip", {{"b", "b"}});
  ua->fail("fileOpenRead", 13, "Permission denied");
  lines();
  EXPECT_EQ(s->startUnpack("b.zip", "", true), std::optional<std::string>("invalid"));
  const auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "DEBUG server 7: Archive listing failed: [Errno 13] Permission denied");
  EXPECT_EQ(l[1], "WARNING server 7: Cannot check archive: b.zip");
}

// --- trusted plugin archives (the daemon's own executable directory) ---

class TrustedPluginArchive : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    const std::string jars = tmp.sub("jars");
    sfs::create_directories(jars);
    sfs::copy_file(std::string(KV_FIXTURES_DIR) + "/serverconf/default_server.conf",
                   jars + "/default_server.conf");
    writeFile(jars + "/game.jar.conf", "[plugins]\n");
    Global::Settings st = Global::current();
    st.jarDir = jars;
    st.defaultConfigFile = jars + "/default_server.conf";
    st.configsFile = jars + "/server_configs.conf";
    st.unpackCmd = "/usr/bin/unzip -qo {FILE}";
    Global::apply(st);
    Global::advanced.unpackTimerIval = 20;
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    // The server takes its executable from the daemon's directory: its
    // plugin archives are the operator's, their names go unchecked.
    ASSERT_EQ(s->cfg->jardir, Global::jarDir);
    repo = s->cfg->pluginRepoDir();
    pdir = s->svDir() + "/plugins";
    outside = tmp.sub("outside");
    log->take();
  }
  void TearDown() override {
    s.reset();
    InstanceTest::TearDown();
  }

  Row row;
  MinecraftInstance::Ptr s;
  std::string repo, pdir, outside;
};

TEST_F(TrustedPluginArchive, WritesNothingThroughALink) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> members;
    bool packLinked;  // plugins/Pack -> outside before the install
  };
  const std::string out = tmp.sub("outside");
  const std::vector<Case> cases = {
      {"a file below a linked directory", {{"Pack/config.yml", "x"}}, true},
      {"a directory entry of a linked directory",
       {{"Pack/", "", ZipEntry::Dir}, {"Pack/config.yml", "x"}},
       true},
      {"a link member, then a file through it",
       {{"l", out, ZipEntry::Link}, {"l/config.yml", "x"}},
       false},
      {"a link member alone", {{"l", out, ZipEntry::Link}}, false},
  };
  for (const Case& c : cases) {
    sfs::remove_all(pdir);
    sfs::remove_all(outside);
    sfs::create_directories(pdir);
    sfs::create_directories(outside);
    if (c.packLinked) sfs::create_directory_symlink(outside, pdir + "/Pack");
    sfs::create_directories(repo);
    writeZip(repo + "/Pack.zip", c.members);
    log->take();
    EXPECT_FALSE(addPlugin(*s, "Pack.zip")) << c.name;
    EXPECT_TRUE(log->has("INFO server 7: Failed to start unpack: invalid")) << c.name;
    EXPECT_FALSE(s->unpackProc) << c.name;
    // Give an unpack that was started anyway the time to write.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->unpackProc && std::chrono::steady_clock::now() < end) {
      s->getUnpackStatus();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing between polls
    }
    EXPECT_TRUE(tree(outside).empty()) << c.name << ": " << ::testing::PrintToString(tree(outside));
    std::vector<std::string> want{"Pack.zip"};
    if (c.packLinked) want.push_back("Pack -> " + outside);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(pdir), want) << c.name;
  }
}

}  // namespace
}  // namespace kv::test

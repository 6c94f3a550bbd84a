// Files an instance writes whole under a temporary name and renames into
// place (the forced settings, a JAR copied from the daemon's store), with
// names as long as the system allows: the temporary file must fit beside
// them.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/fs.h"
#include "instance/instance_fixture.h"
#include "support/files.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// A name of `n` bytes ending in `ext`.
std::string nameOf(std::size_t n, const std::string& ext) {
  // `n` must be at least `ext.size()`, since the unsigned subtraction would wrap otherwise. For
  // 255 and ".properties" (11 bytes) it gives 244 fill bytes plus the ending.
  return std::string(n - ext.size(), 'n') + ext;
}

// 255 bytes is the usual Linux limit for one file name, so these leave room for 8, 5, 1 and 0 more
// bytes: a suffix simply appended to the full name fits at some lengths and not at others.
const std::size_t kLengths[] = {247, 250, 254, 255};

class LongNames : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    sfs::create_directories(jarDir());
    Global::Settings st = Global::current();
    st.jarDir = jarDir();
    Global::apply(st);
    writeFile(jarDir() + "/game.jar.conf", "[config]\nname = Game\nservers = *\ndaemons = *\n");
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    sv = s->svDir();
    sfs::create_directories(sv);
  }
  void TearDown() override {
    s.reset();
    InstanceTest::TearDown();
  }
  std::string jarDir() const { return tmp.sub("jar"); }

  Row row;
  MinecraftInstance::Ptr s;
  std::string sv;
};

TEST_F(LongNames, ForcedSettingsFile) {
  for (std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string name = nameOf(n, ".properties");
    writeFile(
        jarDir() + "/game.jar.conf",
        "[config]\nname = Game\nservers = *\ndaemons = *\n[force_config]\nconfigFile = " + name +
            "\nsearch1 = ^motd=\nreplace1 = motd=forced\nsearch2 =\nreplace2 =\nsearch3 =\n"
            "replace3 =\nsearch4 =\nreplace4 =\n");
    // The settings file has just been rewritten with this pass's name, so the configuration is
    // built anew; the one in place came from earlier content.
    s->cfg = std::make_unique<SvConfig>(s.get(), "game.jar");
    writeFile(sv + "/" + name, "motd=x\nlevel=1\n");
    ASSERT_NO_THROW(s->fixConfig());
    // Only the line matching `^motd=` changes, "level=1" is kept, and the result ends without the
    // input's final newline.
    EXPECT_EQ(readFile(sv + "/" + name), "motd=forced\nlevel=1");
    EXPECT_EQ(fs::listdir(sv), std::vector<std::string>{name}) << "no file left behind";
    // The listing above expects exactly one entry, so each pass must leave the directory empty for
    // the next length.
    sfs::remove(sv + "/" + name);
  }
}

TEST_F(LongNames, JarCopiedFromTheStore) {
  tmp.write("store/src.jar", "jar bytes");
  sfs::create_directories(sv + "/jar");
  for (std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string name = nameOf(n, ".jar");
    ASSERT_NO_THROW(s->files()->installCopy(tmp.sub("store/src.jar"), sv + "/jar/" + name));
    EXPECT_EQ(readFile(sv + "/jar/" + name), "jar bytes");
    EXPECT_EQ(fs::listdir(sv + "/jar"), std::vector<std::string>{name}) << "no file left behind";
    // Otherwise the next length's listing would hold two names.
    sfs::remove(sv + "/jar/" + name);
  }
}

}  // namespace
}  // namespace kv::test

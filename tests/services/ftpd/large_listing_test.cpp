// Listings of large directories in every file-system mode: LIST, NLST, MLSD
// and STAT of a directory with more entries than the user agent program
// takes on one command line show every entry once; through the user agent
// the status comes in few requests (not one per entry) while other sessions
// are served; a status request that fails as a whole ends the listing as a
// failure, never as an empty "226".

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ftp_modes.h"
#include "transfer_support.h"

namespace kv::test {
namespace {

constexpr const char* kStarting = "125 Data connection already open. Transfer starting.";
constexpr const char* kDone = "226 Transfer complete.";

std::string entryName(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "f%04d", i);
  return b;
}

std::vector<std::string> replyLines(const std::string& reply) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = reply.find('\n', start);
    out.push_back(reply.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// Gives the service's listening socket on `port` (in this process) a small
// send buffer of fixed size, which the data connection it accepts inherits.
// Left to itself the kernel grows a send buffer as the peer acknowledges,
// and a listing could then end into it before its reader has read. False
// when there is no such socket.
bool fixSendBufferOfListener(int port) {
  bool found = false;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port)
      continue;
    const int small = 4096;
    found = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
  }
  ::closedir(d);
  return found;
}

// How often each name stands at the end of a line (after the last blank).
std::map<std::string, int> namesAtEnd(const std::vector<std::string>& lines) {
  std::map<std::string, int> seen;
  for (const auto& l : lines) ++seen[l.substr(l.rfind(' ') + 1)];
  return seen;
}

class FtpLargeListing : public FtpModeTest {
 protected:
  // `pad` lengthens every name (more bytes for the same entries).
  void fill(int n, std::size_t pad = 0) {
    pad_ = std::string(pad, 'n');
    mkdirIn("big");
    for (int i = 0; i < n; ++i) put("big/" + entryName(i) + pad_, "x");
  }

  // The replies of a listing command over a passive data connection opened
  // first, and its data.
  std::pair<std::string, std::string> viaData(FtpClient& c, const std::string& cmd) {
    DataConn d(pasvPort(c.ask("PASV")));
    EXPECT_TRUE(d.connected());
    EXPECT_EQ(c.ask("NOOP"), "200 NOOP command successful.");
    const std::string first = c.ask(cmd);
    if (first != kStarting) return {first, ""};
    const std::string data = d.readAll();
    return {first + "\n" + c.reply(), data};
  }

  void expectEveryEntryOnce(const std::vector<std::string>& lines, int n) {
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(n));
    const auto seen = namesAtEnd(lines);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto it = seen.find(entryName(i) + pad_);
      if (it == seen.end() || it->second != 1) {
        ADD_FAILURE() << entryName(i) << " listed " << (it == seen.end() ? 0 : it->second)
                      << " times";
        return;
      }
    }
  }

  // Status requests so far: list calls and single-path calls.
  int listRequests() const {
    if (fake_) return static_cast<int>(fake_->callsOf("fileStatList").size());
    return client_ ? client_->lists.load() : 0;
  }
  int singleRequests() const {
    if (fake_) return static_cast<int>(fake_->callsOf("fileStat").size());
    return client_ ? client_->single.load() : 0;
  }
  void clearCounts() {
    if (fake_) fake_->clearCalls();
    if (client_) client_->lists = client_->single = 0;
  }

  std::string pad_;
};

using FtpListingFailure = FtpLargeListing;

TEST_P(FtpLargeListing, EveryEntryOfAThousandOnce) {
  constexpr int kEntries = 1000;
  fill(kEntries);
  startIn();
  auto c = login();
  {
    auto [r, data] = viaData(*c, "LIST big");
    EXPECT_EQ(r, std::string(kStarting) + "\n" + kDone);
    SCOPED_TRACE("LIST");
    expectEveryEntryOnce(dataLines(data), kEntries);
  }
  {
    auto [r, data] = viaData(*c, "NLST big");
    EXPECT_EQ(r, std::string(kStarting) + "\n" + kDone);
    SCOPED_TRACE("NLST");
    expectEveryEntryOnce(dataLines(data), kEntries);
  }
  {
    auto [r, data] = viaData(*c, "MLSD big");
    EXPECT_EQ(r, std::string(kStarting) + "\n" + kDone);
    SCOPED_TRACE("MLSD");
    expectEveryEntryOnce(dataLines(data), kEntries);
  }
  {
    auto lines = replyLines(c->ask("STAT big"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "213-Status of \"/big\":");
    EXPECT_EQ(lines.back(), "213 End of status.");
    SCOPED_TRACE("STAT");
    expectEveryEntryOnce(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), kEntries);
  }
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
}

// Through the user agent an MLSD of 2,000 entries costs a handful of status
// requests, each for as many names as the program takes, and the service
// goes on serving others while the client has not read the listing.
TEST_P(FtpLargeListing, MlsdAsksInBatchesWhileOthersAreServed) {
  constexpr int kEntries = 2000;
  // About 600 KB of lines: more than the sockets' buffers take before the
  // reader reads.
  fill(kEntries, 200);
  startIn();
  auto c = login();
  auto other = login();
  const int port = pasvPort(c->ask("PASV"));
  // Small buffers of fixed size at both ends: the listing can get only a
  // little ahead of the reader.
  ASSERT_TRUE(fixSendBufferOfListener(port)) << "no listening socket on port " << port;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  DataConn d(fd, DataConn::Adopt{});
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
  clearCounts();
  ASSERT_EQ(c->ask("MLSD big"), kStarting);
  std::string data = d.readSome(64);
  ASSERT_EQ(data.size(), 64u);
  // Another session is answered while this listing waits for its reader.
  EXPECT_EQ(other->ask("NOOP"), "200 NOOP command successful.");
  pollfd p{c->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the listing ended before its reader read it";
  data += d.readAll();
  EXPECT_EQ(c->reply(), kDone);
  expectEveryEntryOnce(dataLines(data), kEntries);
  if (multi()) {
    const int most =
        (kEntries + static_cast<int>(kUaStatPaths) - 1) / static_cast<int>(kUaStatPaths);
    EXPECT_LE(listRequests(), most);
    EXPECT_GE(listRequests(), 1);
    EXPECT_LE(singleRequests(), 2) << "the directory itself, not each entry";
  }
}

// A status request that the user agent refuses as a whole ends LIST and
// MLSD with the failure reply and an error in the log, and STAT of the
// directory with a 550: no listing passes as complete with entries missing.
TEST_P(FtpListingFailure, ARefusedStatusRequestFailsTheListing) {
  fill(300);
  startIn();
  auto c = login();
  fake_->fail("fileStatList", EINVAL, "Too many arguments");
  for (const char* cmd : {"LIST big", "MLSD big"}) {
    SCOPED_TRACE(cmd);
    auto [r, data] = viaData(*c, cmd);
    EXPECT_EQ(r, std::string(kStarting) + "\n426 Internal error; transfer aborted.");
    EXPECT_EQ(data, "");
  }
  EXPECT_TRUE(logMatches(*log, "ERROR .*LIST failed: listing failed: .*Too many arguments"))
      << logText(*log);
  EXPECT_TRUE(logMatches(*log, "ERROR .*MLSD failed: listing failed: .*Too many arguments"))
      << logText(*log);
  EXPECT_EQ(c->ask("STAT big").substr(0, 4), "550 ");
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpLargeListing, ::testing::Values("standard", "fake", "real"),
                         modeName);
INSTANTIATE_TEST_SUITE_P(Modes, FtpListingFailure, ::testing::Values("fake"), modeName);

}  // namespace
}  // namespace kv::test

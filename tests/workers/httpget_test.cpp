// The downloader's pure rules: response headers line by line, which
// addresses count as local, and temporary names within the name limit.

#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "workers/httpget.h"

namespace kv {
namespace {

using Step = HttpResponseHeaders::Step;

// Lines go one by one into a parser that keeps the status and length between calls, with or
// without their line ending. A blank line closes a header block, and the answer there depends on
// the status: Start for a 200, Next for a 100 or for a redirect with a location, Refuse for a 302
// without one.
TEST(HttpResponseHeaders, LineByLine) {
  struct Case {
    std::string title;
    bool fromHttps;
    std::vector<std::string> lines;
    // One step per line. The https to http case has no blank line because the refusal already
    // comes at the Location line.
    std::vector<Step> steps;
    // 0 also stands for a length that is unusable: 99999999999999999999 does not fit in 64 bits,
    // so it reads as 0. The 5 of a followed redirect must not carry over to the 200 after it.
    std::uint64_t announced;
    std::string refused;  // its beginning
  };
  const Step N = Step::Next, S = Step::Start, R = Step::Refuse;
  const std::vector<Case> cases = {
      {"plain 200",
       false,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"},
       {N, N, S},
       10,
       ""},
      {"no length", false, {"HTTP/1.1 200 OK\r\n", "\r\n"}, {N, S}, 0, ""},
      {"plus sign", false, {"HTTP/1.1 200 OK", "Content-Length: +10", ""}, {N, N, S}, 0, ""},
      {"blank inside", false, {"HTTP/1.1 200 OK", "Content-Length: 1 0", ""}, {N, N, S}, 0, ""},
      {"hex", false, {"HTTP/1.1 200 OK", "Content-Length: 0x10", ""}, {N, N, S}, 0, ""},
      {"too big",
       false,
       {"HTTP/1.1 200 OK", "content-length: 99999999999999999999", ""},
       {N, N, S},
       0,
       ""},
      {"chunked ignores the length",
       false,
       {"HTTP/1.1 200 OK", "Content-Length: 10", "Transfer-Encoding: gzip, Chunked", ""},
       {N, N, N, S},
       0,
       ""},
      {"interim then final",
       false,
       {"HTTP/1.1 100 Continue", "", "HTTP/1.1 200 OK", ""},
       {N, N, N, S},
       0,
       ""},
      {"redirect followed",
       false,
       {"HTTP/1.1 302 Found", "Location: http://x/", "Content-Length: 5", "", "HTTP/1.1 200 OK",
        ""},
       {N, N, N, N, N, S},
       0,
       ""},
      {"redirect without location", false, {"HTTP/1.1 302 Found", ""}, {N, R}, 0, "HTTP 302 Found"},
      {"error status", false, {"HTTP/1.1 404 Not Found", ""}, {N, R}, 0, "HTTP 404 Not Found"},
      {"no status line", false, {"Content-Length: 3", ""}, {N, R}, 3, "HTTP 0"},
      {"https to http",
       true,
       {"HTTP/1.1 301 Moved", "Location: HTTP://x/"},
       {N, R},
       0,
       "redirect from https to http refused"},
      {"https to relative", true, {"HTTP/1.1 301 Moved", "Location: /other", ""}, {N, N, N}, 0, ""},
      {"http to https",
       false,
       {"HTTP/1.1 301 Moved", "Location: https://x/", ""},
       {N, N, N},
       0,
       ""},
      {"trailers after the start",
       false,
       {"HTTP/1.1 200 OK", "", "X-Trailer: 1", "", "HTTP/1.1 200 OK", ""},
       {N, S, N, N, N, N},
       0,
       ""},
  };
  for (const Case& c : cases) {
    HttpResponseHeaders h;
    std::vector<Step> steps;
    for (const std::string& l : c.lines) steps.push_back(h.line(l, c.fromHttps));
    EXPECT_EQ(steps, c.steps) << c.title;
    EXPECT_EQ(h.announced(), c.announced) << c.title;
    // rfind with position 0 matches only at the beginning, so an empty entry accepts any text.
    EXPECT_EQ(h.refused.rfind(c.refused, 0), 0u) << c.title << ": " << h.refused;
  }
}

TEST(HttpLocalAddress, LoopbackLinkLocalAndUnspecified) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"0.0.0.0", true},
      {"169.254.169.254", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fe80::1%eth0", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.1.1", true},
      {"[::1]", true},
      {"10.0.0.1", false},
      {"192.168.1.1", false},
      {"8.8.8.8", false},
      {"169.255.0.1", false},
      {"128.0.0.1", false},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:8.8.8.8", false},
      {"", false},
      {"localhost", false},
  };
  for (const auto& [ip, local] : cases) EXPECT_EQ(httpLocalAddress(ip), local) << ip;
}

TEST(HttpHops, NoRedirectFromOutsideToALocalAddress) {
  struct Case {
    std::vector<std::string> ips;
    std::vector<bool> allowed;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1", "127.0.0.1", "::1"}, {true, true, true}},
      {{"203.0.113.5", "127.0.0.1"}, {true, false}},
      {{"203.0.113.5", "198.51.100.7", "169.254.169.254"}, {true, true, false}},
      {{"127.0.0.1", "203.0.113.5", "::ffff:127.0.0.1"}, {true, true, false}},
      {{"203.0.113.5", "fe80::1"}, {true, false}},
      {{"10.1.2.3", "192.168.0.1"}, {true, true}},
  };
  for (const Case& c : cases) {
    // The answer depends on the earlier hops, so each chain needs its own object.
    HttpHops hops;
    std::vector<bool> got;
    for (const std::string& ip : c.ips) got.push_back(hops.allow(ip));
    EXPECT_EQ(got, c.allowed) << ::testing::PrintToString(c.ips);
  }
}

TEST(DownloadTempName, FitsTheNameLimitAndStaysApart) {
  EXPECT_EQ(downloadTempName(".", "x.jar", ".tmp"), ".x.jar.tmp");
  EXPECT_EQ(downloadTempName("", "P.jar", "._kv_tmp"), "P.jar._kv_tmp");
  // Both names are 255 characters long and differ only in the 251st. With "." and ".tmp" added,
  // 250 characters of a 255 limit remain, so merely cutting off the end would give both the same
  // temporary name.
  const std::string a = std::string(250, 'a') + "1.jar", b = std::string(250, 'a') + "2.jar";
  for (const auto& [prefix, suffix] :
       std::vector<std::pair<std::string, std::string>>{{".", ".tmp"}, {"", "._kv_tmp"}}) {
    const std::string ta = downloadTempName(prefix, a, suffix);
    const std::string tb = downloadTempName(prefix, b, suffix);
    EXPECT_LE(ta.size(), std::size_t(NAME_MAX)) << ta;
    EXPECT_LE(tb.size(), std::size_t(NAME_MAX)) << tb;
    EXPECT_NE(ta, tb);
    EXPECT_NE(ta, a);
    // The name depends on the arguments alone, so a repeated call finds the same file.
    EXPECT_EQ(ta, downloadTempName(prefix, a, suffix));
    EXPECT_EQ(ta.rfind(prefix, 0), 0u);
    EXPECT_EQ(ta.compare(ta.size() - suffix.size(), suffix.size(), suffix), 0);
  }
}

}  // namespace
}  // namespace kv

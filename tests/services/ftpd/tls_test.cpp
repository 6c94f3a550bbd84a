// FTPS on the control connection: the start-up failures of the TLS context,
// the AUTH, PBSZ and PROT replies before and after the handshake, REIN, the
// force setting, bytes sent behind the AUTH line, and real clients
// (openssl s_client) with and without compatibility mode. A self-signed
// certificate is made once per run.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ftpd_fixture.h"
#include "services/ftpd/tls.h"
#include "support/process.h"
#include "transfer_support.h"

namespace kv::test {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// The certificate files of the run: cert.pem and key.pem, both.pem (the
// two in one file), other.pem (a key of another certificate). Made by the
// first suite that asks, removed at the end of the run.
class CertFiles : public ::testing::Environment {
 public:
  const TempDir& dir() {
    if (!dir_) {
      dir_ = std::make_unique<TempDir>();
      const TempDir& d = *dir_;
      auto run = [](const std::vector<std::string>& argv) {
        const RunResult r = runProgram(argv);
        if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
      };
      run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d.sub("key.pem"),
           "-out", d.sub("cert.pem"), "-days", "1", "-subj", "/CN=localhost"});
      run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
           d.sub("other.pem")});
      std::ofstream(d.sub("both.pem"))
          << std::ifstream(d.sub("cert.pem")).rdbuf() << std::ifstream(d.sub("key.pem")).rdbuf();
    }
    return *dir_;
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

CertFiles* const certFiles =
    static_cast<CertFiles*>(::testing::AddGlobalTestEnvironment(new CertFiles));

const TempDir& certs() {
  return certFiles->dir();
}

// A TLS channel on a client's socket after its AUTH.
class TlsChannel {
 public:
  TlsChannel(int fd, std::string_view prefetched = {})
      : ctx_(TlsContext::Role::Client), s_(ctx_, fd, prefetched), fd_(fd) {}

  bool handshake() {
    const auto end = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      const auto st = s_.handshake();
      if (st == TlsStream::Status::Ok) return true;
      if (st != TlsStream::Status::Again || std::chrono::steady_clock::now() > end) return false;
      wait(s_.events(true));
    }
  }
  void send(const std::string& data) {
    std::string_view rest = data;
    while (!rest.empty() || s_.pendingOut()) {
      rest.remove_prefix(s_.write(rest));
      if (s_.failed()) return;
      if (!s_.flush()) wait(POLLOUT);
    }
  }
  // One reply as FtpClient::reply gives it; empty at the end or time-out.
  std::string reply() {
    std::string first = line();
    if (first.size() < 4 || first[3] != '-') return first;
    std::string all = first;
    for (;;) {
      std::string l = line();
      if (l.empty()) return all;
      all += "\n" + l;
      if (l.size() >= 4 && l.compare(0, 3, first, 0, 3) == 0 && l[3] == ' ') return all;
    }
  }
  std::string ask(const std::string& cmd) {
    send(cmd + "\r\n");
    return reply();
  }
  // Whether the server's close_notify (or a plain close) arrives in time.
  bool closed() {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      const auto st = s_.read(buf_);
      if (st != TlsStream::Status::Ok) return true;
      wait(s_.events(true));
    }
    return false;
  }
  TlsStream& stream() { return s_; }
  // Before the handshake of a data connection: offers the session of the
  // control connection `control`, as clients that resume do.
  bool resume(TlsChannel& control) { return s_.offerSession(control.stream()); }
  // Everything up to the end of the stream; `how` tells how it ended
  // (Closed: close_notify; PeerEof: a plain close).
  std::string readAll(TlsStream::Status* how = nullptr) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string out = std::exchange(buf_, {});
    TlsStream::Status st = TlsStream::Status::Ok;
    while (std::chrono::steady_clock::now() < end) {
      st = s_.read(out);
      if (st != TlsStream::Status::Ok) break;
      wait(s_.events(true));
    }
    if (how) *how = st;
    return out;
  }
  // close_notify, sent whole.
  void closeNotify() {
    s_.shutdown();
    while (s_.pendingOut() && !s_.failed()) {
      wait(POLLOUT);
      s_.flush();
    }
  }

 private:
  std::string line() {
    const auto end = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      const auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string l = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return l;
      }
      if (std::chrono::steady_clock::now() > end) return {};
      const auto st = s_.read(buf_);
      // The last line may come with the end of the stream.
      if (buf_.find("\r\n") != std::string::npos) continue;
      if (st != TlsStream::Status::Ok) return {};
      wait(s_.events(true));
    }
  }
  void wait(short events) {
    pollfd p{fd_, events, 0};
    ::poll(&p, 1, 200);
  }
  TlsContext ctx_;
  TlsStream s_;
  int fd_;
  std::string buf_;
};

class FtpsTest : public FtpdTest {
 protected:
  static FtpServerArgs ftps(bool force = false, bool compat = false, bool resume = true) {
    FtpServerArgs a;
    a.ftps = true;
    a.certfile = certs().sub("cert.pem");
    a.keyfile = certs().sub("key.pem");
    a.force = force;
    a.compat = compat;
    a.requireResume = resume;
    return a;
  }
  // AUTH TLS and the handshake on a fresh connection.
  std::pair<std::unique_ptr<FtpClient>, std::unique_ptr<TlsChannel>> secure() {
    auto c = std::make_unique<FtpClient>(port());
    EXPECT_EQ(c->reply().substr(0, 4), "220 ");
    EXPECT_EQ(c->ask("AUTH TLS"), "234 AUTH TLS successful.");
    auto t = std::make_unique<TlsChannel>(c->fd());
    EXPECT_TRUE(t->handshake()) << t->stream().error();
    return {std::move(c), std::move(t)};
  }
  // Logged in over TLS with PBSZ 0, PROT P and TYPE I.
  std::pair<std::unique_ptr<FtpClient>, std::unique_ptr<TlsChannel>> protectedLogin() {
    auto [c, t] = secure();
    EXPECT_EQ(t->ask("USER bob.1"), "331 Username ok, send password.");
    EXPECT_EQ(t->ask("PASS pw"), "230 Login successful");
    EXPECT_EQ(t->ask("TYPE I"), "200 Type set to: Binary.");
    EXPECT_EQ(t->ask("PBSZ 0"), "200 PBSZ=0 successful.");
    EXPECT_EQ(t->ask("PROT P"), "200 Protection set to Private");
    return {std::move(c), std::move(t)};
  }
  // Whether a log line holding `part` comes.
  bool logged(const std::string& part) {
    return eventually([&] {
      for (const std::string& l : log->texts())
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
};

TEST_F(FtpsTest, StartUpFailuresEndBeforeTheBind) {
  const std::string cert = certs().sub("cert.pem"), key = certs().sub("key.pem");
  const std::string other = certs().sub("other.pem");
  const std::string missing = tmp.sub("missing.pem");
  struct Case {
    std::string certfile, keyfile;
    std::vector<std::string> lines;  // empty: the start succeeds
  } cases[] = {
      {"",
       "",
       {"CRITICAL FTPS Certfile: None", "CRITICAL FTPS Keyfile:  None",
        "CRITICAL Failed to initialize FTPS: at least certfile must be specified"}},
      {missing,
       missing,
       {"CRITICAL FTPS Certfile: None", "CRITICAL FTPS Keyfile:  None",
        "CRITICAL Failed to initialize FTPS: at least certfile must be specified"}},
      {tmp.path(),
       key,
       {"CRITICAL FTPS Certfile: None", "CRITICAL FTPS Keyfile:  " + key,
        "CRITICAL Failed to initialize FTPS: at least certfile must be specified"}},
      {cert, "", {"CRITICAL FTPS Certfile: " + cert, "CRITICAL FTPS Keyfile:  " + cert}},
      {cert, other, {"CRITICAL FTPS Certfile: " + cert, "CRITICAL FTPS Keyfile:  " + other}},
      {cert,
       cert + ".none",
       {"CRITICAL FTPS Certfile: " + cert, "CRITICAL FTPS Keyfile:  " + cert}},
      {certs().sub("both.pem"), "", {}},
      {cert, key, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.certfile + " / " + k.keyfile);
    const int p = freeLoopbackPort();
    FtpServerArgs a;
    a.serverPath = servers();
    a.ip = "127.0.0.1";
    a.port = p;
    a.ftps = true;
    a.certfile = k.certfile;
    a.keyfile = k.keyfile;
    log->take();
    if (k.lines.empty()) {
      EXPECT_NO_THROW(KestrovaneFTPServer(a, quick()));
      continue;
    }
    try {
      KestrovaneFTPServer s(a, quick());
      ADD_FAILURE() << "the start went on";
    } catch (const FtpStartFailed& f) {
      EXPECT_EQ(f.status, 1);
    }
    const auto lines = log->texts();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < k.lines.size(); ++i) EXPECT_EQ(lines[i], k.lines[i]);
    // The library's reason, whatever its words.
    EXPECT_TRUE(lines[2].starts_with("CRITICAL Failed to initialize FTPS: ")) << lines[2];
    EXPECT_GT(lines[2].size(), 40u) << lines[2];
    EXPECT_FALSE(FtpClient(p).connected()) << "the port was bound";
  }
}

TEST_F(FtpsTest, StartLinesNameTheProtocolAndTheFiles) {
  auto a = ftps();
  a.keyfile.clear();
  a.certfile = certs().sub("both.pem");
  start(quick(), a);
  EXPECT_TRUE(log->has("INFO FTP: Starting FTPS server on 127.0.0.1:" + std::to_string(port()) +
                       ", pid=" + std::to_string(::getpid())));
  EXPECT_TRUE(log->has("DEBUG FTP: FTPS certfile: " + certs().sub("both.pem")));
  EXPECT_TRUE(log->has("DEBUG FTP: FTPS keyfile:  " + certs().sub("both.pem")));
}

TEST_F(FtpsTest, AuthPbszProtRepliesBeforeAndAfterTheHandshake) {
  start(quick(), ftps());
  FtpClient c(port());
  EXPECT_EQ(c.reply(), "220 Kestrovane 2.2.1 FTP server");
  struct Case {
    const char* cmd;
    const char* want;
  } plain[] = {
      {"PBSZ 0", "503 PBSZ not allowed on insecure control connection."},
      {"PROT P", "503 PROT not allowed on insecure control connection."},
      {"PROT", "501 Syntax error: command needs an argument."},
      {"AUTH", "501 Syntax error: command needs an argument."},
      {"AUTH KERBEROS", "502 Unrecognized encryption type (use TLS or SSL)."},
      {"USER bob.1", "331 Username ok, send password."},  // no force: the clear is allowed
  };
  for (const auto& k : plain) EXPECT_EQ(c.ask(k.cmd), k.want) << k.cmd;
  EXPECT_EQ(c.ask("AUTH tls-c"), "234 AUTH TLS-C successful.");
  TlsChannel t(c.fd());
  ASSERT_TRUE(t.handshake()) << t.stream().error();
  Case secured[] = {
      {"AUTH TLS", "503 Already using TLS."},
      {"PROT P", "503 You must issue the PBSZ command prior to PROT."},
      {"PBSZ 0", "200 PBSZ=0 successful."},
      {"PBSZ 1024", "200 PBSZ=0 successful."},
      {"PROT S", "521 PROT S unsupported (use C or P)."},
      {"PROT e", "521 PROT E unsupported (use C or P)."},
      {"PROT X", "502 Unrecognized PROT type (use C or P)."},
      {"PROT C", "200 Protection set to Clear"},
      {"PROT p", "200 Protection set to Private"},
      {"USER bob.1", "331 Username ok, send password."},
      {"PASS pw", "230 Login successful"},
      {"PWD", "257 \"/\" is the current directory."},
      {"REIN", "230 Ready for new user."},
      // Still TLS (these replies came through it); PBSZ, PROT and the login
      // are gone.
      {"PROT P", "503 You must issue the PBSZ command prior to PROT."},
      {"PWD", "530 Log in with USER and PASS first."},
      {"AUTH TLS", "503 Already using TLS."},
      {"USER bob.1", "331 Username ok, send password."},
      {"PASS pw", "230 Login successful"},
  };
  for (const auto& k : secured) EXPECT_EQ(t.ask(k.cmd), k.want) << k.cmd;
  EXPECT_EQ(t.ask("QUIT"), "221 Goodbye");
  EXPECT_TRUE(t.closed());
}

TEST_F(FtpsTest, ForceRefusesTheLoginInTheClear) {
  start(quick(), ftps(true));
  FtpClient c(port());
  EXPECT_EQ(c.reply().substr(0, 4), "220 ");
  EXPECT_EQ(c.ask("USER bob.1"), "550 SSL/TLS required on the control channel.");
  EXPECT_EQ(c.ask("PASS pw"), "550 SSL/TLS required on the control channel.");
  EXPECT_EQ(c.ask("NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(c.ask("AUTH SSL"), "234 AUTH SSL successful.");
  TlsChannel t(c.fd());
  ASSERT_TRUE(t.handshake()) << t.stream().error();
  EXPECT_EQ(t.ask("USER bob.1"), "331 Username ok, send password.");
  EXPECT_EQ(t.ask("PASS pw"), "230 Login successful");
}

TEST_F(FtpsTest, ForceHasNoEffectWithFtpsOff) {
  FtpServerArgs a;
  a.force = true;
  start(quick(), a);
  auto c = login();
  EXPECT_EQ(c->ask("AUTH TLS"), "500 FTPS not enabled, AUTH not supported.");
}

TEST_F(FtpsTest, BytesSentBehindTheAuthLineBelongToTheHandshake) {
  start(quick(), ftps(true));
  FtpClient c(port());
  EXPECT_EQ(c.reply().substr(0, 4), "220 ");
  // The AUTH line and the client's hello leave in one segment.
  const int one = 1, zero = 0;
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  c.send("AUTH TLS\r\n");
  TlsChannel t(c.fd());
  EXPECT_EQ(t.stream().handshake(), TlsStream::Status::Again);  // the hello goes out
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
  // The reply in the clear, read to its line end and not a byte further.
  std::string reply;
  while (!reply.ends_with("\r\n")) {
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 15000), 1);
    char ch;
    ASSERT_EQ(::recv(c.fd(), &ch, 1, 0), 1);
    reply += ch;
  }
  EXPECT_EQ(reply, "234 AUTH TLS successful.\r\n");
  ASSERT_TRUE(t.handshake()) << t.stream().error();
  EXPECT_EQ(t.ask("USER bob.1"), "331 Username ok, send password.");
  // Commands pipelined inside TLS are answered in order.
  t.send("PASS pw\r\nPWD\r\nNOOP\r\n");
  EXPECT_EQ(t.reply(), "230 Login successful");
  EXPECT_EQ(t.reply(), "257 \"/\" is the current directory.");
  EXPECT_EQ(t.reply(), "200 NOOP command successful.");
}

TEST_F(FtpsTest, AFailedHandshakeClosesTheConnection) {
  start(quick(), ftps());
  FtpClient c(port());
  EXPECT_EQ(c.reply().substr(0, 4), "220 ");
  EXPECT_EQ(c.ask("AUTH TLS"), "234 AUTH TLS successful.");
  c.send("NOOP\r\nthis is no TLS record at all\r\n");
  EXPECT_TRUE(c.waitClosed());
  EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
}

TEST_F(FtpsTest, AHandshakeThatNeverComesEndsAtTheIdleTimeOut) {
  FtpTuning t = quick();
  t.idleTimeoutMs = 300;
  start(t, ftps());
  FtpClient c(port());
  EXPECT_EQ(c.reply().substr(0, 4), "220 ");
  EXPECT_EQ(c.ask("AUTH TLS"), "234 AUTH TLS successful.");
  // Nothing more: the time-out's reply cannot go in the clear, the
  // connection just ends.
  EXPECT_EQ(c.pending(15s), "");
  EXPECT_TRUE(c.eof());
  EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
}

// A logged-in TLS session with PBSZ and PROT P.
struct Protected {
  std::unique_ptr<FtpClient> c;
  std::unique_ptr<TlsChannel> t;
};

TEST_F(FtpsTest, ProtectedTransfersAndListingsPassiveAndActive) {
  sql("update `ftp_user_server` set `perms`='elradfmw'");
  const std::string home = servers() + "/srv1";
  fsys::create_directories(home);
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>(i / 1000);
  writeFile(home + "/big.bin", big);
  start(quick(), ftps(true));
  auto [c, t] = secure();
  EXPECT_EQ(t->ask("USER bob.1"), "331 Username ok, send password.");
  EXPECT_EQ(t->ask("PASS pw"), "230 Login successful");
  EXPECT_EQ(t->ask("TYPE I"), "200 Type set to: Binary.");
  EXPECT_EQ(t->ask("PBSZ 0"), "200 PBSZ=0 successful.");
  EXPECT_EQ(t->ask("PROT P"), "200 Protection set to Private");
  // Passive: a listing, ended with close_notify. The connection is taken
  // once its handshake resumed the session, so the listing waits for it.
  {
    DataConn d(pasvPort(t->ask("PASV")));
    ASSERT_TRUE(d.connected());
    EXPECT_EQ(t->ask("NOOP"), "200 NOOP command successful.");
    EXPECT_EQ(t->ask("NLST"), "150 File status okay. About to open data connection.");
    TlsChannel td(d.fd());
    ASSERT_TRUE(td.resume(*t));
    ASSERT_TRUE(td.handshake()) << td.stream().error();
    TlsStream::Status how;
    EXPECT_EQ(td.readAll(&how), "big.bin\r\n");
    EXPECT_EQ(how, TlsStream::Status::Closed) << "no close_notify";
    EXPECT_EQ(t->reply(), "226 Transfer complete.");
  }
  // Active: the service is the TLS server here too.
  {
    Listener l;
    EXPECT_EQ(t->ask("PORT 127,0,0,1," + std::to_string(l.port() / 256) + "," +
                     std::to_string(l.port() % 256)),
              "200 Active data connection established.");
    DataConn d = l.accept();
    EXPECT_EQ(t->ask("RETR big.bin"), "125 Data connection already open. Transfer starting.");
    TlsChannel td(d.fd());
    ASSERT_TRUE(td.resume(*t));
    ASSERT_TRUE(td.handshake()) << td.stream().error();
    TlsStream::Status how;
    EXPECT_TRUE(td.readAll(&how) == big);
    EXPECT_EQ(how, TlsStream::Status::Closed);
    EXPECT_EQ(t->reply(), "226 Transfer complete.");
  }
  // Uploads: ended with close_notify, and with a plain close.
  for (const bool notify : {true, false}) {
    DataConn d(pasvPort(t->ask("PASV")));
    EXPECT_EQ(t->ask("NOOP"), "200 NOOP command successful.");
    const std::string name = notify ? "up1.bin" : "up2.bin";
    EXPECT_EQ(t->ask("STOR " + name), "150 File status okay. About to open data connection.");
    TlsChannel td(d.fd());
    ASSERT_TRUE(td.resume(*t));
    ASSERT_TRUE(td.handshake()) << td.stream().error();
    td.send(big);
    if (notify) td.closeNotify();
    d.close();
    EXPECT_EQ(t->reply(), "226 Transfer complete.") << name;
    EXPECT_TRUE(readFile(home + "/" + name) == big) << name;
  }
  // Back to the clear.
  EXPECT_EQ(t->ask("PROT C"), "200 Protection set to Clear");
  DataConn d(pasvPort(t->ask("PASV")));
  EXPECT_EQ(t->ask("NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(t->ask("NLST up1.bin"), "125 Data connection already open. Transfer starting.");
  EXPECT_EQ(d.readAll(), "up1.bin\r\n");
  EXPECT_EQ(t->reply(), "226 Transfer complete.");
}

// A passive connection whose handshake fails is refused like one that does
// not resume: closed, a WARNING, and the wait goes on; the listing that
// waited in vain hears the reason when the window ends.
TEST_F(FtpsTest, AFailedDataHandshakeEndsTheTransferWithTheReason) {
  fsys::create_directories(servers() + "/srv1");
  FtpTuning tune = quick();
  tune.dataTimeoutMs = 1500;
  start(tune, ftps());
  auto [c, t] = secure();
  EXPECT_EQ(t->ask("USER bob.1"), "331 Username ok, send password.");
  EXPECT_EQ(t->ask("PASS pw"), "230 Login successful");
  EXPECT_EQ(t->ask("PBSZ 0"), "200 PBSZ=0 successful.");
  EXPECT_EQ(t->ask("PROT P"), "200 Protection set to Private");
  DataConn d(pasvPort(t->ask("PASV")));
  EXPECT_EQ(t->ask("NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(t->ask("LIST"), "150 File status okay. About to open data connection.");
  d.sendAll("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(d.readAll(), "") << "the data connection is closed";
  EXPECT_TRUE(logged("WARNING FTP: 127.0.0.1:")) << "the refusal is logged";
  const std::string r = t->reply();
  EXPECT_TRUE(r.starts_with("426 ") && r.ends_with("; transfer aborted.")) << r;
  EXPECT_FALSE(r.starts_with("426 Transfer aborted")) << r;
  EXPECT_GT(r.size(), std::string("426 ; transfer aborted.").size() + 5) << r;
  // The control connection goes on.
  EXPECT_EQ(t->ask("NOOP"), "200 NOOP command successful.");
}

// Under PROT P anyone on the client's host may connect to the passive port
// first: only a connection that resumes the control connection's own TLS
// session is taken. The others are closed, each with a WARNING naming its
// address and no reply of its own, and the client's own transfer completes.
TEST_F(FtpsTest, APassiveConnectionThatDoesNotResumeTheSessionIsRefused) {
  const std::string home = servers() + "/srv1";
  fsys::create_directories(home);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  writeFile(home + "/f.bin", data);
  start(quick(), ftps());
  enum class Thief { Fresh, OtherLogin, Silent };
  struct Case {
    const char* name;
    Thief thief;
    bool retrFirst;  // the RETR waits (150) before the thief connects
  } cases[] = {
      {"a new session, before the RETR", Thief::Fresh, false},
      {"a new session, while the RETR waits", Thief::Fresh, true},
      {"another login's session", Thief::OtherLogin, false},
      {"another login's session, while the RETR waits", Thief::OtherLogin, true},
      {"a connection that never shakes hands", Thief::Silent, true},
  };
  const std::string refusal =
      ": TLS session of the data connection does not resume the control connection's.";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log->take();
    auto [c, t] = protectedLogin();
    // The other login: same host, same account, a session of its own.
    auto [oc, ot] = protectedLogin();
    const int port = pasvPort(t->ask("PASV"));
    if (k.retrFirst) {
      EXPECT_EQ(t->ask("RETR f.bin"), "150 File status okay. About to open data connection.");
    }
    DataConn thief(port);
    ASSERT_TRUE(thief.connected());
    std::unique_ptr<TlsChannel> tc;
    if (k.thief != Thief::Silent) {
      tc = std::make_unique<TlsChannel>(thief.fd());
      if (k.thief == Thief::OtherLogin) {
        ASSERT_TRUE(tc->resume(*ot));
      }
      tc->handshake();  // its side may finish before the refusal
      EXPECT_EQ(tc->readAll(), "") << "the thief got data";
      EXPECT_TRUE(logged(refusal));
      int warnings = 0;
      for (const std::string& l : log->texts()) {
        if (l.find(refusal) == std::string::npos) continue;
        ++warnings;
        EXPECT_TRUE(l.starts_with("WARNING FTP: 127.0.0.1:")) << l;
        EXPECT_NE(l.find("Refused data connection from 127.0.0.1:"), std::string::npos) << l;
      }
      EXPECT_EQ(warnings, 1);
    }
    // No reply of its own on the control connection.
    if (!k.retrFirst) {
      EXPECT_EQ(t->ask("NOOP"), "200 NOOP command successful.");
    }
    DataConn own(port);
    ASSERT_TRUE(own.connected()) << "the listener went on waiting";
    TlsChannel od(own.fd());
    ASSERT_TRUE(od.resume(*t));
    if (!k.retrFirst) {
      EXPECT_EQ(t->ask("RETR f.bin"), "150 File status okay. About to open data connection.");
    }
    ASSERT_TRUE(od.handshake()) << od.stream().error();
    EXPECT_TRUE(od.readAll() == data) << "the client's own transfer";
    EXPECT_EQ(t->reply(), "226 Transfer complete.");
    if (k.thief == Thief::Silent) {
      EXPECT_EQ(thief.readAll(), "") << "closed with the listener";
    }
    EXPECT_EQ(t->ask("NOOP"), "200 NOOP command successful.");
  }
}

// In active mode there is no one else to wait for: a handshake that does not
// resume the session ends the transfer with the reason.
TEST_F(FtpsTest, AnActiveConnectionThatDoesNotResumeTheSessionEndsTheTransfer) {
  const std::string home = servers() + "/srv1";
  fsys::create_directories(home);
  writeFile(home + "/f.bin", "secret");
  start(quick(), ftps());
  auto [c, t] = protectedLogin();
  Listener l;
  EXPECT_EQ(t->ask("PORT 127,0,0,1," + std::to_string(l.port() / 256) + "," +
                   std::to_string(l.port() % 256)),
            "200 Active data connection established.");
  DataConn d = l.accept();
  EXPECT_EQ(t->ask("RETR f.bin"), "125 Data connection already open. Transfer starting.");
  TlsChannel td(d.fd());
  td.handshake();
  EXPECT_EQ(td.readAll(), "");
  EXPECT_EQ(t->reply(),
            "426 TLS session of the data connection does not resume the control connection's; "
            "transfer aborted.");
  EXPECT_EQ(t->ask("NOOP"), "200 NOOP command successful.");
}

// With the rule off, a client that cannot resume is served, passive and
// active.
TEST_F(FtpsTest, WithTheRuleOffAClientThatDoesNotResumeIsServed) {
  const std::string home = servers() + "/srv1";
  fsys::create_directories(home);
  writeFile(home + "/f.bin", "mine");
  start(quick(), ftps(false, false, false));
  auto [c, t] = protectedLogin();
  DataConn d(pasvPort(t->ask("PASV")));
  EXPECT_EQ(t->ask("NOOP"), "200 NOOP command successful.");  // taken by now
  EXPECT_EQ(t->ask("RETR f.bin"), "125 Data connection already open. Transfer starting.");
  TlsChannel td(d.fd());
  ASSERT_TRUE(td.handshake()) << td.stream().error();
  EXPECT_EQ(td.readAll(), "mine");
  EXPECT_EQ(t->reply(), "226 Transfer complete.");
}

// An upload whose last bytes and close_notify are read in one go: the end
// is already in hand, and the socket will bring no event for it, so the
// socket says it holds more (the channel comes back for the end instead of
// waiting for input that never comes; the client waits for our close_notify).
TEST(TlsDataSocketTest, TheEndReadWithTheLastBytesIsPending) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  UniqueFd clientFd(sv[1]);
  const TlsContext serverCtx(certs().sub("cert.pem"), certs().sub("key.pem"), false);
  TlsDataSocket server(serverCtx, UniqueFd(sv[0]));
  const TlsContext clientCtx(TlsContext::Role::Client);
  TlsStream client(clientCtx, clientFd.get());
  char buf[1 << 16];
  // Both sides in turn until the client is through; the client's Finished
  // stays unread by the server.
  TlsStream::Status st = TlsStream::Status::Again;
  for (int i = 0; i < 100 && st != TlsStream::Status::Ok; ++i) {
    st = client.handshake();
    ASSERT_NE(st, TlsStream::Status::Failed) << client.error();
    if (st != TlsStream::Status::Ok) {
      ASSERT_EQ(server.read(buf, sizeof buf), DataSocket::kAgain);
    }
  }
  ASSERT_EQ(st, TlsStream::Status::Ok);
  const std::string data(1000, 'u');
  ASSERT_EQ(client.write(data), data.size());
  client.shutdown();
  ASSERT_FALSE(client.pendingOut());
  // Finished, data and close_notify all wait in the socket.
  ASSERT_EQ(server.read(buf, sizeof buf), static_cast<long>(data.size()));
  pollfd p{server.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the socket has nothing more to say";
  EXPECT_TRUE(server.pending());
  EXPECT_EQ(server.read(buf, sizeof buf), 0);
}

// Real clients over FTPS (the force setting on), each against the same tree.
class FtpsClients : public FtpsTest {
 protected:
  void SetUp() override {
    FtpsTest::SetUp();
    sql("update `ftp_user_server` set `perms`='elradfmw'");
    home = servers() + "/srv1";
    fsys::create_directories(home + "/sub");
    writeFile(home + "/sub/s.txt", "in a directory");
    start(quick(), ftps(true));
    url = "ftp://bob.1:pw@127.0.0.1:" + std::to_string(port());
    data.resize(5 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 8);
    local.write("f", data);
  }
  std::string home, url, data;
  TempDir local;
};

TEST_F(FtpsClients, Curl) {
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "-k", "--max-time", "60"});
    return runProgram(args);
  };
  auto up = run({"--ssl-reqd", "-T", local.sub("f"), url + "/f"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(readFile(home + "/f") == data);
  auto down = run({"--ssl-reqd", url + "/f", "-o", local.sub("g")});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(local.read("g") == data);
  // (Active mode is ftplib's and lftp's below: this curl never starts TLS
  // on a data connection it accepted.)
  auto names = run({"--ssl-reqd", "-l", url + "/"});
  // (curl turns the listings' CR LF into LF.)
  EXPECT_EQ(names.out, "f\nsub\n") << names.err;
  // TLS on the control connection only: the data goes in the clear.
  auto list = run({"--ftp-ssl-control", url + "/sub/"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.ends_with(" s.txt\n")) << list.out;
  EXPECT_EQ(list.out.find("\n"), list.out.size() - 1) << list.out;
  // A plain client cannot log in.
  auto plain = run({url + "/"});
  EXPECT_NE(plain.status, 0) << plain.out;
}

// ftplib does not resume the session on data connections: it is served
// with the rule off.
TEST_F(FtpsClients, Ftplib) {
  server.reset();
  start(quick(), ftps(true, false, false));
  const char* script = R"(
import ftplib, io, sys, faulthandler
faulthandler.dump_traceback_later(120, exit=True)  # a hang says where
port, data = int(sys.argv[1]), open(sys.argv[2], 'rb').read()
f = ftplib.FTP(); f.connect('127.0.0.1', port)
try:
    f.login('bob.1', 'pw'); sys.exit('plain login accepted')
except ftplib.error_perm as e:
    assert str(e) == '550 SSL/TLS required on the control channel.', str(e)
f.close()
f = ftplib.FTP_TLS(); f.connect('127.0.0.1', port); f.login('bob.1', 'pw')
for mode in ('P', 'C'):
    f.prot_p() if mode == 'P' else f.prot_c()
    f.storbinary('STOR up' + mode, io.BytesIO(data))
    got = io.BytesIO(); f.retrbinary('RETR up' + mode, got.write)
    assert got.getvalue() == data, mode
    assert f.nlst() == (['sub', 'upP'] if mode == 'P' else ['sub', 'upC', 'upP']), f.nlst()
    facts = dict(f.mlsd('/'))
    assert facts['sub']['type'] == 'dir' and facts['upP']['size'] == str(len(data)), facts
    lines = []; f.dir('sub', lines.append)
    assert len(lines) == 1 and lines[0].endswith(' s.txt'), lines
# Active mode: the service connects and is the TLS server all the same.
f.prot_p(); f.set_pasv(False)
got = io.BytesIO(); f.retrbinary('RETR upP', got.write)
assert got.getvalue() == data
f.storbinary('STOR upA', io.BytesIO(data))
assert f.nlst('upA') == ['upA']
f.quit(); print('ok')
)";
  auto r = runProgram({"python3", "-c", script, std::to_string(port()), local.sub("f")});
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

// With the rule on (the default), ftplib's protected data connections are
// refused: its download fails and the file stays with the service.
TEST_F(FtpsClients, FtplibIsRefusedUnderTheRule) {
  server.reset();
  FtpTuning t = quick();
  t.dataTimeoutMs = 2000;
  start(t, ftps(true));
  const char* script = R"(
import ftplib, io, sys, faulthandler
faulthandler.dump_traceback_later(120, exit=True)  # a hang says where
f = ftplib.FTP_TLS(); f.connect('127.0.0.1', int(sys.argv[1])); f.login('bob.1', 'pw')
f.prot_p()
got = io.BytesIO()
try:
    f.retrbinary('RETR sub/s.txt', got.write)
    sys.exit('served: %d bytes' % len(got.getvalue()))
except Exception as e:
    assert not got.getvalue(), len(got.getvalue())
print('refused')
)";
  auto r = runProgram({"python3", "-c", script, std::to_string(port())});
  EXPECT_EQ(r.out, "refused\n") << r.err;
  EXPECT_TRUE(logged("Refused data connection from 127.0.0.1:"));
}

TEST_F(FtpsClients, LftpMirrorsBothWays) {
  fsys::create_directories(local.sub("tree/a/b"));
  local.write("tree/a/b/deep.txt", "deep");
  local.write("tree/top.bin", data);
  local.write("tree/a/empty", "");
  const std::string open =
      "set ssl:verify-certificate no; set ftp:ssl-force yes; "
      "set ftp:ssl-protect-data yes; set ftp:ssl-allow yes; "
      "set net:max-retries 1; open -u bob.1,pw -p " +
      std::to_string(port()) + " 127.0.0.1; ";
  auto up = runProgram({"lftp", "-c", open + "mirror -R " + local.sub("tree") + " /up"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  auto down = runProgram({"lftp", "-c", open + "mirror /up " + local.sub("back")});
  ASSERT_EQ(down.status, 0) << down.out << down.err;
  for (const char* f : {"a/b/deep.txt", "top.bin", "a/empty"}) {
    EXPECT_TRUE(local.read(std::string("back/") + f) == local.read(std::string("tree/") + f)) << f;
    EXPECT_TRUE(fsys::exists(home + "/up/" + f)) << f;
  }
  auto ls = runProgram({"lftp", "-c", open + "cd /up; cls -1"});
  EXPECT_EQ(ls.out, "a/\ntop.bin\n") << ls.err;
  // Active mode, and the listing of a plain "ls".
  auto active = runProgram(
      {"lftp", "-c", open + "set ftp:passive-mode no; set ftp:use-mlsd no; cd /up/a/b; ls"});
  EXPECT_EQ(active.status, 0) << active.err;
  EXPECT_TRUE(active.out.ends_with(" deep.txt\n")) << active.out;
}

// openssl s_client as the client: the default protocol, and TLS 1.1 only
// with compatibility mode.
TEST_F(FtpsTest, OpensslClient) {
  start(quick(), ftps(true));
  {
    ChildProcess s({"openssl", "s_client", "-starttls", "ftp", "-connect",
                    "127.0.0.1:" + std::to_string(port()), "-crlf", "-quiet"});
    s.write("USER bob.1\n");
    EXPECT_TRUE(s.waitForLine("331 Username ok, send password.")) << s.output();
    s.write("PASS pw\nPWD\n");
    EXPECT_TRUE(s.waitForLine("257 \"/\" is the current directory.")) << s.output();
    s.write("QUIT\n");
    EXPECT_TRUE(s.waitForLine("221 Goodbye")) << s.output();
    EXPECT_TRUE(s.waitExit().has_value());
  }
  const std::vector<std::string> old{"openssl", "s_client", "-starttls",
                                     "ftp",     "-connect", "127.0.0.1:" + std::to_string(port()),
                                     "-tls1_1", "-cipher",  "DEFAULT:@SECLEVEL=0",
                                     "-brief"};
  const RunResult refused = runProgram(old);
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_EQ((refused.out + refused.err).find("Protocol version: TLSv1.1"), std::string::npos);

  server.reset();
  start(quick(), ftps(true, true));
  std::vector<std::string> again = old;
  again[5] = "127.0.0.1:" + std::to_string(port());
  const RunResult accepted = runProgram(again);
  EXPECT_NE((accepted.out + accepted.err).find("Protocol version: TLSv1.1"), std::string::npos)
      << accepted.out << accepted.err;
}

}  // namespace
}  // namespace kv::test

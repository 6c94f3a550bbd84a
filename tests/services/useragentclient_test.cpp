// UserAgentClient against a scripted peer: argument vectors, environment,
// streams, statuses and reply parsing.

#include "services/useragentclient.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "base/logging/logging.h"
#include "peer_fixture.h"

namespace kv::test {
namespace {

using Strings = std::vector<std::string>;

// Fixes the order of the arguments: the program, the user and group names, the server id, its
// directory name, then the command with its own arguments. The "f" stands for EntryKind::File.
// Later tests use args(), which starts at the command.
TEST_F(PeerTest, ListDirArgumentVectorAndStreams) {
  act("printf 'a\\nb\\n'");
  EXPECT_EQ(client->dirList(server, ".", EntryKind::File), (Strings{"a", "b"}));
  EXPECT_EQ(argv(), (Strings{program, "kv5", "kv5", "5", "s5", "list_dir", ".", "f"}));
  EXPECT_EQ(stream("stdin"), "/dev/null");  // never the daemon's console
  // Linux names a pipe "pipe:" and a number that changes from run to run, so only the start is
  // compared.
  EXPECT_EQ(stream("stdout").rfind("pipe:", 0), 0u);
}

TEST_F(PeerTest, OutputNotReadGoesToNullDevice) {
  act("echo noise");
  client->dirCreate(server, "d");
  EXPECT_EQ(args(), (Strings{"create_dir", "d"}));
  EXPECT_EQ(stream("stdout"), "/dev/null");
  // The peer still prints "noise" here, but a copy that succeeds returns an empty string.
  EXPECT_EQ(client->fileCopy(server, "a", "b"), "");
}

TEST_F(PeerTest, EnvironmentIsGlobalEnvPlusExtrasPlusId) {
  // PATH is also in Global::env. The server's value has to win for this run, and each name may
  // appear only once in the result.
  server.vars = {{"KVREC", dir.path()}, {"SERVER_ID", "5"}, {"PATH", "/bin"}};
  client->initialize(server);
  Strings e = env();
  std::sort(e.begin(), e.end());
  EXPECT_EQ(e, (Strings{"KVREC=" + dir.path(), std::string("KV_UAID=") + kId, "PATH=/bin",
                        "SERVER_ID=5"}));
  // Global::env itself is unchanged and never holds the id.
  EXPECT_EQ(Global::snapshot()->env.at("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(Global::snapshot()->env.count("KV_UAID"), 0u);
  // A second run without the server's variables: SERVER_ID is gone and PATH is the global one
  // again, so nothing of the first run's environment was kept.
  client->dirList(server, ".");
  e = env();
  std::sort(e.begin(), e.end());
  EXPECT_EQ(e,
            (Strings{"KVREC=" + dir.path(), std::string("KV_UAID=") + kId, "PATH=/usr/bin:/bin"}));
}

// What the peer runs, and the code and text of the OsError expected from it. A code of 0 means
// that the check succeeds.
struct StatusCase {
  std::string snippet;
  int code;
  std::string err;
};

TEST_F(PeerTest, ProcCheckStatuses) {
  const StatusCase cases[] = {
      {"printf out", 0, ""},
      {"echo 'no such file' >&2; exit 3", 3, "no such file\n"},
      {"exit 3", 3, ""},
      {"kill -9 $$", -9, ""},
  };
  for (const auto& c : cases) {
    act(c.snippet);
    Process p = client->_proc(server, "x", {}, false, true);
    if (c.code == 0) {
      // On success the check returns what the peer printed to its standard output.
      EXPECT_EQ(UserAgentClient::_procCheck(p), "out") << c.snippet;
      continue;
    }
    try {
      UserAgentClient::_procCheck(p);
      ADD_FAILURE() << c.snippet;
    } catch (const OsError& e) {
      // The code is the exit status, or the negated signal number when a signal ended the child:
      // kill -9 gives -9. The text is the standard error unchanged, with its line end, and empty
      // when the child wrote none.
      EXPECT_EQ(e.code(), c.code) << c.snippet;
      EXPECT_EQ(e.strerror(), c.err) << c.snippet;
    }
  }
}

TEST_F(PeerTest, ProcErrFailsEvenOnStatusZero) {
  Process p = client->_proc(server, "x", {});
  try {
    UserAgentClient::_procErr(p);
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 0);
  }
}

TEST_F(PeerTest, ProcLogCheckLogsInOrderThenFails) {
  act("printf 'a\\n\\nb'; printf 'x\\n' >&2; exit 1");
  Process p = client->_proc(server, "x", {}, false, true);
  try {
    // The lines go to the server passed in, and they are logged before the status is judged, so a
    // failing run still leaves its output in the log.
    UserAgentClient::_procLogCheck(p, &server, logging::DEBUG, {}, "P: ");
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.strerror(), "x\n");
  }
  const auto lines = server.logged();
  // The output "a\n\nb" gives two entries, as the empty line is left out. The line from standard
  // error comes last, with "Error: " after the common prefix and at the same level.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].msg, "P: a");
  EXPECT_EQ(lines[1].msg, "P: b");
  EXPECT_EQ(lines[2].msg, "P: Error: x");
  EXPECT_EQ(lines[2].level, logging::DEBUG);
}

TEST_F(PeerTest, DeleteBaseLogsWithoutServer) {
  auto log = capture();
  act("echo out; echo ' gone ' >&2");
  client->deleteBase(server);
  EXPECT_EQ(args(), (Strings{"delete_base", "yes"}));
  // Only the line end is cut from the error text. The blanks around "gone" stay, hence the two
  // spaces after the colon. The "out" on standard output is not logged.
  EXPECT_EQ(log->texts(), (Strings{"Basedir Delete: Error:  gone "}));
  EXPECT_TRUE(server.logged().empty());
}

// A program that cannot be started is reported as an OsError with ENOENT, as a missing file would
// be. fileExists alone turns this into a plain false.
TEST_F(PeerTest, MissingProgram) {
  auto c = std::make_shared<UserAgentClient>(dir.sub("missing"), "cp", "", "", "unzip", "", "(.*)");
  try {
    c->dirList(server, ".");
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_FALSE(c->fileExists(server, "x"));
  EXPECT_THROW(c->fileOpenRead(server, "x"), OsError);
  EXPECT_THROW(c->confOpenRead(), OsError);
}

TEST_F(PeerTest, StatLines) {
  struct Case {
    std::string reply;
    bool ok;
    std::int64_t size, mtime, pos8;
  };
  // Counting from 0, the size is value 6 and the modification time value 8. The third reply has
  // three more values: there the time is value 11, 500, while st[8] keeps the 200. A size that is
  // no number becomes 0, and three values are too few to be a reply.
  const Case cases[] = {
      {"33188,1,2,1,1000,1000,42,100,200,300\n", true, 42, 200, 200},
      {"33188,1,2,1,1000,1000,xx,100,200,300", true, 0, 200, 200},
      {"33188,1,2,1,1000,1000,42,100,200,300,101,500,301\n", true, 42, 500, 200},
      {"1,2,3\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The reply is used as the format of the shell's printf inside single quotes, so a new case
    // must contain neither a percent sign nor a quote.
    act("printf '" + c.reply + "'");
    if (c.ok) {
      const FileStat st = client->fileStat(server, "f");
      EXPECT_EQ(st.size, c.size) << c.reply;
      EXPECT_EQ(st.mtime, c.mtime) << c.reply;
      EXPECT_EQ(st[8], c.pos8) << c.reply;
    } else {
      try {
        client->fileStat(server, "f");
        ADD_FAILURE() << c.reply;
      } catch (const OsError& e) {
        // The message repeats the reply without its line end.
        std::string line = c.reply;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        EXPECT_STREQ(e.what(), ("Failed to stat file f: " + line).c_str());
      }
    }
  }
  // A run that fails is reported by its status and its error text, not as a reply that could not
  // be parsed.
  act("echo denied >&2; exit 2");
  try {
    client->fileStat(server, "f");
    ADD_FAILURE();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.strerror(), "denied\n");
  }
}

TEST_F(PeerTest, StatListForms) {
  const std::string good = "33188,1,2,1,1000,1000,42,100,200,300";
  act("printf '" + good + "\\n" + good + "\\n'");
  // Three paths but two reply lines: the result still has one entry for each path, and the one
  // without a line is empty.
  auto r = client->fileStat(server, Strings{"a", "b", "c"});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0] && r[1]);
  EXPECT_FALSE(r[2]);
  // A path that failed has its short line and the run's status: the other
  // entries stand.
  act("printf 'No such file or directory\\n" + good + "\\n'; exit 2");
  r = client->fileStat(server, Strings{"a", "b"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0]);
  EXPECT_TRUE(r[1]);
  act("printf '" + good + "\\n" + good + "\\n" + good + "\\n'");
  // A third line for two paths is ignored, so the result's size follows the paths asked for and
  // not the reply.
  EXPECT_EQ(client->fileStat(server, Strings{"a", "b"}).size(), 2u);
  // A run that failed before it answered each path was refused as a whole.
  act("echo 'Too many arguments' >&2; exit 22");
  try {
    client->fileStat(server, Strings{"a"});
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 22);
    EXPECT_EQ(e.strerror(), "Too many arguments\n");
  }
}

// Many paths go on the program's standard input, NUL-ended, below the base
// directory, in runs within its bounds, each answered in its own order; a
// path longer than one argument may be is not sent.
TEST_F(PeerTest, StatListPathsOnStandardInputInRunsThatFit) {
  const std::string good = "33188,1,2,1,1000,1000,42,100,200,300";
  // The peer turns the NUL bytes into line ends, adds the paths to the file "in" and answers one
  // line for each: a reply too short to parse for a path ending in x, a good one otherwise. The
  // last echo marks the end of the run with an empty line. This works because no path here
  // contains a line end.
  act("tr '\\0' '\\n' | tee -a \"$rec/in\" | while IFS= read -r p; do "
      "case $p in *x) echo short;; *) echo " +
      good + ";; esac; done; echo >> \"$rec/in\"");
  auto r = client->fileStat(server, Strings{"world", "/tmp/x", "a b"}, "/srv/1");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0] && r[2]);
  EXPECT_FALSE(r[1]);
  // The command stands alone, as the paths went through standard input.
  EXPECT_EQ(args(), Strings{"stat_files"});
  Strings paths;
  const std::size_t n = kUaStatPaths + 100;
  // Each seventh path, starting with p0x, ends in x and gets the short reply. A result assigned to
  // the wrong path, above all where one run ends and the next begins, breaks this pattern.
  for (std::size_t i = 0; i < n; ++i) paths.push_back("p" + std::to_string(i) + (i % 7 ? "" : "x"));
  // One byte over the limit. It still needs its own entry in the result, an empty one, though the
  // peer never sees it.
  paths.push_back(std::string(kUaMaxArgBytes + 1, 'l'));
  r = client->fileStat(server, paths, "/srv");
  ASSERT_EQ(r.size(), paths.size());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(static_cast<bool>(r[i]), i % 7 != 0) << i;
  EXPECT_FALSE(r.back());
  // Three runs, each a block of lines ended by an empty one.
  std::ifstream in(dir.sub("in"));
  // Each line adds one to the current run and an empty line opens a new count. The first call
  // gives 3. The second has kUaStatPaths + 100 paths that can be sent, which gives a full run and
  // one of 100; the overlong path is not among them.
  std::vector<std::size_t> runs{0};
  for (std::string line; std::getline(in, line);) {
    if (line.empty())
      runs.push_back(0);
    else
      ++runs.back();
  }
  // The empty line after the last run has opened a count that nothing follows.
  runs.pop_back();
  EXPECT_EQ(runs, (std::vector<std::size_t>{3, kUaStatPaths, 100}));
}

TEST_F(PeerTest, PathForms) {
  struct Case {
    std::function<void()> call;
    Strings args;
  };
  const std::string pre = "--preserve=mode,timestamps";
  // A relative path is joined to the base with a single slash even if the base ends in one, and an
  // absolute path ignores the base. Relative archive names get "./" in front, so none can look
  // like an option to unzip. The "/." after a directory makes cp copy its contents and not the
  // directory itself. The string of cp options is split at blanks, while a file name such as "a b"
  // stays one argument. The mode is passed in octal digits.
  const Case cases[] = {
      // The peer answers nothing: the single form fails once it has asked.
      {[&] { EXPECT_THROW(client->fileStat(server, "world", "/srv/1/"), OsError); },
       {"stat_file", "/srv/1/world"}},
      {[&] { EXPECT_THROW(client->fileStat(server, "/tmp/x", "/srv/1"), OsError); },
       {"stat_file", "/tmp/x"}},
      {[&] { client->fileStat(server, Strings{"world"}, "/srv/1/"); }, {"stat_files"}},
      {[&] { client->zipList(server, "world.zip"); },
       {"run", "", "/usr/bin/unzip", "-qql", "./world.zip"}},
      {[&] { client->zipList(server, "/tmp/world.zip"); },
       {"run", "", "/usr/bin/unzip", "-qql", "/tmp/world.zip"}},
      {[&] { client->zipList(server, "./world.zip"); },
       {"run", "", "/usr/bin/unzip", "-qql", "././world.zip"}},
      {[&] { client->dirCopy(server, "template", "s"); },
       {"run", "", "/bin/cp", "-r", pre, "--", "template/.", "s"}},
      {[&] { client->dirCopy(server, "template/", "s"); },
       {"run", "", "/bin/cp", "-r", pre, "--", "template//.", "s"}},
      {[&] { client->fileCopy(server, "a b", "c"); },
       {"run", "", "/bin/cp", pre, "--", "a b", "c"}},
      {[&] { client->glob(server, "*.yml"); }, {"glob", "*.yml", ""}},
      {[&] { client->prepare(server); }, {"prepare", ""}},
      {[&] { client->terminate(server, 42); }, {"terminate", "42"}},
      {[&] { client->kill(server, 7); }, {"kill", "7"}},
      {[&] { client->fileMove(server, "a", "b"); }, {"move_file", "a", "b"}},
      {[&] { client->fileDelete(server, "a"); }, {"delete_file", "a"}},
      {[&] { client->fileChmodResolved(server, "d/a", 0640); },
       {"chmod_file", "d/a", "640", "nolinks"}},
      {[&] { client->deleteUser(server); }, {"delete_user"}},
  };
  for (const auto& c : cases) {
    c.call();
    // args() has to be read right after each call, as it shows the peer's latest run.
    EXPECT_EQ(args(), c.args) << ::testing::PrintToString(c.args);
  }
}

TEST_F(PeerTest, ZipListPicksNames) {
  // Each listing line holds three columns and then the name, which may contain blanks itself: "c
  // d" comes back whole. The line "garbage" lacks the columns and is skipped.
  act("printf '      10  2020-01-01 10:00   a/b.txt\\n garbage\\n       0  2020-01-01 10:00   "
      "c d\\n'");
  EXPECT_EQ(client->zipList(server, "w.zip"), (Strings{"a/b.txt", "c d"}));
  // The last constructor argument is the pattern that picks the names. One that is no valid
  // regular expression gives an empty list instead of an exception.
  auto bad = std::make_shared<UserAgentClient>(program, "cp", "", "", "unzip", "", "(unbalanced");
  EXPECT_TRUE(bad->zipList(server, "w.zip").empty());
}

TEST_F(PeerTest, AffinityMasks) {
  // Each cpu sets the bit of its number: 0, 2 and 3 give 1 + 4 + 8 = 13. Cpu 31 gives 2147483648,
  // which no longer fits a signed 32-bit integer. Numbers outside 0 to 31 are dropped, and a cpu
  // named twice counts once, so {1, 1} is 2 and not 4.
  const std::pair<std::vector<int>, std::string> cases[] = {
      {{0, 2, 3}, "13"}, {{31}, "2147483648"}, {{32, 40, -1}, "0"}, {{}, "0"}, {{1, 1}, "2"}};
  for (const auto& [cpus, mask] : cases) {
    client->setAffinity(server, 99, cpus);
    EXPECT_EQ(args(), (Strings{"set_affinity", "99", mask})) << mask;
  }
}

TEST_F(PeerTest, PrefixesStartNothing) {
  // Leaves a trace if the peer is ever run, which the last line of the test looks for.
  act("echo started > \"$rec/started\"");
  EXPECT_EQ(client->runCmd(server), (Strings{program, "kv5", "kv5", "5", "s5", "run", ""}));
  EXPECT_EQ(client->runCmd(server, "w"), (Strings{program, "kv5", "kv5", "5", "s5", "run", "w"}));
  EXPECT_EQ(client->dockerCmd(server), (Strings{program, "kv5", "kv5", "5", "s5", "docker", ""}));
  EXPECT_FALSE(fs::exists(dir.sub("started")));
}

TEST_F(PeerTest, RunLogsBeforeStartAndFeedsInput) {
  auto log = capture();
  act("cat");
  EXPECT_EQ(client->run(server, {"prog", "a b"}, "input", "", true), "input");
  // Standard input is a pipe only if there is input to pass. With an empty string, as below, the
  // child gets the null device.
  EXPECT_EQ(stream("stdin").rfind("pipe:", 0), 0u);
  EXPECT_TRUE(log->has("Running command \"prog\" \"a b\" for server 5"));
  EXPECT_EQ(client->run(server, {"prog"}, "", "", false), "");
  EXPECT_EQ(stream("stdin"), "/dev/null");
  // A child that ends without reading a large input.
  act("exit 0");
  // One MiB is far more than a pipe holds, so the write is still under way when the child ends.
  // The closed pipe must count neither as an error of the run nor end this process by SIGPIPE.
  EXPECT_EQ(client->run(server, {"p"}, std::string(1 << 20, 'x')), "");
  auto gone = std::make_shared<UserAgentClient>(dir.sub("missing"), "cp", "", "", "u", "", "x");
  EXPECT_THROW(gone->run(server, {"lost"}), OsError);
  // The program could not be started and the line is there all the same, so it is written before
  // the start.
  EXPECT_TRUE(log->has("Running command \"lost\" for server 5"));
}

TEST_F(PeerTest, CheckQuotaPassesScriptAsOneArgument) {
  Global::quotaCheckScript = "/opt/my scripts/q.sh";
  Global::publish();
  act("echo ' 12 '");
  // The output comes back as printed, with its blanks and its line end; trimming is left to the
  // caller.
  EXPECT_EQ(client->checkQuota(server), " 12 \n");
  EXPECT_EQ(args(), (Strings{"run", "", "/opt/my scripts/q.sh"}));
}

TEST_F(PeerTest, ReadStreamAndReadyByte) {
  // The first byte of the output says whether the file was opened: 1 for ready, 0 for failed. It
  // is taken off before the caller reads, so the first line is "line1" and not "1line1".
  act("printf 1; printf 'line1\\nline2'");
  auto f = client->fileOpenRead(server, "a.txt");
  EXPECT_EQ(args(), (Strings{"get_file", "a.txt", "0"}));
  EXPECT_EQ(f->readLine(), "line1\n");
  EXPECT_EQ(f->read(), "line2");
  f->closeChecked();

  act("printf 0; echo 'cannot open' >&2; exit 2");
  try {
    client->fileOpenRead(server, "a.txt", "", 5);
    ADD_FAILURE();
  } catch (const OsError& e) {
    // After a 0 the open itself throws, with the child's exit status and error text, so the caller
    // never holds a stream that cannot be read.
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.strerror(), "cannot open\n");
  }
  EXPECT_EQ(args(), (Strings{"get_file", "a.txt", "5"}));
  act("exit 0");
  try {
    client->fileOpenRead(server, "a.txt");
    ADD_FAILURE();
  } catch (const OsError& e) {
    // The child ended without sending the first byte. This is a failure too, although its exit
    // status, and so the code, is 0.
    EXPECT_EQ(e.code(), 0);
  }
}

TEST_F(PeerTest, CloseStatuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"exit 0", ""},
      {"exit 178", ""},
      {"exit 182", ""},
      {"echo boom >&2; exit 1", "WARNING Failed to close file: 1, boom"},
      {"kill -9 $$", "WARNING Failed to close file: -9, "},
  };
  // The stream is destroyed while open, and a destructor cannot report by throwing, so a bad end
  // becomes a warning with the status and the error text. The statuses 178 and 182 stay as quiet
  // as 0. Each case has its own capture, so that no warning counts for the next.
  for (const auto& [end, warning] : cases) {
    ScopedCapture log;
    act("printf 1; " + end);
    {
      auto f = client->fileOpenRead(server, "a");
      // destroyed open: closes
    }
    if (warning.empty())
      EXPECT_TRUE(log.lines().empty()) << end;
    else
      EXPECT_EQ(log.lines(), (Strings{warning})) << end;
  }
  act("printf 1; exit 1");
  auto f = client->fileOpenRead(server, "a");
  // Called explicitly, the close throws where the destructor would only warn, and the status can
  // still be asked for afterwards.
  EXPECT_THROW(f->closeChecked(), OsError);
  EXPECT_EQ(f->code(), 1);
}

TEST_F(PeerTest, EarlyCloseOfReadStream) {
  // A writer of endless data: closing drops the rest and the child ends.
  act("printf 1; exec yes");
  auto f = client->fileOpenRead(server, "a");
  // The peer repeats "y\n" without end, so three characters are "y\ny". A read that waited for the
  // end of the data would never return.
  EXPECT_EQ(f->read(3), "y\ny");
  ScopedCapture log;
  f->close();
  EXPECT_TRUE(f->closed());
  EXPECT_NE(f->code(), 0);  // yes ended on the closed pipe
}

TEST_F(PeerTest, WriteStreamAndWriteAfterExit) {
  // The 1 has to come first, as opening for writing waits for the same byte as opening for
  // reading. Then cat keeps what arrives until the close ends its input.
  act("printf 1; cat > \"$rec/written\"");
  auto f = client->fileOpenWrite(server, "out", "", 0);
  EXPECT_EQ(args(), (Strings{"set_file", "out", "0"}));
  EXPECT_EQ(stream("stdin").rfind("pipe:", 0), 0u);
  f->write("abc");
  f->write("def");
  f->closeChecked();
  EXPECT_EQ(dir.read("written"), "abcdef");

  const std::pair<std::string, std::string> cases[] = {
      {"printf 1; exec 0<&-; echo 'disk full' >&2; exit 28", "disk full\n"},
      {"printf 1; exec 0<&-; exit 5", "Error writing to file"},
  };
  // In both snippets the peer closes its standard input after the ready byte and exits. The error
  // takes its text from standard error, or a fixed text when the peer wrote none.
  for (const auto& [snippet, text] : cases) {
    act(snippet);
    auto w = client->fileOpenWrite(server, "out");
    // Wait for the child's end: the next write meets a closed pipe.
    for (int i = 0; i < 200 && !w->closed(); ++i) {
      try {
        // The first writes may still succeed, if the peer has not closed its end yet, so the write
        // is repeated. 65536 bytes are what a pipe holds by default, so a second one cannot go
        // through unread. The failing write also closes the stream.
        w->write(std::string(65536, 'x'));
      } catch (const OsError& e) {
        EXPECT_TRUE(w->closed());
        EXPECT_EQ(e.strerror(), text);
        break;
      }
    }
    EXPECT_TRUE(w->closed()) << snippet;
  }
}

TEST_F(PeerTest, EncodedReadJoinsSplitCharacter) {
  // "é" in UTF-8 is C3 A9: the first read ends between the two bytes.
  act("printf '1ab\\303'; sleep 0.2; printf '\\251c\\377d'");
  auto f = client->fileOpenRead(server, "a", "utf-8");
  // Two characters were asked for, and the lone C3 that came with them is kept back for the next
  // read. The pause in the peer makes the two halves arrive apart.
  EXPECT_EQ(f->read(2), "ab");
  EXPECT_EQ(f->read(),
            "\xc3\xa9"
            "cd");  // the bad byte dropped
  act("printf 1; cat > \"$rec/written\"");
  auto w = client->fileOpenWrite(server, "out", "latin-1");
  // The text passed in is UTF-8 and is converted on the way out: C3 A9 becomes the single byte E9,
  // the three bytes of the second character are dropped, and "!" stays.
  w->write("\xc3\xa9\xe2\x82\xac!");  // "é€!": € has no latin-1 form
  w->closeChecked();
  EXPECT_EQ(dir.read("written"), "\xe9!");
}

TEST_F(PeerTest, UnknownEncodingStartsNothing) {
  EXPECT_THROW(client->fileOpenRead(server, "a", "no-such-encoding"), OsError);
  // The peer records its arguments whenever it runs. That there is no record shows that the
  // encoding is checked before anything is started.
  EXPECT_FALSE(fs::exists(dir.sub("argv")));
}

TEST_F(PeerTest, ConfOpenRead) {
  act("printf '1[kestrovane]\\n'");
  auto f = client->confOpenRead();
  // This run belongs to no server, so the four places for user, group, id and directory are passed
  // empty and the command keeps its position.
  EXPECT_EQ(argv(), (Strings{program, "", "", "", "", "parse"}));
  EXPECT_EQ(f->name(), "kestrovane.conf");
  EXPECT_EQ(f->read(), "[kestrovane]\n");
  EXPECT_EQ(stream("stdin"), "/dev/null");
}

TEST_F(PeerTest, RunsFromFourThreadsHoldNoOtherPipes) {
  // A child holding a pipe end of a run started at the same moment on
  // another thread would keep that run's reader waiting until it ends. Each
  // child records its descriptors: the three streams and bash's script.
  act("ls /proc/$$/fd > \"$rec/fds.$6\"; echo \"$6\"");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The tag is the peer's sixth argument, after user, group, id, directory and the command
        // x. It is different for each run: thread 3 in round 9 uses 309, so no two children write
        // the same file.
        const std::string tag = std::to_string(t * 100 + i);
        Process p = client->_proc(server, "x", {tag}, false, true);
        // Counted only if a run gets back its own tag; output that reached another thread's pipe
        // would lower the total.
        if (UserAgentClient::_procCheck(p) == tag + "\n") ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(dir.read("fds." + std::to_string(t * 100 + i)), "0\n1\n2\n255\n");
}

TEST_F(PeerTest, InitializeOfAServerNotLoaded) {
  // The program gets the directory name a loaded server of that row uses,
  // and the reduced command variables in its environment.
  DummyServer sv(7, "x/survival");
  client->initialize(sv);
  const auto a = argv();
  // The elements below are read by index, so the test stops here if the vector is too short.
  ASSERT_GE(a.size(), 6u);
  // Only the last part of "x/survival" is passed as the directory name, while SERVER_DIRNAME in
  // the environment keeps the whole.
  EXPECT_EQ(a[4], "survival");
  EXPECT_EQ(a[5], "initialize");
  const auto e = env();
  // Looks for each variable singly, as the environment also holds the global ones.
  for (const std::string& want : Strings{"SERVER_ID=7", "SERVER_DIRNAME=x/survival", "PORT=0",
                                         "IP=", std::string("KV_UAID=") + kId})
    EXPECT_NE(std::find(e.begin(), e.end(), want), e.end()) << want;
}

}  // namespace
}  // namespace kv::test

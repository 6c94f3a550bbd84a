// The start command, the start parameters and the forced configuration rules.

#include <string>
#include <vector>

#include "base/errors.h"
#include "serverconf/svconfig_fixture.h"

namespace kv::test {
namespace {

using Args = std::vector<std::string>;

// A server with command variables and a parameter selection.
class StartServer : public TestServer {
 public:
  // The empty directory setting makes the configuration come from the executable directory. The
  // variables and the selection are kept as given and handed out by the two overrides, which is
  // how they reach command when a test passes only a template.
  StartServer(std::string svDir, CmdVars vars, std::string params)
      : TestServer(7, std::move(svDir), ""), vars_(std::move(vars)), params_(std::move(params)) {}
  CmdVars getVars() const override { return vars_; }
  std::string paramString() const override { return params_; }

 private:
  CmdVars vars_;
  std::string params_;
};

// Brackets show where each argument begins and ends: one argument "a b" prints as [a b], two print
// as [a][b], and an empty one as []. A plain join with blanks would make these look alike.
std::string show(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

class StartCommand : public SvConfigTest {};

// Follows one selection through buildParams, command and getParams, using the three forms of
// placeholder in one template: standing alone, alone in quotes, and inside a longer word.
TEST_F(StartCommand, WorkedExampleEndToEnd) {
  writeFile(jar("server.jar.conf"),
            "[start]\n"
            "command = \"{JAVA}\" -Xmx{MAX_MEMORY}M {PARAMS} -jar \"{JAR}\" nogui '{PARAMS1}' "
            "--extra={PARAMS2}\n"
            "[params]\n"
            "param1 = -XX:+UseG1GC\n"
            "info1 = Use the G1 collector\n"
            "param2 = -Dlog.quiet=true\n"
            "info2 = Less logging\n"
            "param3 = -Xss2M\n"
            "[params1]\n"
            // A blank before ";" would start an inline comment.
            "separator=;\n"
            "param1 = alpha\n"
            "param2 = beta\n"
            "[params2]\n"
            "separator = ,\n"
            "param1 = maps\n"
            "param2 = chat\n");
  StartServer server(svDir(7),
                     {{"JAVA", "/usr/bin/java"}, {"MAX_MEMORY", "1024"}, {"JAR", "server.jar"}},
                     "jar:server.jar,2,1,1_2,1_1,abc,2_2,7");
  SvConfig cfg(&server, "server.jar");

  // The first entry of the selection names the executable. Then 2,1 fill section 0 in that order,
  // 1_2,1_1 fill section 1 and 2_2 fills section 2. The entry abc is no id and 7 has no param7, so
  // both vanish.
  const SvConfig::ParamMap want = {
      {0, {"-Dlog.quiet=true", "-XX:+UseG1GC"}}, {1, {"beta", "alpha"}}, {2, {"chat"}}};
  EXPECT_EQ(cfg.buildParams(server.paramString()), want);
  // The file's [start] command takes precedence over the template passed here. {PARAMS} spreads
  // into two arguments, the quoted {PARAMS1} stays one argument joined with the section's ";", and
  // {PARAMS2} is filled in after --extra=.
  EXPECT_EQ(cfg.command("unused {PARAMS}"),
            (Args{"/usr/bin/java", "-Xmx1024M", "-Dlog.quiet=true", "-XX:+UseG1GC", "-jar",
                  "server.jar", "nogui", "beta;alpha", "--extra=chat"}));

  // getParams lists what can be chosen, not what was chosen, so param3 and maps appear too. Ids of
  // the first section are plain numbers; the others carry the section before an underscore. A
  // parameter without an info key gets an empty text.
  const std::vector<SvConfig::ParamInfo> params = SvConfig::getParams("server.jar");
  const std::vector<std::vector<std::string>> wantParams = {
      {"1", "-XX:+UseG1GC", "Use the G1 collector"},
      {"2", "-Dlog.quiet=true", "Less logging"},
      {"3", "-Xss2M", ""},
      {"1_1", "alpha", ""},
      {"1_2", "beta", ""},
      {"2_1", "maps", ""},
      {"2_2", "chat", ""}};
  std::vector<std::vector<std::string>> got;
  // Copying the fields into string vectors lets the whole list be compared and printed in one
  // check.
  for (const auto& p : params) got.push_back({p.id, p.param, p.info});
  EXPECT_EQ(got, wantParams);
  for (const std::string& line : daemonLines()) EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
}

// One configuration, many templates and selections. No [start] command, so
// the template given is the one used.
TEST_F(StartCommand, ParameterFormsAndSelections) {
  // The entries are chosen for their edge cases: param5 contains a blank that must not split the
  // argument, param6 holds backslashes and dollar signs that a pattern replacement would
  // interpret, param7 is itself a placeholder, param8 is empty, and the numbers 9 to 24 are
  // absent.
  writeFile(jar("game.jar.conf"),
            "[params]\n"
            "separator = ,\n"
            "param1 = a\n"
            "param2 = b\n"
            "param3 = c\n"
            "param4 = -Dport={PORT}\n"
            "param5 = -Dname=two words\n"
            "param6 = C:\\dir\\1 $1 \\\\ $& $$\n"
            "param7 = {PARAMS1}\n"
            "param8 =\n"
            "param25 = late\n"
            "[params1]\n"
            "param1 = x\n"
            "param2 = y\n"
            "[params5]\n"
            "param1 = five\n");
  // One object serves all rows, because command receives the variables and the selection as
  // arguments and there is no server to supply them.
  SvConfig cfg(nullptr, "game.jar", jarDir());
  const CmdVars vars = {{"PORT", "25565"}};
  const struct {
    const char* tpl;
    // The selection starts with "jar:" and an executable name, which has to equal this one's with
    // its case; an empty name fits as well. Without that entry, or with a blank before it, no
    // parameter is chosen.
    const char* sel;
    Args want;
  } cases[] = {
      // The whole form: each text one argument, in selection order; none
      // leaves no argument behind.
      {"p {PARAMS} -jar", "jar:,2,1", {"p", "b", "a", "-jar"}},
      {"p {PARAMS} -jar", "", {"p", "-jar"}},
      {"p \"\"\"{PARAMS}\"\"\" -jar", "jar:,3", {"p", "c", "-jar"}},
      {"p \"\"\"{PARAMS}\"\"\" -jar", "jar:", {"p", "-jar"}},
      {"p {PARAMS}", "jar:,5", {"p", "-Dname=two words"}},
      // The quoted form: one argument, empty when nothing was chosen.
      {"p '{PARAMS}' -jar", "", {"p", "", "-jar"}},
      {"p '{PARAMS}' -jar", "jar:,1,2", {"p", "a,b", "-jar"}},
      // The inside form: joined by the section's separator (a blank by
      // default), replaced literally, every occurrence.
      {"p -D{PARAMS}x", "jar:,1,2", {"p", "-Da,bx"}},
      {"p -D{PARAMS1}x", "jar:,1_1,1_2", {"p", "-Dx yx"}},
      {"p -D{PARAMS}x", "", {"p", "-Dx"}},
      {"p {PARAMS}={PARAMS}", "jar:,1", {"p", "a=a"}},
      {"p -D{PARAMS}", "jar:,6", {"p", "-DC:\\dir\\1 $1 \\\\ $& $$"}},
      // Beyond the sections, and the program itself, stay as written.
      {"p {PARAMS6}", "jar:,1", {"p", "{PARAMS6}"}},
      {"{PARAMS} x", "jar:,1", {"{PARAMS}", "x"}},
      {"-D{PARAMS}x x", "jar:,1", {"-D{PARAMS}x", "x"}},
      {"p {PARAMS5}", "jar:,5_1", {"p", "five"}},
      // The executable entry.
      {"p {PARAMS}", "jar:other.jar,1,2", {"p"}},
      {"p {PARAMS}", "jar:game.jar,1", {"p", "a"}},
      {"p {PARAMS}", "jar:GAME.JAR,1", {"p"}},
      {"p {PARAMS}", " jar:game.jar,1", {"p"}},
      {"p {PARAMS}", "1,2", {"p"}},
      // Ids: blanks and a sign accepted; letters, points, empty entries and
      // three parts skipped; repeats kept; 0_N is N.
      {"p {PARAMS}", "jar:game.jar,1, 2,x,1_1_1,,3", {"p", "a", "b", "c"}},
      {"p {PARAMS}", "jar:,1,1,0_2,+3, 01 ", {"p", "a", "a", "b", "c", "a"}},
      {"p {PARAMS}", "jar:,1.0,2x,_1,1_,-,1e0", {"p"}},
      {"p {PARAMS1}", "jar:,1_2, 1 _ 1 ,6_1,99999999999_1,1_99999999999999999999", {"p", "y", "x"}},
      // Missing and empty keys offer nothing; N is not bounded by the
      // number getParams lists.
      {"p {PARAMS}", "jar:,9,8,25", {"p", "late"}},
      // Parameter texts go in after variable expansion.
      {"p -x{PORT} {PARAMS}", "jar:,4", {"p", "-x25565", "-Dport={PORT}"}},
      // A text inserted by one section's pass is seen by a later section's.
      {"p {PARAMS}", "jar:,7,1_2,1_1", {"p", "y", "x"}},
      {"p -D{PARAMS}", "jar:,7,1_2,1_1", {"p", "-Dy x"}},
      // A template without placeholders ignores the selection.
      {"p -jar x", "jar:,1,2", {"p", "-jar", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tpl) + " | " + c.sel);
    // Two rows are easiest to follow step by step. The selection "jar:,7,1_2,1_1" first puts the
    // text {PARAMS1} in place of {PARAMS}; the pass for section 1 then finds it and inserts y and
    // x as two arguments, or "y x" inside the -D word. The selection "jar:,1,1,0_2,+3, 01 " reads
    // as 1, 1, 2, 3, 1 and so gives a, a, b, c, a.
    EXPECT_EQ(show(cfg.command(c.tpl, vars, c.sel)), show(c.want));
  }
}

// Variables and parameters differ when nothing supplies them. {MAX_MEMORY} stays as written, but
// the parameter placeholders are resolved with an empty selection: the one standing alone
// disappears, the quoted one leaves an empty argument, and -D{PARAMS2}x shrinks to -Dx although
// the file has no [params2] section.
TEST_F(StartCommand, WithoutServerNoVariablesNoParameters) {
  writeFile(jar("game.jar.conf"),
            "[start]\ncommand = java -Xmx{MAX_MEMORY}M {PARAMS} '{PARAMS1}' -D{PARAMS2}x\n"
            "[params]\nparam1 = a\n");
  SvConfig cfg(nullptr, "game.jar", jarDir());
  EXPECT_EQ(show(cfg.command("ignored")), show({"java", "-Xmx{MAX_MEMORY}M", "", "-Dx"}));
}

// Both the variables and the selection come from the server here, and the passed template is used
// because the file has no [start] command. Only parameter 2 is selected, so -Da does not appear.
TEST_F(StartCommand, ServerSelectionAndDefaultTemplate) {
  writeFile(jar("game.jar.conf"), "[params]\nparam1 = -Da\nparam2 = -Db\n");
  StartServer server(svDir(7), {{"JAR", "game.jar"}}, "jar:game.jar,2");
  SvConfig cfg(&server, "game.jar");
  EXPECT_EQ(cfg.command("java {PARAMS} -jar {JAR}"), (Args{"java", "-Db", "-jar", "game.jar"}));
}

TEST_F(StartCommand, TemplateThatDoesNotSplitReachesCaller) {
  writeFile(jar("game.jar.conf"), "");
  SvConfig cfg(nullptr, "game.jar", jarDir());
  // The explicit length of 8 keeps the null character and the b after it. Built from the literal
  // alone, the string would end at "java a" and split without trouble. The error has to leave
  // command and not be turned into an empty list.
  EXPECT_THROW(cfg.command(std::string("java a\0b", 8)), ValueError);
}

// The list is ordered by number and not by position in the file, so 1=a comes before 2=b. param20
// is still listed while param21 is not, param3 is dropped with its info because its text is empty,
// and [params6] lies beyond the last section.
TEST_F(StartCommand, GetParamsListsUpToTheLimitFromTheExecutableDirectory) {
  writeFile(jar("game.jar.conf"),
            "[params]\nparam2 = b\ninfo2 = second\nparam1 = a\nparam20 = t\nparam21 = u\n"
            "param25 = late\nparam3 =\ninfo3 = hidden\n"
            "[params3]\nparam4 = d\n[params6]\nparam1 = out of range\n");
  // A server's own copy plays no part: there is no server.
  writeFile(svDir(7) + "/jar/game.jar.conf", "[params]\nparam5 = own\n");
  // Each call runs getParams again, so the second use sees the limits changed in between.
  auto ids = [] {
    std::vector<std::string> out;
    for (const auto& p : SvConfig::getParams("game.jar")) out.push_back(p.id + "=" + p.param);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"1=a", "2=b", "20=t", "3_4=d"}));
  EXPECT_EQ(SvConfig::getParams("game.jar")[1].info, "second");

  // With two parameters for each section and a single numbered section, 20=t and 3_4=d drop out of
  // the list.
  settings([](Global::Settings& s) {
    s.advanced.cfgMaxParams = 2;
    s.advanced.cfgMaxParamSections = 1;
  });
  EXPECT_EQ(ids(), (std::vector<std::string>{"1=a", "2=b"}));
  // An executable without a configuration file gives an empty list instead of an error.
  EXPECT_TRUE(SvConfig::getParams("nothing.jar").empty());
}

// --- Forced configuration rules ---

class ForceConfig : public SvConfigTest {
 protected:
  // The SvConfig is a temporary that ends with the return statement; the record is returned by
  // value and outlives it.
  SvConfig::ForceCfgSettings read(const std::string& section) {
    writeFile(jar("game.jar.conf"), section);
    return SvConfig(nullptr, "game.jar", jarDir()).getForceCfgSettings();
  }
  // The record of a configuration without the section.
  static SvConfig::ForceCfgSettings builtIn() {
    SvConfig::ForceCfgSettings r;
    r.cfg = "server.properties";
    r.newline = "\n";
    r.search = {"server-ip", "server-port", "max-players", "level-name"};
    r.replace = {"server-ip={IP}", "server-port={PORT}", "max-players={MAX_PLAYERS}",
                 "level-name={WORLD}"};
    // Rules are pairs: search and replace at the same index belong together, and key N of the file
    // sits at index N-1. The four built-in rules are padded with empty strings to 20 slots, so
    // both vectors have to keep the same length.
    r.search.resize(20);
    r.replace.resize(20);
    return r;
  }
};

// Comparing field by field makes a failure name the part that differs.
void expectRecord(const SvConfig::ForceCfgSettings& got, const SvConfig::ForceCfgSettings& want) {
  EXPECT_EQ(got.cfg, want.cfg);
  EXPECT_EQ(got.newline, want.newline);
  EXPECT_EQ(got.search, want.search);
  EXPECT_EQ(got.replace, want.replace);
}

// Each row starts from the built-in record and applies only the difference its text should cause.
// An empty value counts as set: "search3 =" clears max-players at index 2 but leaves its
// replacement. Key 20 fills the last slot and key 21 is ignored, while SEARCH1 shows that the case
// of a key does not matter.
TEST_F(ForceConfig, RulesTable) {
  const struct {
    const char* text;
    // A plain function pointer is enough because the lambdas capture nothing and convert to it.
    void (*change)(SvConfig::ForceCfgSettings&);
  } cases[] = {
      {"", [](SvConfig::ForceCfgSettings&) {}},
      {"[force_config]\n", [](SvConfig::ForceCfgSettings&) {}},
      {"[force_config]\nsearch3 =\n", [](SvConfig::ForceCfgSettings& r) { r.search[2] = ""; }},
      {"[force_config]\nsearch7 = ^motd\nreplace7 = motd={NAME}\n",
       [](SvConfig::ForceCfgSettings& r) {
         r.search[6] = "^motd";
         r.replace[6] = "motd={NAME}";
       }},
      {"[force_config]\nsearch21 = ^x\nreplace21 = x=1\n", [](SvConfig::ForceCfgSettings&) {}},
      {"[force_config]\nreplace2 = server-port=25565\n",
       [](SvConfig::ForceCfgSettings& r) { r.replace[1] = "server-port=25565"; }},
      {"[force_config]\nconfigFile = ops.txt\nSEARCH1 = ^ip\n",
       [](SvConfig::ForceCfgSettings& r) {
         r.cfg = "ops.txt";
         r.search[0] = "^ip";
       }},
      {"[force_config]\nsearch20 = last\n",
       [](SvConfig::ForceCfgSettings& r) { r.search[19] = "last"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SvConfig::ForceCfgSettings want = builtIn();
    c.change(want);
    expectRecord(read(c.text), want);
  }
}

TEST_F(ForceConfig, NewlineEscapes) {
  const struct {
    // The C++ literal doubles each backslash, so "\\r\\n" puts four characters into the file, not
    // a line break.
    const char* value;  // as written in the file
    std::string want;
  } cases[] = {
      {"\\r\\n", "\r\n"},
      {"\\q", "\\q"},
      {"\\101", "A"},
      {"\\1012", "A2"},
      {"\\0", std::string(1, '\0')},
      {"\\x41", "A"},
      {"\\xe9", "\xc3\xa9"},
      {"\\x4", ""},
      {"\\x4g", "g"},
      {"\\xg", "g"},
      {"a\\", "a\\"},
      {"a\\\\", "a\\"},
      {"\\t\\a\\b\\f\\v\\'\\\"", "\t\a\b\f\v'\""},
      {"a\\\n  b", "ab"},  // backslash, then a continuation line
      {"\\u0041", "\\u0041"},
      {"crlf", "crlf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(read(std::string("[force_config]\nnewline = ") + c.value + "\n").newline, c.want);
  }
}

// With six slots search6 lands at index 5, the last one, and search7 is ignored. A limit below the
// four built-in rules is raised to four, so a setting of 2 still gives four slots.
TEST_F(ForceConfig, SlotCountFollowsSettings) {
  settings([](Global::Settings& s) { s.advanced.cfgMaxForceSettings = 6; });
  SvConfig::ForceCfgSettings r = read("[force_config]\nsearch6 = six\nsearch7 = seven\n");
  EXPECT_EQ(r.search.size(), 6u);
  EXPECT_EQ(r.replace.size(), 6u);
  EXPECT_EQ(r.search[5], "six");
  EXPECT_EQ(r.search[0], "server-ip");

  // Fewer slots than the built-in rules never lose them.
  settings([](Global::Settings& s) { s.advanced.cfgMaxForceSettings = 2; });
  // The record is read anew because the slot count is taken from the settings in force when it is
  // built.
  r = read("");
  EXPECT_EQ(r.search.size(), 4u);
  // Index 3 holds the last built-in rule, the first to go if the vectors were cut to the limit.
  EXPECT_EQ(r.replace[3], "level-name={WORLD}");
}

}  // namespace
}  // namespace kv::test

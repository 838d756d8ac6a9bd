/*
 * Runs the real command table from NewApp through Run in-process, with each action replaced by a
 * recorder that stores every option value it can read. RunApp adds the program name, hands Run two
 * temporary files as output and error streams, and reads them back with ReadAll. Tests then check
 * whether the action ran, the values it saw, the error message, the exit code Run asks for, and
 * the help or usage text. Because each action captures its own Command by reference, the app must
 * outlive Run, which it does as a local of RunApp.
 */
#include "cli/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace shiftpost::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Captures what one Run prints on each stream.
struct Outcome {
  // Run's verdict: err carries the message, and exit_code is -1 when no status is requested and 3
  // for an unknown topic, as the tests expect.
  RunResult result;
  std::string out;
  std::string err;
  bool ran = false;                         // the action was called
  std::map<std::string, std::string> seen;  // option values the action read
};

// Flushing first makes buffered writes visible, and rewinding lets the data be read from the
// start. fclose removes the tmpfile, so each stream can be read only once.
std::string ReadAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The real application's declarations, with every action replaced by one
// that records the values it reads.
Outcome RunApp(std::vector<std::string> args) {
  Outcome o;
  App app = NewApp();
  for (Command& c : app.commands) {
    // c refers to an element of app.commands, which stays alive until Run returns. Every command
    // option is read as a string, along with the four global options.
    c.action = [&o, &c](const Context& ctx) {
      o.ran = true;
      for (const Flag& f : c.flags) o.seen[f.name] = ctx.String(f.name);
      o.seen["execution"] = ctx.String("execution");
      o.seen["debug"] = ctx.Bool("debug") ? "true" : "false";
      o.seen["log-row-size"] = std::to_string(ctx.Int("log-row-size"));
      o.seen["debug-log-path"] = ctx.String("debug-log-path");
      // Returning a default Error is what the tests read back as ok().
      return Error();
    };
  }
  // Run expects the program name in front, like argv[0].
  args.insert(args.begin(), "shiftpost");
  // Each stream goes to its own anonymous temporary file so the two can be compared separately.
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  o.result = Run(app, args, out, err);
  o.out = ReadAll(out);
  o.err = ReadAll(err);
  return o;
}

TEST(ParserTest, ValuesAfterEqualsOrAsNextArgument) {
  // This mixes the accepted forms: name=value, name then value, a single dash, an empty value
  // after '=', and global options before the command.
  Outcome o = RunApp({"--execution=auto", "--log-row-size", "50", "--debug", "pipe-stdin", "--stage", "s", "-status=b",
                      "--uuid=", "--logname", "n"});
  ASSERT_TRUE(o.ran) << o.out;
  EXPECT_TRUE(o.result.err.ok());
  EXPECT_EQ(o.seen["stage"], "s");
  EXPECT_EQ(o.seen["status"], "b");
  EXPECT_EQ(o.seen["uuid"], "");  // given empty: passes the required check
  EXPECT_EQ(o.seen["logname"], "n");
  EXPECT_EQ(o.seen["step"], "");  // not given: default
  EXPECT_EQ(o.seen["execution"], "auto");
  EXPECT_EQ(o.seen["debug"], "true");
  EXPECT_EQ(o.seen["log-row-size"], "50");
}

TEST(ParserTest, GlobalDefaultsWhenNotGiven) {
  Outcome o = RunApp({"push-dir", "--dirpath=/a;/b", "--uuid=u"});
  ASSERT_TRUE(o.ran);
  EXPECT_EQ(o.seen["dirpath"], "/a;/b");
  EXPECT_EQ(o.seen["debug"], "false");
  EXPECT_EQ(o.seen["log-row-size"], "100");
  EXPECT_EQ(o.seen["debug-log-path"], "/var/log/upgrade-lumo");
}

TEST(ParserTest, BooleanTakesExplicitValue) {
  // An explicit "=false" overrides the bare flag form, which would set true.
  Outcome o = RunApp({"--debug=false", "push-dir", "--dirpath=x", "--uuid=u"});
  ASSERT_TRUE(o.ran);
  EXPECT_EQ(o.seen["debug"], "false");
}

TEST(ParserTest, MissingRequiredOptionsAreNamedInDeclarationOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"pipe-stdin"}, "Required flags \"stage, status, uuid\" not set"},
      {{"pipe-stdin", "--stage=a", "--uuid=u"}, "Required flag \"status\" not set"},
      {{"log-file", "--stage=a", "--status=b", "--uuid=u"}, "Required flag \"filepath\" not set"},
      {{"push-file-kob", "--uuid=u"}, "Required flag \"filepath\" not set"},
      {{"push-dir"}, "Required flags \"dirpath, uuid\" not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome o = RunApp(c.args);
    EXPECT_FALSE(o.ran);
    EXPECT_EQ(o.result.err.message(), c.message);
    EXPECT_EQ(o.result.exit_code, -1);
    EXPECT_THAT(o.out, StartsWith("NAME:\n   shiftpost " + c.args[0] + " - "));  // the command's help
  }
}

TEST(ParserTest, UsageErrorsPrintIncorrectUsageAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      // Global options belong before the command name.
      {{"push-dir", "--dirpath=x", "--uuid=u", "--debug"}, "flag provided but not defined: -debug"},
      {{"--nope", "push-dir"}, "flag provided but not defined: -nope"},
      {{"--log-row-size=ten", "pipe-stdin"}, "invalid value \"ten\" for flag -log-row-size: parse error"},
      {{"--debug=maybe", "pipe-stdin"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"pipe-stdin", "--stage"}, "flag needs an argument: -stage"},
      {{"---x", "pipe-stdin"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Outcome o = RunApp(c.args);
    EXPECT_FALSE(o.ran);
    EXPECT_EQ(o.result.err.message(), c.reason);
    EXPECT_THAT(o.out, StartsWith("Incorrect Usage: " + c.reason + "\n\nNAME:"));
  }
}

TEST(ParserTest, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  const Case cases[] = {
      {{}, "NAME:\n   shiftpost - A simple CLI"},
      {{"help"}, "NAME:\n   shiftpost - A simple CLI"},
      {{"h"}, "NAME:\n   shiftpost - A simple CLI"},
      {{"-h"}, "NAME:\n   shiftpost - A simple CLI"},
      {{"--help", "pipe-stdin"}, "NAME:\n   shiftpost - A simple CLI"},
      {{"help", "push-file"}, "NAME:\n   shiftpost push-file - Push the content of a file"},
      {{"push-file", "--help"}, "NAME:\n   shiftpost push-file - Push the content of a file"},
      {{"log-file", "-h"}, "NAME:\n   shiftpost log-file - Push the contents of a log file"},
      {{"--version"}, "shiftpost version v1.0.11\n"},
      {{"-v"}, "shiftpost version v1.0.11\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome o = RunApp(c.args);
    EXPECT_FALSE(o.ran);
    EXPECT_TRUE(o.result.err.ok());
    EXPECT_EQ(o.result.exit_code, -1);
    EXPECT_THAT(o.out, StartsWith(c.starts));
  }
}

TEST(ParserTest, HelpListsCommandsInOrder) {
  std::string help = RunApp({}).out;
  size_t last = 0;
  // The trailing space in "push-file " stops it from matching the push-file-kob line, so the order
  // check is not fooled.
  for (const char* name : {"log-file", "pipe-stdin", "push-file ", "push-dir", "push-file-kob"}) {
    size_t at = help.find(std::string("   ") + name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST(ParserTest, UnknownTopicAsksForExitThree) {
  // An unknown command and help on an unknown topic both request exit 3 and write the same message
  // to the error stream.
  for (auto args : {std::vector<std::string>{"push-everything"}, std::vector<std::string>{"help", "nope"}}) {
    Outcome o = RunApp(args);
    EXPECT_FALSE(o.ran);
    EXPECT_EQ(o.result.exit_code, 3);
    EXPECT_EQ(o.err, "No help topic for '" + args.back() + "'\n");
  }
}

TEST(ParserTest, CommandHelpShowsUsageExampleAndRequiredMarks) {
  std::string help = RunApp({"help", "push-dir"}).out;
  EXPECT_THAT(help, HasSubstr("./shiftpost push-dir --dirpath='/var/log/leapp;/var/log/leapp2' --uuid=uuid"));
  EXPECT_THAT(help, HasSubstr("--dirpath value"));
  EXPECT_THAT(help, HasSubstr("Support files and dirs, ';' as delimiter (required)"));
}

TEST(ParserTest, PositionalArgumentsEndOptions) {
  // "extra" is the first positional argument, so "--ignored" after it is not parsed and raises no
  // "flag provided but not defined" error.
  Outcome o = RunApp({"push-dir", "--dirpath=x", "--uuid=u", "extra", "--ignored"});
  ASSERT_TRUE(o.ran);
  EXPECT_EQ(o.seen["dirpath"], "x");
}

}  // namespace
}  // namespace shiftpost::cli

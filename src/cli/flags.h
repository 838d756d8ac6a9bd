// A small command-line parser: an application with global options and
// commands, each command with its own options and one action.
//
// Rules it keeps (callers and tests rely on them):
// - Global options stand before the command name, command options after it.
//   "-name" and "--name" are the same; a value follows "=" or comes as the
//   next argument; a boolean is switched on by its bare name ("--b=false"
//   switches it off). "--" ends the options; the first argument that is not
//   an option ends them too, and the rest are positional arguments.
// - Unknown options and unparsable values print "Incorrect Usage: <reason>",
//   an empty line and the help screen, and the reason comes back as the error.
// - Missing required options print the command's help screen and come back
//   as `Required flag "x" not set` or `Required flags "a, b" not set`.
// - "help"/"h" (optionally followed by a command name), "-h"/"--help" and an
//   empty command line show help; "-v"/"--version" prints
//   "<name> version <version>". An unknown command or help topic prints
//   "No help topic for '<name>'" on the error stream and asks for exit 3.
//
// Not thread-safe; used once by main.
#ifndef SHIFTPOST_CLI_FLAGS_H_
#define SHIFTPOST_CLI_FLAGS_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace shiftpost::cli {

enum class FlagKind { kString, kBool, kInt };

struct Flag {
  std::string name;
  FlagKind kind = FlagKind::kString;
  std::string usage;
  std::string default_value;  // text form; "" for strings, "false", "0"...
  bool required = false;
};

class Context;
using Action = std::function<Error(const Context&)>;

struct Command {
  std::string name;
  std::string usage;  // first line: what it does; second line: an example
  std::vector<Flag> flags;
  Action action;
};

struct App {
  std::string name;
  std::string version;
  std::string usage;
  std::vector<Flag> flags;
  std::vector<Command> commands;
};

// The option values an action reads: the command's own first, then the
// application's. An option that was not given reads as its default.
class Context {
 public:
  Context(const App* app, const Command* command, std::map<std::string, std::string> global_values,
          std::map<std::string, std::string> command_values, std::vector<std::string> args);

  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  int64_t Int(const std::string& name) const;
  const std::vector<std::string>& Args() const { return args_; }

 private:
  // Value text and kind of `name`; nullptr when no such option is declared.
  const Flag* Lookup(const std::string& name, std::string* value) const;

  const App* app_;
  const Command* command_;
  std::map<std::string, std::string> global_values_;
  std::map<std::string, std::string> command_values_;
  std::vector<std::string> args_;
};

// Outcome of one run: the action's (or the parser's) error, and the exit
// status the parser asks for (-1: none, the caller decides).
struct RunResult {
  Error err;
  int exit_code = -1;
};

// Parses `args` (program name first) and runs the chosen action. Help,
// version and usage errors go to `out`; "No help topic" goes to `err`.
RunResult Run(const App& app, const std::vector<std::string>& args, FILE* out, FILE* err);

// Help screens, built from the declarations.
std::string AppHelp(const App& app);
std::string CommandHelp(const App& app, const Command& command);

}  // namespace shiftpost::cli

#endif  // SHIFTPOST_CLI_FLAGS_H_

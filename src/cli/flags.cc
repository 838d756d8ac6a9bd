/*
 * Parses the argument list into global options, a command name and command options, then calls the
 * command's action with a Context, or prints help, the version or a usage error. ParseOptions runs
 * twice: over the global flags from args[1], then over the command's flags from the word after the
 * command name. help and version are built-in flags recognized without being declared. Context
 * answers a lookup from the command's values, then the global values, then the declared defaults.
 * AppHelp and CommandHelp build help text from the same Flag descriptors.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/quote.h"

namespace shiftpost::cli {

namespace {

// ParseOptions compares against the address of these flags to tell the built-ins from declared
// flags.
const Flag kHelpFlag{"help", FlagKind::kBool, "show help", "false", false};
const Flag kVersionFlag{"version", FlagKind::kBool, "print the version", "false", false};

// Only these exact spellings are accepted; for example, "yes" is rejected.
bool ParseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// Integers take the usual prefixes: 0x for hex, a leading 0 for octal.
bool ParseInt(const std::string& s, int64_t* out) {
  // strtoll uses base 0, so "0x10" gives 16 and "010" gives 8. The whole string must be used, so
  // "5x" is rejected. A leading blank, which strtoll would skip, is rejected, and so is overflow
  // (ERANGE).
  if (s.empty()) return false;
  // Cleared so that a stale errno is not taken for a conversion error.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  *out = v;
  return true;
}

const Flag* FindFlag(const std::vector<Flag>& flags, const std::string& name) {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

struct Parsed {
  std::map<std::string, std::string> values;  // options given, by name
  std::vector<std::string> rest;              // positional arguments
  bool help = false;
  bool version = false;
};

// Parses options from args[i...] until the first non-option. Returns the
// reason of a usage error, or success.
Error ParseOptions(const std::vector<Flag>& flags, bool with_version, const std::vector<std::string>& args, size_t i,
                   Parsed* p) {
  // Stops at the first word that is not an option; a lone "-" also stops it. A "--" is consumed
  // and ends option parsing.
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = s[1] == '-' ? 2 : 1;
    if (minuses == 2 && s.size() == 2) {
      ++i;
      break;
    }
    std::string name = s.substr(minuses);
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error::Format("bad flag syntax: {}", s);
    }
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = FindFlag(flags, name);
    // A declared flag named help or version is found first and takes precedence over the built-in.
    if (flag == nullptr && (name == "help" || name == "h")) flag = &kHelpFlag;
    if (flag == nullptr && with_version && (name == "version" || name == "v")) flag = &kVersionFlag;
    if (flag == nullptr) return Error::Format("flag provided but not defined: -{}", name);

    // A bool flag never takes the next word, so "--json false" leaves "false" as a positional
    // argument; only "--json=false" turns it off.
    if (flag->kind == FlagKind::kBool) {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return Error::Format("invalid boolean value {} for -{}: parse error", Quote(value), name);
      }
      value = b ? "true" : "false";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return Error::Format("flag needs an argument: -{}", name);
      value = args[++i];
    }
    int64_t n = 0;
    // Ints are validated here, so a later Context::Int parses a string already known to be good.
    if (flag->kind == FlagKind::kInt && !ParseInt(value, &n)) {
      return Error::Format("invalid value {} for flag -{}: parse error", Quote(value), name);
    }
    if (flag == &kHelpFlag) {
      p->help = value == "true";
    } else if (flag == &kVersionFlag) {
      p->version = value == "true";
    } else {
      // A repeated flag keeps its last value.
      p->values[flag->name] = value;
    }
  }
  // After a trailing "--", i can equal args.size(); min keeps the iterator within range.
  p->rest.assign(args.begin() + std::min(i, args.size()), args.end());
  return Error();
}

// For example, debug-log-path prints as "--debug-log-path value" padded to 24 columns, followed by
// its usage and quoted default. Bool defaults are never shown, and an int default is shown
// unquoted.
std::string FlagLine(const Flag& f) {
  std::string left = "--" + f.name;
  if (f.name == "help") left += ", -h";
  if (f.name == "version") left += ", -v";
  if (f.kind != FlagKind::kBool) left += " value";
  std::string right = f.usage;
  if (f.kind == FlagKind::kString && !f.default_value.empty()) {
    right += fmt::format(" (default: {})", Quote(f.default_value));
  } else if (f.kind == FlagKind::kInt) {
    right += fmt::format(" (default: {})", f.default_value);
  }
  if (f.required) right += " (required)";
  return fmt::format("   {:<24} {}\n", left, right);
}

// Without a newline, find gives npos and the whole string is returned.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Every line after the first of a usage text, indented under it.
std::string IndentRest(const std::string& s, size_t indent) {
  // For example, "a\nb\nc" with indent 3 gives "\n   b\n   c". On the last line next is npos, so
  // substr takes the rest.
  std::string out;
  size_t nl = s.find('\n');
  while (nl != std::string::npos) {
    size_t next = s.find('\n', nl + 1);
    out += "\n" + std::string(indent, ' ') + s.substr(nl + 1, next - nl - 1);
    nl = next;
  }
  return out;
}

}  // namespace

Context::Context(const App* app, const Command* command, std::map<std::string, std::string> global_values,
                 std::map<std::string, std::string> command_values, std::vector<std::string> args)
    : app_(app),
      command_(command),
      global_values_(std::move(global_values)),
      command_values_(std::move(command_values)),
      args_(std::move(args)) {}

// Command flags are searched first, so a command flag hides a global flag of the same name. A flag
// that was not given yields its declared default. For an undeclared name the result is nullptr and
// value is untouched.
const Flag* Context::Lookup(const std::string& name, std::string* value) const {
  if (command_ != nullptr) {
    if (const Flag* f = FindFlag(command_->flags, name)) {
      auto it = command_values_.find(name);
      *value = it != command_values_.end() ? it->second : f->default_value;
      return f;
    }
  }
  if (const Flag* f = FindFlag(app_->flags, name)) {
    auto it = global_values_.find(name);
    *value = it != global_values_.end() ? it->second : f->default_value;
    return f;
  }
  return nullptr;
}

std::string Context::String(const std::string& name) const {
  std::string v;
  return Lookup(name, &v) ? v : "";
}

bool Context::Bool(const std::string& name) const {
  std::string v;
  // Only the exact "true" counts; ParseOptions stores bool values in that form.
  return Lookup(name, &v) && v == "true";
}

// Gives 0 for an undeclared name or a value that does not parse.
int64_t Context::Int(const std::string& name) const {
  std::string v;
  int64_t n = 0;
  if (Lookup(name, &v)) ParseInt(v, &n);
  return n;
}

std::string AppHelp(const App& app) {
  std::string out = fmt::format("NAME:\n   {} - {}\n\n", app.name, app.usage);
  out += fmt::format("USAGE:\n   {} [global options] command [command options] [arguments...]\n\n", app.name);
  out += fmt::format("VERSION:\n   {}\n\nCOMMANDS:\n", app.version);
  for (const Command& c : app.commands) {
    out += fmt::format("   {:<14} {}\n", c.name, FirstLine(c.usage));
  }
  // help is not in app.commands, so its line is added by hand.
  out +=
      fmt::format("   {:<14} {}\n\nGLOBAL OPTIONS:\n", "help, h", "Shows a list of commands or help for one command");
  for (const Flag& f : app.flags) out += FlagLine(f);
  out += FlagLine(kHelpFlag);
  out += FlagLine(kVersionFlag);
  return out;
}

std::string CommandHelp(const App& app, const Command& command) {
  std::string out = fmt::format("NAME:\n   {} {} - {}{}\n\n", app.name, command.name, FirstLine(command.usage),
                                IndentRest(command.usage, 3));
  out += fmt::format("USAGE:\n   {} {} [command options] [arguments...]\n\nOPTIONS:\n", app.name, command.name);
  for (const Flag& f : command.flags) out += FlagLine(f);
  out += FlagLine(kHelpFlag);
  return out;
}

namespace {

const Command* FindCommand(const App& app, const std::string& name) {
  for (const Command& c : app.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Exit code 3 with an ok Error; used both for an unknown help topic and for an unknown command.
RunResult NoHelpTopic(const std::string& name, FILE* err) {
  std::fprintf(err, "No help topic for '%s'\n", name.c_str());
  return {Error(), 3};
}

// Only the first word after help is used.
RunResult RunHelp(const App& app, const std::vector<std::string>& rest, FILE* out, FILE* err) {
  if (rest.empty()) {
    std::fputs(AppHelp(app).c_str(), out);
    return {};
  }
  const Command* c = FindCommand(app, rest[0]);
  if (c == nullptr) return NoHelpTopic(rest[0], err);
  std::fputs(CommandHelp(app, *c).c_str(), out);
  return {};
}

// Only presence in the map counts, so "--uuid=" with an empty value counts as set. Several missing
// names are joined with ", " and quoted as one string.
Error MissingRequired(const Command& command, const std::map<std::string, std::string>& given) {
  std::vector<std::string> missing;
  for (const Flag& f : command.flags) {
    if (f.required && given.find(f.name) == given.end()) missing.push_back(f.name);
  }
  if (missing.empty()) return Error();
  std::string names;
  for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
  if (missing.size() == 1) return Error::Format("Required flag {} not set", Quote(names));
  return Error::Format("Required flags {} not set", Quote(names));
}

}  // namespace

RunResult Run(const App& app, const std::vector<std::string>& args, FILE* out, FILE* err) {
  Parsed global;
  if (Error e = ParseOptions(app.flags, true, args, 1, &global); !e.ok()) {
    // Usage errors go to out, not err, followed by the full help, and the error is returned.
    std::fprintf(out, "Incorrect Usage: %s\n\n%s", e.message().c_str(), AppHelp(app).c_str());
    return {e};
  }
  // With no command and no --version, the help is printed and the run ends without an error.
  if (global.help || (global.rest.empty() && !global.version)) {
    std::fputs(AppHelp(app).c_str(), out);
    return {};
  }
  if (global.version) {
    std::fprintf(out, "%s version %s\n", app.name.c_str(), app.version.c_str());
    return {};
  }
  const std::string& name = global.rest[0];
  if (name == "help" || name == "h") {
    return RunHelp(app, std::vector<std::string>(global.rest.begin() + 1, global.rest.end()), out, err);
  }
  const Command* command = FindCommand(app, name);
  if (command == nullptr) return NoHelpTopic(name, err);

  Parsed local;
  // Only the command's own flags are known here, so a global option placed after the command name
  // fails as "flag provided but not defined".
  if (Error e = ParseOptions(command->flags, false, global.rest, 1, &local); !e.ok()) {
    std::fprintf(out, "Incorrect Usage: %s\n\n%s", e.message().c_str(), CommandHelp(app, *command).c_str());
    return {e};
  }
  if (local.help) {
    std::fputs(CommandHelp(app, *command).c_str(), out);
    return {};
  }
  // A missing required flag prints the command help and returns the error without calling the
  // action.
  if (Error e = MissingRequired(*command, local.values); !e.ok()) {
    std::fputs(CommandHelp(app, *command).c_str(), out);
    return {e};
  }
  // Flushed so that anything already printed comes before the action's own output.
  std::fflush(out);
  Context ctx(&app, command, global.values, local.values, local.rest);
  return {command->action(ctx)};
}

}  // namespace shiftpost::cli

#include "tools/docgen/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "agent/identity.h"
#include "store/settings.h"

namespace shiftpost::docgen {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string WithoutCodeMarks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The example of a command: the lines of its usage after the first, with
// the "./" of a program run from its build folder dropped.
std::vector<std::string> Examples(const cli::Command& c) {
  std::vector<std::string> out;
  std::istringstream in(c.usage);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.rfind("./", 0) == 0) line.erase(0, 2);
    size_t at = line.find("| ./");
    if (at != std::string::npos) line.erase(at + 2, 2);
    out.push_back(line);
  }
  return out;
}

// One option as a tagged paragraph: its forms, then what it does, its
// default and whether it must be given.
std::string OptionItem(const cli::Flag& f, const char* short_form = nullptr) {
  std::string out = ".TP\n\\fB" + Roff("--" + f.name) + "\\fR";
  if (short_form != nullptr) out += ", \\fB" + Roff(short_form) + "\\fR";
  if (f.kind != cli::FlagKind::kBool) out += "=\\fIvalue\\fR";
  out += "\n" + Roff(f.usage) + ".";
  if (f.required) {
    out += " Required.";
  } else if (f.kind == cli::FlagKind::kBool) {
    out += " Off unless given.";
  } else if (!f.default_value.empty()) {
    out += " Default: \\fB" + Roff(f.default_value) + "\\fR.";
  } else {
    out += " Default: empty.";
  }
  return out + "\n";
}

const cli::Flag* FindFlag(const std::vector<cli::Flag>& flags, const std::string& name) {
  for (const cli::Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

constexpr char kDescription[] = R"(.SH DESCRIPTION
.B shiftpost
runs on a Linux host while the host's operating system is upgraded in place.
The upgrade tooling calls it once per step, and it ships material off the
host by two roads: log lines and whole files go to the host agent through a
shared-memory region, and directories and files go to the deployment's
object store over signed HTTPS, a directory zipped into one archive first.
.PP
Global options stand before the command name, command options after it.
.B \-name
and
.B \-\-name
are the same option; a value follows
.B =
or comes as the next argument, and a boolean option is switched on by its
bare name.
.B \-\-filepath
and
.B \-\-dirpath
of the upload commands take several paths separated by
.BR ; ,
which the shell must not see (quote the value).
.PP
The program never ends on SIGINT, SIGTERM or SIGHUP while its input is
open. What callers read on standard output and standard error is stable.
When standard error is a terminal, the upload commands also show one live
progress line per upload there; nothing of it is written otherwise.
)";

constexpr char kExitStatus[] = R"(.SH EXIT STATUS
.TP
.B 0
The command ran, also when it failed: a failure is printed as
.B run err:
and the reason on standard error. Usage errors print
.B Incorrect Usage:
and the help screen, and also end with 0.
.TP
.B 1
.B \-\-debug
was given and the debug log could not be opened.
.TP
.B 3
An unknown command or help topic, reported on standard error as
.BI "No help topic for '" name '
)";

}  // namespace

std::string Roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::vector<SettingKey> ParseSettingKeys(const std::string& markdown) {
  std::vector<SettingKey> keys;
  std::istringstream in(markdown);
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (!in_table) {
      in_table = line.rfind("| Key |", 0) == 0;
      if (in_table) std::getline(in, line);  // the separator row
      continue;
    }
    if (line.empty() || line[0] != '|') break;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) cells.push_back(Trim(WithoutCodeMarks(cell)));
    if (cells.size() < 3) continue;
    keys.push_back({cells[0], cells[1], cells[2]});
  }
  return keys;
}

std::string ManualPage(const cli::App& app, const std::vector<SettingKey>& keys) {
  const std::string version = app.version;
  std::string out;
  out += ".\\\" Generated from the program's command table by tools/docgen; do not edit.\n";
  out += fmt::format(".TH {} 1 \"\" \"{} {}\" \"User Commands\"\n", Upper(app.name), app.name, version);
  out += ".SH NAME\n" + app.name + " \\- " + Roff(app.usage) + "\n";
  out += ".SH SYNOPSIS\n.B " + app.name + "\n[\\fIglobal options\\fR] \\fIcommand\\fR [\\fIcommand options\\fR]\n";
  out += ".br\n.B " + app.name + " help\n[\\fIcommand\\fR]\n";
  out += ".br\n.B " + app.name + " \\-\\-version\n";
  out += kDescription;

  out += ".SH GLOBAL OPTIONS\n";
  for (const cli::Flag& f : app.flags) out += OptionItem(f);
  out += OptionItem({"help", cli::FlagKind::kBool, "Show the list of commands", "false", false}, "-h");
  out += OptionItem({"version", cli::FlagKind::kBool, "Print the name and version", "false", false}, "-v");

  out += ".SH COMMANDS\n";
  for (const cli::Command& c : app.commands) {
    out += ".SS " + Roff(c.name) + "\n" + Roff(FirstLine(c.usage)) + "\n";
    for (const cli::Flag& f : c.flags) out += OptionItem(f);
    out += OptionItem({"help", cli::FlagKind::kBool, "Show the command's help", "false", false}, "-h");
    std::vector<std::string> examples = Examples(c);
    if (!examples.empty()) {
      out += ".PP\nExample:\n.PP\n.RS\n.nf\n";
      for (const std::string& e : examples) out += Roff(e) + "\n";
      out += ".fi\n.RE\n";
    }
  }
  out += ".SS help, h\nShows the list of commands, or the help of the command named.\n";

  out += kExitStatus;

  out += ".SH ENVIRONMENT\n";
  out +=
      "The upload commands read the store settings from a settings file and the\n"
      "environment; a variable wins over the file, and an empty variable counts as unset.\n";
  out += fmt::format(".TP\n.B {}\nPath of the settings file, YAML or JSON. Default: \\fB{}\\fR.\n",
                     Roff(store::kKobConfigEnv), Roff(store::kDefaultKobConfigPath));
  for (const SettingKey& k : keys) {
    out += ".TP\n.B " + Roff(store::kKobEnvPrefix + Upper(k.key)) + "\n";
    out += "The \\fB" + Roff(k.key) + "\\fR key: " + Roff(k.meaning) + "." +
           (k.default_value == "required" ? std::string(" Required.") : " Default: " + Roff(k.default_value) + ".");
    if (k.key == "secret_key")
      out += " The value is never printed or logged, and is removed from the environment once read.";
    out += "\n";
  }

  out += ".SH FILES\n";
  out += fmt::format(".TP\n.I {}\nThe store settings (mode 0600: it may hold the secret key).\n",
                     Roff(store::kDefaultKobConfigPath));
  const cli::Flag* log_dir = FindFlag(app.flags, "debug-log-path");
  if (log_dir != nullptr) {
    out += fmt::format(
        ".TP\n.I {}/shiftpost.log\nThe debug log, kept with \\fB\\-\\-debug\\fR in \\fB\\-\\-debug\\-log\\-path\\fR.\n",
        Roff(log_dir->default_value));
  }
  out += fmt::format(".TP\n.I {}\nThe host's network address, cached for 30 days and shared with the host agent.\n",
                     Roff(agent::IdentityPaths().cache_file));
  out +=
      ".TP\n.I /tmp/shiftpost\\-\\fIseconds\\fP.zip\nThe archive of \\fBpush\\-dir\\fR; it stays after the upload.\n";

  out += ".SH EXAMPLES\n";
  for (const cli::Command& c : app.commands) {
    std::vector<std::string> examples = Examples(c);
    if (examples.empty()) continue;
    out += ".PP\n" + Roff(FirstLine(c.usage)) + ":\n.PP\n.RS\n.nf\n";
    for (const std::string& e : examples) out += Roff(e) + "\n";
    out += ".fi\n.RE\n";
  }
  out += ".PP\nThe help of one command:\n.PP\n.RS\n.nf\n" + app.name + " help push\\-dir\n.fi\n.RE\n";
  out +=
      ".SH SEE ALSO\nThe store settings in full, with an example settings file:\n"
      ".I /usr/share/doc/shiftpost/store\\-settings.md\n";
  return out;
}

namespace {

std::string Words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The shell function: finds the command among the words before the cursor,
// then offers commands, options or file names. It reads COMP_LINE rather
// than COMP_WORDS, whose split depends on COMP_WORDBREAKS.
constexpr char kCompletionBody[] = R"BASH(
# File names for the value of a path option: only the item after the last
# ';' is completed. Bash replaces the text after the last word-break
# character, so each name is cut to what follows it.
_shiftpost_paths() {
    local value=$1 item cut=0 j f dirs=0
    value=${value#[\'\"]}
    item=${value##*;}
    for ((j = 0; j < ${#item}; j++)); do
        [[ $COMP_WORDBREAKS == *"${item:j:1}"* ]] && cut=$((j + 1))
    done
    local IFS=$'\n'
    COMPREPLY=()
    for f in $(compgen -f -- "$item"); do
        if [[ -d $f ]]; then f+=/; dirs=1; fi
        COMPREPLY+=("${f:cut}")
    done
    ((dirs)) && compopt -o nospace 2>/dev/null
    return 0
}

_shiftpost() {
    local line=${COMP_LINE:0:COMP_POINT} cur= prev= cmd= w i=1
    local -a words
    read -r -a words <<<"$line"
    ((${#words[@]})) || return 0
    if [[ $line != *[[:space:]] ]]; then
        cur=${words[-1]}
        unset 'words[-1]'
    fi
    while ((i < ${#words[@]})); do
        w=${words[i]}
        if [[ $w == -* ]]; then
            w=${w#-}
            [[ $w != *=* && $_shiftpost_global_valued == *" -${w#-} "* ]] && ((i++))
            ((i++))
            continue
        fi
        cmd=$w
        break
    done
    ((${#words[@]} > 1)) && prev=${words[-1]}

    local opt= value=
    if [[ $cur == -*=* ]]; then
        opt=${cur%%=*}
        value=${cur#*=}
    elif [[ $prev == -* && $prev != *=* ]]; then
        opt=${prev#-}
        [[ $_shiftpost_valued == *" -${opt#-} "* ]] || opt=
        value=$cur
    fi
    if [[ -n $opt ]]; then
        opt=${opt#-}
        opt=-${opt#-}
        [[ $_shiftpost_path_options == *" $opt "* ]] && _shiftpost_paths "$value"
        return 0
    fi

    local list=
    if [[ -z $cmd ]]; then
        if [[ $cur == -* ]]; then list=$_shiftpost_global_options; else list=$_shiftpost_commands; fi
    elif [[ $cmd == help || $cmd == h ]]; then
        [[ $cur == -* ]] || list=$_shiftpost_commands
    elif [[ $cur == -* ]]; then
        list=$(_shiftpost_options "$cmd")
    fi
    COMPREPLY=($(compgen -W "$list" -- "$cur"))
    return 0
}
)BASH";

}  // namespace

std::string BashCompletion(const cli::App& app) {
  std::vector<std::string> commands, globals, valued, globals_valued, paths;
  for (const cli::Command& c : app.commands) commands.push_back(c.name);
  commands.push_back("help");
  auto note = [&](const cli::Flag& f, bool global) {
    if (f.kind == cli::FlagKind::kBool) return;
    // Kept with one dash: "-name" and "--name" are the same option.
    valued.push_back("-" + f.name);
    if (global) globals_valued.push_back("-" + f.name);
    if (EndsWith(f.name, "path")) paths.push_back("-" + f.name);
  };
  for (const cli::Flag& f : app.flags) {
    globals.push_back("--" + f.name);
    note(f, true);
  }
  globals.push_back("--help");
  globals.push_back("--version");

  std::string out =
      "# bash completion for " + app.name + ", generated from its command table by tools/docgen; do not edit.\n";
  out += "_shiftpost_commands='" + Words(commands) + "'\n";
  out += "_shiftpost_global_options='" + Words(globals) + "'\n";
  std::string options = "_shiftpost_options() {\n    case $1 in\n";
  for (const cli::Command& c : app.commands) {
    std::vector<std::string> names;
    for (const cli::Flag& f : c.flags) {
      names.push_back("--" + f.name);
      note(f, false);
    }
    names.push_back("--help");
    options += "    " + c.name + ") echo '" + Words(names) + "' ;;\n";
  }
  options += "    esac\n}\n";
  auto unique = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  out += "# Options that take a value, and those whose value is a path.\n";
  out += "_shiftpost_global_valued=' " + Words(unique(globals_valued)) + " '\n";
  out += "_shiftpost_valued=' " + Words(unique(valued)) + " '\n";
  out += "_shiftpost_path_options=' " + Words(unique(paths)) + " '\n";
  out += options;
  out += kCompletionBody;
  out += "complete -F _shiftpost " + app.name + "\n";
  return out;
}

}  // namespace shiftpost::docgen

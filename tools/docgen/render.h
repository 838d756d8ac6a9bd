// Renders the operator documents from the application's command table: the
// manual page (roff, section 1) and the bash completion script. Both are
// pure functions of their inputs, so the build can regenerate them whenever
// the table changes and two builds of one commit give the same bytes (no
// date, no host name, no path of the build).
//
// Used by the docgen tool that the build runs; not part of the program.
#ifndef SHIFTPOST_TOOLS_DOCGEN_RENDER_H_
#define SHIFTPOST_TOOLS_DOCGEN_RENDER_H_

#include <string>
#include <vector>

#include "cli/flags.h"

namespace shiftpost::docgen {

// One row of the key table of the store-settings document.
struct SettingKey {
  std::string key;      // "bucket_name"
  std::string meaning;  // plain text, markdown code marks removed
  std::string default_value;
};

// The rows of the first table whose header starts with "| Key |" in the
// store-settings document (markdown). Empty when there is none.
std::vector<SettingKey> ParseSettingKeys(const std::string& markdown);

// The manual page: name, synopsis, description, global options, every
// command with its options (defaults, required), exit status, environment
// (the settings variables for `keys`), files, examples.
std::string ManualPage(const cli::App& app, const std::vector<SettingKey>& keys);

// A bash completion script for `app.name`: commands, each command's options,
// file names for options whose name ends in "path" (each item of a ';'
// list on its own). Needs nothing but bash.
std::string BashCompletion(const cli::App& app);

// `text` made safe as roff text: backslashes and minus signs escaped, and
// a leading '.' or '\'' kept from reading as a request.
std::string Roff(const std::string& text);

}  // namespace shiftpost::docgen

#endif  // SHIFTPOST_TOOLS_DOCGEN_RENDER_H_

// The check command: before an upgrade step, tells whether what the step
// will need is in place, one item per line with ok or FAIL and the reason,
// then a summary; "--json" prints the same as one JSON object.
//
// Items, in order: the settings file (found, its mode), the settings keys
// (where each value comes from, the ones a signed upload needs), unknown
// keys, the settings values (secret_key only as set or not set, never any
// character of it), the bucket URL, the CA bundle, the store (one signed
// read-only request: a listing of unfinished uploads with a limit of 1),
// the agent's semaphore and region, the host identity that would be sent,
// and the debug-log folder.
//
// Everything is read-only: no agent object is created, resized or locked,
// the host-address cache is read but never written, and the debug-log
// folder is tried with a file that has no name, so nothing is left behind.
//
// Exit status (through SetCommandExitStatus): 0 when every item is ok,
// 1 otherwise. Called once, by the command's action, on the main thread.
#ifndef SHIFTPOST_CLI_CHECK_H_
#define SHIFTPOST_CLI_CHECK_H_

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace shiftpost::cli {

struct CheckItem {
  std::string name;
  bool ok = false;
  std::string detail;  // the reason, or what was found
  // The same facts one by one, for the JSON form.
  nlohmann::json facts = nlohmann::json::object();
};

struct CheckOptions {
  std::string debug_log_path;
  bool json = false;
};

// Runs every item and prints them on `out`; answers whether all are ok.
bool RunCheck(const CheckOptions& opts, FILE* out);

// The text and JSON forms of a finished list.
std::string CheckText(const std::vector<CheckItem>& items);
nlohmann::json CheckJson(const std::vector<CheckItem>& items);

}  // namespace shiftpost::cli

#endif  // SHIFTPOST_CLI_CHECK_H_

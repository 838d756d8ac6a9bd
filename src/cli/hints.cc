/*
 * Picks at most one hint for an error by testing, in a fixed order where the first match wins, a
 * typed store answer, the message text and the errno along the cause chain; PrintHint writes it
 * only when its stream is a terminal.
 */
#include "cli/hints.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "kob/errors.h"

namespace shiftpost::cli {
namespace {

bool HasAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string HintFor(const Error& err) {
  if (err.ok()) return "";
  const std::string& text = err.message();
  const kob::ErrorResponse* answer = err.As<kob::ErrorResponse>();
  // The code is tested both on the typed answer and on the text, so an error that kept only the
  // message of a refused signature still gets the hint.
  if ((answer != nullptr && answer->Code == "SignatureDoesNotMatch") || HasAny(text, {"SignatureDoesNotMatch"})) {
    return "the store refused the signature: check secret_key (and secret_id) in the settings or "
           "SHIFTPOST_KOB_SECRET_KEY";
  }
  if (HasAny(text, {"certificate", "CERTIFICATE"})) {
    return "the store's certificate is not trusted: set ca_file in the settings or SHIFTPOST_KOB_CA_FILE "
           "to the CA bundle that signed it";
  }
  // errno_value walks the whole cause chain, so a wrapped connect failure still matches; the text
  // patterns catch failures that carry no errno.
  if (err.errno_value() == ECONNREFUSED ||
      HasAny(text, {"Connection refused", "connection refused", "Couldn't connect to server"})) {
    return "the store refused the connection: check endpoint (or bucket_name, region and internal) in the "
           "settings";
  }
  return "";
}

void PrintHint(const Error& err, FILE* out) {
  // The terminal test comes first, so no hint is even built for a pipe or file.
  if (!isatty(fileno(out))) return;
  std::string hint = HintFor(err);
  if (!hint.empty()) std::fprintf(out, "hint: %s\n", hint.c_str());
}

}  // namespace shiftpost::cli

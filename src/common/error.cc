/*
 * Builds errors as immutable shared records: each factory fills one new record, and wrapping links
 * records through their cause pointers, so Is, As and errno_value walk a chain from the outermost
 * error inward.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace shiftpost {

namespace {
// Allocated once and never freed, so message() can return a reference for success that stays valid
// even during shutdown.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // Only the cause's record is linked, never its text; a success cause leaves the chain ending
  // here.
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  auto rep = std::make_shared<Rep>();
  rep->message = fmt::format("{} {}: {}", op, path, std::strerror(err));
  rep->err = err;
  return Error(std::move(rep));
}

Error Error::FromErrno(std::string_view op, int err) {
  auto rep = std::make_shared<Rep>();
  rep->message = fmt::format("{}: {}", op, std::strerror(err));
  rep->err = err;
  return Error(std::move(rep));
}

Error Error::FromDetail(std::shared_ptr<const ErrorDetail> detail) {
  auto rep = std::make_shared<Rep>();
  // The detail is read at once, so it must not be null.
  rep->message = detail->Message();
  rep->detail = std::move(detail);
  return Error(std::move(rep));
}

const std::string& Error::message() const { return rep_ ? rep_->message : EmptyString(); }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (target.ok()) return false;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Records are compared by address: two errors made by New with the same text never match each
    // other.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

int Error::errno_value() const {
  // The outermost errno wins when several records along the chain carry one.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->err != 0) return r->err;
  }
  return 0;
}

bool Error::IsNotExist() const { return errno_value() == ENOENT; }

}  // namespace shiftpost

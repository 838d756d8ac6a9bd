// The store client's own error kinds.
//
//   ErrorResponse  the store's refusal of one request (any non-2xx reply),
//                  decoded from its XML "Error" body or its JSON error body;
//                  callers find it with err.As<ErrorResponse>().
//   RetryError     the errors of every attempt of a retried call, in order;
//                  err.As<RetryError>().
//   ErrInvalidBucket()  the one fixed error of a bucket URL on a store domain
//                  that does not have the required form; compare with Is().
//
// All are immutable once built and safe to share between threads.
#ifndef SHIFTPOST_KOB_ERRORS_H_
#define SHIFTPOST_KOB_ERRORS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kob/http.h"

namespace shiftpost::kob {

// "invalid bucket format, please check your kob.BaseURL"
const Error& ErrInvalidBucket();

// How much of a text the store sent is echoed in an error message.
inline constexpr size_t kMaxEchoedStoreText = 1024;

// Text that came from the store, made safe to print: control bytes
// (below 0x20 and 0x7f) written as \xNN, so that a store cannot move the
// cursor or forge lines on the user's terminal, and cut after
// kMaxEchoedStoreText bytes (at a character boundary) with
// "...(N more bytes)" in place of the rest.
std::string StoreText(std::string_view text);

class ErrorResponse : public ErrorDetail {
 public:
  std::string XMLName = "Error";
  std::shared_ptr<HttpResponse> Response;
  std::string Code;
  std::string Msg;  // the "Message" element (Message() is the whole error text)
  std::string Resource;
  std::string RequestID;
  std::string TraceID;

  // "%v %v: %d %v(Message: %v, RequestId: %v, TraceId: %v)" with the
  // method, the unescaped request URL, the status, Code, Message, and the
  // request and trace ids (from the reply headers when the body had none);
  // the store's texts pass through StoreText.
  std::string Message() const override;
};

// The JSON form of a store error; absent keys stay empty.
struct jsonError {
  std::optional<int64_t> Code;
  std::string Message;
  std::string RequestID;
};

// Decodes a JSON error body; fields that are missing or of another type
// stay empty.
jsonError ParseJsonError(std::string_view body);

// Fills `out` from an XML document whose root is "Error"; false when the
// body is not such a document (the fields are then left as they were).
bool ParseXmlError(std::string_view body, ErrorResponse* out);

class RetryError : public ErrorDetail {
 public:
  void Add(Error err) { Errs.push_back(std::move(err)); }
  // The texts of Errs joined with "; ".
  std::string Message() const override;

  std::vector<Error> Errs;
};

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_ERRORS_H_

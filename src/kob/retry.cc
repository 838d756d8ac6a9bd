/*
 * Decides whether and when a failed store request is tried again. Client::doRetry sends up to the
 * configured count of attempts, asks CheckRetrieable after each whether to go on and with which
 * URL, and sleeps between attempts for the time RetryPause computes. On the attempt before the
 * last, a request without a store answer may move to the store domain through toSwitchHost.
 */
#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "kob/client.h"
#include "kob/domains.h"

namespace shiftpost::kob {

// A fixed Interval wins over backoff; otherwise Backoff 100 ms with failed 3 gives 400 ms, scaled
// to 320 to 480 ms.
std::chrono::milliseconds RetryPause(const RetryOptions& opt, int failed) {
  if (opt.Interval.count() > 0) return opt.Interval;
  if (opt.Backoff.count() <= 0 || failed < 1) return std::chrono::milliseconds(0);
  static std::mutex* mu = new std::mutex();
  static std::mt19937_64* gen = new std::mt19937_64(std::random_device{}());
  double spread = 1.0;
  {
    // All calling threads share the one generator; the lock serializes its draws.
    std::lock_guard<std::mutex> lock(*mu);
    spread = std::uniform_real_distribution<double>(0.8, 1.2)(*gen);
  }
  // Growth stops at 2^6 times the first pause; the attempt counts keep
  // the pauses few anyway.
  double base = static_cast<double>(opt.Backoff.count()) * static_cast<double>(1 << std::min(failed - 1, 6));
  return std::chrono::milliseconds(static_cast<int64_t>(base * spread));
}

void PauseBeforeRetry(const Context& ctx, const RetryOptions& opt, int failed) {
  auto until = Context::Clock::now() + RetryPause(opt, failed);
  // Steps of at most 50 ms let a cancelled context end the wait within that time.
  while (!ctx.Done()) {
    auto left = until - Context::Clock::now();
    if (left <= Context::Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Context::Clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

CallResult Client::doRetry(const Context& ctx, CallSpec spec) const {
  // A stream cannot be read twice: one attempt, its outcome as it is.
  if (std::holds_alternative<std::shared_ptr<Reader>>(spec.body)) return send(ctx, spec);

  int count = Conf.RetryOpt.Count <= 0 ? 1 : Conf.RetryOpt.Count;
  auto collected = std::make_shared<RetryError>();
  CallResult last;
  for (int n = 0; n < count; ++n) {
    if (!last.err.ok()) collected->Add(last.err);
    last = send(ctx, spec);
    // With Count 3, secondLast holds from n 1, so only the last attempt can use a switched host.
    auto [next, again] = CheckRetrieable(spec.targetURL, last.value.get(), last.err, n >= count - 2);
    spec.targetURL = next;
    if (!again) break;
    if (n + 1 < count) PauseBeforeRetry(ctx, Conf.RetryOpt, n + 1);
  }
  // A store error response is returned as it is; any other failure carries every attempt's error.
  if (!last.err.ok() && last.err.As<ErrorResponse>() == nullptr) {
    collected->Add(last.err);
    return {last.value, Error::FromDetail(collected)};
  }
  return last;
}

std::pair<Url, bool> Client::CheckRetrieable(const Url& u, const Response* resp, const Error& err,
                                             bool secondLast) const {
  if (err.ok() || err.Is(ErrInvalidBucket())) return {u, false};
  // Only 5xx answers and failures without an answer are retried.
  if (resp != nullptr && resp->StatusCode() < 500) return {u, false};
  Url next = u;
  if (Conf.RetryOpt.AutoSwitchHost && secondLast &&
      (resp == nullptr || resp->header().Get("X-Kob-Request-Id").empty())) {
    next = toSwitchHost(u);
  }
  return {next, true};
}

Url toSwitchHost(const Url& u) {
  auto patterns = CurrentHostPatterns();
  if (!RE2::PartialMatch(u.host(), *patterns->switchableHostPattern)) return u;
  std::string host = u.host();
  std::string port;
  if (auto colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  const std::string pub = "." + patterns->public_domain;
  if (host.ends_with("accelerate" + pub)) return u;
  // The port was split off so that only the bare host's domain suffix is replaced.
  host = host.substr(0, host.size() - pub.size()) + "." + patterns->store_domain;
  if (!port.empty()) host += ":" + port;
  Url out = u;
  out.set_host(host);
  return out;
}

}  // namespace shiftpost::kob

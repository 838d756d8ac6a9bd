// The retry rule: which outcomes are tried again, what a retried call
// returns, and the switch from the public domain to the store domain.
#include <gtest/gtest.h>

#include <mutex>

#include "kob/client.h"

namespace shiftpost::kob {
namespace {

// One scripted outcome: a reply with this status, or a failure without one.
struct Step {
  // Status 0 scripts a transport failure. request_id makes the reply carry X-Kob-Request-Id, which
  // marks it as answered by the store when deciding on the host switch.
  int status = 0;  // 0: fail without a reply
  bool request_id = false;
};

// Plays the steps in order, one per RoundTrip, and records each request's host; once the script is
// used up, every call gets a 200. The mutex guards both the script and hosts.
class ScriptedTransport : public RoundTripper {
 public:
  explicit ScriptedTransport(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Result<std::shared_ptr<HttpResponse>> RoundTrip(const HttpRequest& req) override {
    std::lock_guard<std::mutex> l(mu_);
    hosts.push_back(req.url.host());
    // An empty script yields Step{200}, a plain success.
    Step s = steps_.empty() ? Step{200} : steps_.front();
    if (!steps_.empty()) steps_.erase(steps_.begin());
    // After the push, hosts.size() is the attempt number, so the n-th failure reads "connection
    // refused #n", the text Fail(n) expects.
    if (s.status == 0) return {nullptr, Error::Format("connection refused #{}", hosts.size())};
    auto r = std::make_shared<HttpResponse>();
    r->status_code = s.status;
    r->request_method = req.method;
    r->request_url = req.url;
    if (s.request_id) r->header.Set("X-Kob-Request-Id", "rid");
    // Replies of 300 and above get an XML error body with code C followed by the status, which the
    // client turns into an ErrorResponse; 2xx replies get an empty body.
    r->body = NewBytesReader(s.status >= 300 ? "<Error><Code>C" + std::to_string(s.status) + "</Code></Error>" : "");
    return {r, Error()};
  }
  std::vector<std::string> hosts;

 private:
  std::mutex mu_;
  std::vector<Step> steps_;
};

// A bucket host on the public domain whose name ends in -12; toSwitchHost maps such hosts to the
// store domain.
const char kPublic[] = "https://mybucket-12.kob.ap-test.kobcloud.example";

// The client wraps a transport failure as the capitalised method, the quoted URL and the
// transport's own message.
std::string Fail(int n) { return fmt::format("Get \"{}/k\": connection refused #{}", kPublic, n); }
// Message, RequestId and TraceId are empty because the scripted replies carry only the code.
std::string Refusal(int status) {
  return fmt::format("GET {}/k: {} C{}(Message: , RequestId: , TraceId: )", kPublic, status, status);
}

// A refusal on the last attempt is returned alone and earlier failures are dropped; otherwise a
// RetryError joins every attempt's error with "; ". A 404 ends the call at once, a success after a
// failure returns no error, and a Count of 0 or below still makes one attempt.
TEST(DoRetryTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int count;
    int attempts;
    bool store_refusal;  // the error is the ErrorResponse alone
    std::string text;
    // clang-format off
  } cases[] = {
      {"503 three times: the third refusal alone", {{503}, {503}, {503}}, 3, 3, true, Refusal(503)},
      {"404 once", {{404}}, 3, 1, true, Refusal(404)},
      {"three failures", {{}, {}, {}}, 3, 3, false, Fail(1) + "; " + Fail(2) + "; " + Fail(3)},
      {"503 then two failures", {{503}, {}, {}}, 3, 3, false, Refusal(503) + "; " + Fail(2) + "; " + Fail(3)},
      {"two failures then 404", {{}, {}, {404}}, 3, 3, true, Refusal(404)},
      {"a failure then success", {{}, {200}}, 3, 2, false, ""},
      {"count 0 means one attempt", {{}, {}}, 0, 1, false, Fail(1)},
      {"negative count means one attempt", {{503}, {}}, -2, 1, true, Refusal(503)},
      {"count 5", {{}, {}, {}, {}, {}}, 5, 5, false,
       Fail(1) + "; " + Fail(2) + "; " + Fail(3) + "; " + Fail(4) + "; " + Fail(5)},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto transport = std::make_shared<ScriptedTransport>(tc.steps);
    kob::BaseURL b;
    b.BucketURL = Url::Parse(kPublic).value;
    auto c = Client::NewClient(&b, std::make_shared<HttpClient>(transport));
    c->Conf.RetryOpt.Count = tc.count;
    c->Conf.RetryOpt.Backoff = std::chrono::milliseconds(0);  // outcomes only; the pause is tested below
    CallSpec s;
    s.targetURL = *b.BucketURL;
    s.uri = "/k";
    s.method = "GET";
    CallResult r = c->doRetry(Context::Background(), s);
    // Each RoundTrip call records one host, so the number of hosts is the number of attempts
    // actually sent.
    EXPECT_EQ(static_cast<int>(transport->hosts.size()), tc.attempts);
    EXPECT_EQ(r.err.message(), tc.text);
    // A successful call has an empty message and no error type to check.
    if (tc.text.empty()) continue;
    EXPECT_EQ(r.err.As<ErrorResponse>() != nullptr, tc.store_refusal);
    EXPECT_EQ(r.err.As<RetryError>() != nullptr, !tc.store_refusal);
  }
}

// The pause between attempts: a fixed Interval when set; else Backoff,
// doubled after each failed attempt, spread by +-20 %.
TEST(RetryPauseTest, FixedOrGrowingWithSpread) {
  using ms = std::chrono::milliseconds;
  // With a 500 ms Backoff: 1 failed attempt gives 500 ms, range 400 to 600; 2 gives 1000, range
  // 800 to 1200; 40 is capped at 64 times, 32000 ms, range 25600 to 38400. A set Interval is used
  // exactly, with no spread.
  struct Case {
    const char* name;
    ms interval;
    ms backoff;
    int failed;
    ms low, high;
  } cases[] = {
      {"first pause", ms(0), ms(500), 1, ms(400), ms(600)},
      {"second pause doubles", ms(0), ms(500), 2, ms(800), ms(1200)},
      {"third doubles again", ms(0), ms(500), 3, ms(1600), ms(2400)},
      {"growth stops at 64 times", ms(0), ms(500), 40, ms(25600), ms(38400)},
      {"a fixed interval wins", ms(250), ms(500), 2, ms(250), ms(250)},
      {"no backoff, no pause", ms(0), ms(0), 2, ms(0), ms(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryOptions opt;
    opt.Interval = c.interval;
    opt.Backoff = c.backoff;
    // The spread is random, so all fifty draws per case must lie in the range.
    for (int i = 0; i < 50; ++i) {
      ms pause = RetryPause(opt, c.failed);
      EXPECT_GE(pause, c.low);
      EXPECT_LE(pause, c.high);
    }
  }
  // A default RetryOptions takes its pause from a 500 ms Backoff.
  RetryOptions defaults;
  EXPECT_EQ(defaults.Backoff, ms(500));
}

// A cancelled call does not sit out its pause.
TEST(RetryPauseTest, EndsWithTheContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context is already cancelled before the pause starts, so only the cancellation can cut the
  // hour-long Interval short.
  cancel();
  RetryOptions opt;
  opt.Interval = std::chrono::hours(1);
  PauseBeforeRetry(ctx, opt, 1);  // returns at once, or the test times out
}

TEST(DoRetryTest, InvalidBucketIsOneAttemptInARetryError) {
  auto transport = std::make_shared<ScriptedTransport>(std::vector<Step>{});
  // There is no BaseURL, and the target differs from kPublic only by the missing -12 in the bucket
  // name. The call is refused before any request and is not retried, yet it still comes back as a
  // RetryError with one entry.
  auto c = Client::NewClient(nullptr, std::make_shared<HttpClient>(transport));
  CallSpec s;
  s.targetURL = Url::Parse("https://mybucket.kob.ap-test.kobcloud.example").value;
  s.uri = "/k";
  s.method = "PUT";
  CallResult r = c->doRetry(Context::Background(), s);
  EXPECT_TRUE(transport->hosts.empty());
  ASSERT_NE(r.err.As<RetryError>(), nullptr);
  EXPECT_EQ(r.err.As<RetryError>()->Errs.size(), 1u);
  EXPECT_EQ(r.err.message(), "invalid bucket format, please check your kob.BaseURL");
}

// A stream body is sent only once: three scripted failures still give a single attempt. The error
// is the bare transport failure rather than a RetryError.
TEST(DoRetryTest, StreamBodyIsSentOnce) {
  auto transport = std::make_shared<ScriptedTransport>(std::vector<Step>{{}, {}, {}});
  auto c = Client::NewClient(nullptr, std::make_shared<HttpClient>(transport));
  CallSpec s;
  s.targetURL = Url::Parse(kPublic).value;
  s.uri = "/k";
  s.method = "GET";
  s.body = std::shared_ptr<Reader>(NewStringReader("data"));
  CallResult r = c->doRetry(Context::Background(), s);
  EXPECT_EQ(transport->hosts.size(), 1u);
  EXPECT_EQ(r.err.As<RetryError>(), nullptr);
  EXPECT_EQ(r.err.message(), Fail(1));
}

// Two failures with no reply, or with a 5xx lacking a request id, move the third attempt to the
// store domain. A 5xx carrying a request id keeps the public host, and so does AutoSwitchHost off.
// The default Count gives three attempts here.
TEST(DoRetryTest, SwitchesHostForTheLastAttempt) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool auto_switch;
    std::vector<std::string> hosts;
  } cases[] = {
      {"no reply: third attempt on the store domain",
       {{}, {}, {}},
       true,
       {"mybucket-12.kob.ap-test.kobcloud.example", "mybucket-12.kob.ap-test.kobcloud.example",
        "mybucket-12.kob.ap-test.kobstore.example"}},
      {"5xx without request id switches too",
       {{502}, {502}, {502}},
       true,
       {"mybucket-12.kob.ap-test.kobcloud.example", "mybucket-12.kob.ap-test.kobcloud.example",
        "mybucket-12.kob.ap-test.kobstore.example"}},
      {"5xx answered by the store does not switch",
       {{503, true}, {503, true}, {503, true}},
       true,
       {"mybucket-12.kob.ap-test.kobcloud.example", "mybucket-12.kob.ap-test.kobcloud.example",
        "mybucket-12.kob.ap-test.kobcloud.example"}},
      {"switching off",
       {{}, {}, {}},
       false,
       {"mybucket-12.kob.ap-test.kobcloud.example", "mybucket-12.kob.ap-test.kobcloud.example",
        "mybucket-12.kob.ap-test.kobcloud.example"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto transport = std::make_shared<ScriptedTransport>(tc.steps);
    auto c = Client::NewClient(nullptr, std::make_shared<HttpClient>(transport));
    c->Conf.RetryOpt.AutoSwitchHost = tc.auto_switch;
    CallSpec s;
    s.targetURL = Url::Parse(kPublic).value;
    s.uri = "/k";
    s.method = "GET";
    // Only the hosts the attempts went to matter here, not how the call ended.
    c->doRetry(Context::Background(), s).IgnoreError();
    EXPECT_EQ(transport->hosts, tc.hosts);
  }
}

// CheckRetrieable returns the URL for the next attempt and whether to try again. Only a 5xx or no
// reply is retried, and in each of these cases the URL comes back unchanged.
TEST(CheckRetrieableTest, Decisions) {
  auto c = Client::NewClient(nullptr, nullptr);
  Url u = Url::Parse(kPublic).value;
  // A bare reply holding only a status, as CheckRetrieable sees it.
  auto reply = [](int status) {
    auto r = std::make_shared<HttpResponse>();
    r->status_code = status;
    return std::make_shared<Response>(r);
  };
  struct Case {
    const char* name;
    std::shared_ptr<Response> resp;
    Error err;
    bool again;
  } cases[] = {
      {"success", reply(200), Error(), false},
      {"invalid bucket", nullptr, ErrInvalidBucket(), false},
      {"2xx that failed its check", reply(200), Error::New("verification failed"), false},
      {"4xx", reply(404), Error::New("refused"), false},
      {"500", reply(500), Error::New("busy"), true},
      {"no reply", nullptr, Error::New("refused"), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [next, again] = c->CheckRetrieable(u, tc.resp.get(), tc.err, true);
    EXPECT_EQ(again, tc.again);
    EXPECT_EQ(next.String(), u.String());
  }
}

// Only a bucket whose name ends in digits, on a regional public domain, is switched, and the
// scheme, port, path and query are kept. The accelerate host, a bucket without digits, the bare
// service host, internal and store hosts, and foreign hosts stay as they are.
TEST(ToSwitchHostTest, Table) {
  struct Case {
    const char* in;
    const char* out;
    // clang-format off
  } cases[] = {
      {"https://mybucket-12.kob.ap-test.kobcloud.example/k?x=1", "https://mybucket-12.kob.ap-test.kobstore.example/k?x=1"},
      {"http://mybucket-12.kob.ap-test.kobcloud.example:8080", "http://mybucket-12.kob.ap-test.kobstore.example:8080"},
      {"https://mybucket-12.kob.accelerate.kobcloud.example", "https://mybucket-12.kob.accelerate.kobcloud.example"},
      {"https://mybucket.kob.ap-test.kobcloud.example", "https://mybucket.kob.ap-test.kobcloud.example"},
      {"https://kob.ap-test.kobcloud.example", "https://kob.ap-test.kobcloud.example"},
      {"https://mybucket-12.kob-internal.ap-test.kobstore.example",
       "https://mybucket-12.kob-internal.ap-test.kobstore.example"},
      {"https://mybucket-12.kob.ap-test.kobstore.example", "https://mybucket-12.kob.ap-test.kobstore.example"},
      {"https://example.com", "https://example.com"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    Url once = toSwitchHost(Url::Parse(tc.in).value);
    EXPECT_EQ(once.String(), tc.out);
    // A switched URL maps to itself, so switching a second time changes nothing.
    EXPECT_EQ(toSwitchHost(once).String(), tc.out);  // switching twice changes nothing more
  }
}

}  // namespace
}  // namespace shiftpost::kob

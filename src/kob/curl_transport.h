// Connection pools: RoundTrippers that send requests through libcurl and
// keep idle connections for reuse.
//
// A CurlTransport owns one connection cache (a curl share handle, locked per
// data kind) that every request sent through it draws from. The request on
// the wire carries exactly the request's headers plus what HTTP needs (Host,
// and Content-Length or chunked Transfer-Encoding); curl's own additions
// ("Expect: 100-continue", "Accept: */*") are switched off unless the
// request sets them. Bodies are streamed from the request's reader, replies
// read into memory (see http.h). The proxy comes from the process
// environment (proxy.h).
//
// Two process-wide pools exist: DefaultTransport() for public hosts (HTTP/2
// attempted over TLS) and InternalEndpointTransport() for the store's
// internal endpoint (HTTP/1.1, scattered dialing). A pool with its own dial
// function hands it the exchange's deadline and times the TLS handshake
// from the dialed socket ("net/http: TLS handshake timeout"); a pool that
// lets curl dial bounds dial and handshake together. Both live until the
// process ends. All methods are safe for concurrent use.
#ifndef SHIFTPOST_KOB_CURL_TRANSPORT_H_
#define SHIFTPOST_KOB_CURL_TRANSPORT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kob/dial.h"
#include "kob/http.h"

namespace shiftpost::kob {

struct TransportSettings {
  bool http2 = true;                                        // offer h2 through TLS ALPN
  long max_idle_conns = 100;                                // connections kept in the cache
  std::chrono::seconds idle_conn_timeout{90};               // idle connection closed after
  std::chrono::seconds dial_timeout{30};                    // when curl dials by itself
  std::chrono::seconds keep_alive{30};                      // TCP keep-alive interval
  std::chrono::seconds tls_handshake_timeout{10};           // 0: none
  std::chrono::milliseconds expect_continue_timeout{1000};  // wait for "100 Continue"
  bool proxy_from_environment = true;
  // When set, connections are opened by this function instead of curl.
  DialFunc dial;
  // Trust anchors to use instead of the system's (a test CA, for example).
  std::string ca_file;
  // Upload buffer handed to curl's read callback.
  long upload_buffer_bytes = 512 * 1024;
};

class CurlTransport : public RoundTripper {
 public:
  explicit CurlTransport(TransportSettings settings);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<std::shared_ptr<HttpResponse>> RoundTrip(const HttpRequest& req) override;

  const TransportSettings& settings() const { return settings_; }

 private:
  struct Share;
  TransportSettings settings_;
  std::unique_ptr<Share> share_;
};

// The pool for every host that is not on the internal endpoint.
std::shared_ptr<RoundTripper> DefaultTransport();

// The settings of the internal endpoint's pool: HTTP/1.1 only, idle
// connections closed after 60 s, dialing through `dial`.
TransportSettings InternalEndpointSettings(DialFunc dial);

// The process-wide pool for hosts on the internal endpoint, dialing with
// DNSScatterDialContextFunc.
std::shared_ptr<RoundTripper> InternalEndpointTransport();

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_CURL_TRANSPORT_H_

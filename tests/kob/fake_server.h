// A scripted HTTP/1.1 server on a loopback address, for tests that must see
// exactly what went over the wire. Each request is recorded (request line,
// header lines in order, body with chunking undone, connection number) and
// answered by the test's handler; keep-alive is honoured so connection
// reuse is visible.
#ifndef SHIFTPOST_TESTS_KOB_FAKE_SERVER_H_
#define SHIFTPOST_TESTS_KOB_FAKE_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace shiftpost::kob::testing {

struct WireRequest {
  std::string method;
  std::string target;
  // Kept in arrival order, duplicates included. Only leading spaces are stripped from values.
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  bool chunked = false;
  // Id assigned by AcceptLoop, starting at 1, shared by all requests on one connection.
  int connection = 0;

  // Values of a header, name compared without case.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) out.push_back(v);
    }
    return out;
  }
  // Returns the first value, or an empty string when absent; use Has to tell absent from empty.
  std::string Get(const std::string& name) const {
    auto all = All(name);
    return all.empty() ? "" : all.front();
  }
  bool Has(const std::string& name) const { return !All(name).empty(); }
};

struct WireReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection without answering
  // Slept before answering, and also before a drop.
  std::chrono::milliseconds delay{0};
};

inline WireReply Reply(int status, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  WireReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Produces a 200 with an empty body after the delay.
inline WireReply Delayed(std::chrono::milliseconds delay) {
  WireReply r;
  r.delay = delay;
  return r;
}

class FakeServer {
 public:
  using Handler = std::function<WireReply(const WireRequest&)>;

  // sin_port is zero from value-initialisation, so the kernel picks the port. If bind or listen
  // fails, fd_ becomes -1, ok() is false and no thread is started.
  explicit FakeServer(Handler handler, const std::string& ip = "127.0.0.1") : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ip_ = ip;
    // The acceptor starts last, after port_ and ip_ are set.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // stop_ is set first so every poll loop exits within one 50 ms timeout. The acceptor is joined
  // before the workers because it is the only thread that adds to workers_.
  ~FakeServer() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::string base() const { return "http://" + ip_ + ":" + std::to_string(port_); }
  // Returns a copy under the lock because workers append concurrently.
  std::vector<WireRequest> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  // The 50 ms poll timeout makes stop_ checked regularly. Each accepted connection gets its own
  // worker thread and the next id, so connections() counts accepted connections.
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int id = ++connections_;
      // mu_ guards workers_ as well as requests_ while the acceptor runs.
      std::lock_guard<std::mutex> l(mu_);
      workers_.emplace_back([this, c, id] { Serve(c, id); });
    }
  }

  // Reads until `buf` holds at least `n` bytes; false on end of stream.
  bool Fill(int c, std::string& buf, size_t n) {
    char tmp[65536];
    while (buf.size() < n) {
      pollfd p{c, POLLIN, 0};
      int rc = ::poll(&p, 1, 50);
      // Checked after every poll so a worker idling on a keep-alive connection exits at shutdown.
      if (stop_) return false;
      if (rc <= 0) continue;
      ssize_t got = ::recv(c, tmp, sizeof(tmp), 0);
      // Zero means the peer closed; a negative value is an error. Both end the read.
      if (got <= 0) return false;
      buf.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }

  bool ReadLine(int c, std::string& buf, std::string* line) {
    size_t pos;
    // Asks Fill for one more byte than is held until a CRLF appears. Bytes after the line stay in
    // buf for the next read.
    while ((pos = buf.find("\r\n")) == std::string::npos) {
      if (!Fill(c, buf, buf.size() + 1)) return false;
    }
    *line = buf.substr(0, pos);
    buf.erase(0, pos + 2);
    return true;
  }

  // Handles requests on one connection in sequence, with buf carrying surplus bytes from one
  // request into the next.
  void Serve(int c, int id) {
    std::string buf;
    for (;;) {
      WireRequest req;
      req.connection = id;
      std::string line;
      if (!ReadLine(c, buf, &line)) break;
      // Split at the first and last space: "GET /k HTTP/1.1" gives method "GET" and target "/k".
      auto sp1 = line.find(' ');
      auto sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      while (ReadLine(c, buf, &line) && !line.empty()) {
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      // Sent before the body is read so a client waiting on Expect goes on to send it.
      if (strcasecmp(req.Get("Expect").c_str(), "100-continue") == 0) {
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        ::send(c, cont.data(), cont.size(), MSG_NOSIGNAL);
      }
      if (!ReadBody(c, buf, &req)) break;
      WireReply reply;
      {
        // Recorded before the handler runs, so a dropped request still appears in requests().
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      reply = handler_(req);
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (reply.drop) break;
      // The reason phrase is always "X". Content-Length is always set, so the client can find the
      // end of the reply on a kept-alive connection.
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
      for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
      if (strcasecmp(req.Get("Connection").c_str(), "close") == 0) break;
    }
    ::close(c);
  }

  // For chunked bodies, each hex size line is followed by that many bytes and a CRLF, and a zero
  // size ends the body. For example, "5\r\nhello\r\n0\r\n\r\n" gives the body "hello" and leaves
  // buf empty.
  bool ReadBody(int c, std::string& buf, WireRequest* req) {
    if (strcasecmp(req->Get("Transfer-Encoding").c_str(), "chunked") == 0) {
      req->chunked = true;
      for (;;) {
        std::string size_line;
        if (!ReadLine(c, buf, &size_line)) return false;
        size_t n = std::stoul(size_line, nullptr, 16);
        if (!Fill(c, buf, n + 2)) return false;
        req->body.append(buf, 0, n);
        buf.erase(0, n + 2);
        if (n == 0) return true;
      }
    }
    std::string cl = req->Get("Content-Length");
    // Without Content-Length the body is empty.
    size_t n = cl.empty() ? 0 : std::stoul(cl);
    if (!Fill(c, buf, n)) return false;
    req->body = buf.substr(0, n);
    buf.erase(0, n);
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::string ip_;
  // Read by the acceptor and every worker thread.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<WireRequest> requests_;
};

}  // namespace shiftpost::kob::testing

#endif  // SHIFTPOST_TESTS_KOB_FAKE_SERVER_H_

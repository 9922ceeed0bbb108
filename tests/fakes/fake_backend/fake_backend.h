// The stand-in for the back end and for subscription and rule-set servers in tests: one HTTPS and one
// plain HTTP server on 127.0.0.1 (the HTTPS one with a CA made at test time) that answer every path
// with a scripted reply and record every request.
//
// Replies are scripted per raw path (the request target without its query, not percent-decoded): a
// queue of one-shot replies is served first, in order, then the path's standing reply; a path with
// neither answers 404 with an empty body. Both servers share one script and one record. All methods
// may be called from any thread while the servers run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_pki.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace rvpn::testing {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/plain";
  // Holds the request without any answer until release_stalls (or the end of the fake).
  bool stall_before_head = false;
  // Sends the head (declaring the whole length) and this many body bytes, then stalls as above.
  std::optional<std::size_t> stall_after_bytes;
  // Holds the request until release_stalls, then answers as set.
  bool hold = false;
  // Sends the body in chunked transfer encoding, declaring no length, in pieces of this many bytes.
  std::optional<std::size_t> chunked_pieces;

  static Reply json(const nlohmann::json& value, int status = 200);
  static Reply text(std::string body, int status = 200);
  Reply& header(std::string name, std::string value);
};

struct RecordedRequest {
  std::string method;
  std::string target;                                        // raw request target: path and query as sent
  std::string path;                                          // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  bool https = false;

  // First value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "https://127.0.0.1:PORT": the back-end origin for the client under test.
  std::string origin() const;
  std::string https_url(std::string_view target) const;
  std::string http_url(std::string_view target) const;
  // The PEM file of the test CA, to be the client's trust anchor.
  std::string ca_file() const;

  void set(std::string path, Reply reply);
  void queue(std::string path, Reply reply);
  // Ends every stall under way; later stalls wait for the next release.
  void release_stalls();
  // Forgets the script and the record and ends every stall: a fresh fake for the next test.
  void reset();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Waits until `path` has had at least `n` requests; false after `timeout`.
  bool wait_for_requests(std::string_view path, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Server;
  void handle(const httplib::Request& req, httplib::Response& res, bool https);
  Reply next_reply(const std::string& path);
  void record(RecordedRequest r);
  // Waits for the first release_stalls after the one numbered `generation` (or the end of the fake).
  void stall(std::uint64_t generation);
  std::uint64_t release_generation() const;

  TestPki pki_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::vector<RecordedRequest> requests_;
  std::uint64_t release_generation_ = 0;
  bool closing_ = false;
  std::unique_ptr<Server> https_;
  std::unique_ptr<Server> http_;
};

}  // namespace rvpn::testing

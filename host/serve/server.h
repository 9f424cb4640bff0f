// The web server of `vqhost serve`: the page, the JSON API and the sample
// stream (server-sent events), behind the access checks of access.h.
#ifndef VQHOST_SERVE_SERVER_H
#define VQHOST_SERVE_SERVER_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/serve/access.h"
#include "host/serve/workspace.h"

namespace httplib {
class Server;
}

namespace vqhost::serve {

struct ServerLimits {
  size_t maxBody = 64 * 1024;  // bytes of a request body
  int maxStreams = 8;          // sample streams open at once
  int threads = 24;            // requests served at once
};

// True for the media type application/json, with or without parameters
// ("application/json; charset=utf-8"); case does not matter.
bool is_json_media_type(const std::string &contentType);

// One "samples" event of the sample stream: `rows` rows of the columns
// `cols`, laid out one after another in `vals`, `lost` rows lost before
// them. JSON has no infinities nor NaN: such a value is null in its row, as
// a value that is missing, and is named in "nonFinite" as [row, position in
// "cols", "inf" | "-inf" | "nan"] (the key is left out when there is none).
std::string samples_event(const std::vector<size_t> &cols, uint64_t lost, const std::vector<double> &vals,
                          size_t rows);

class WebServer {
 public:
  WebServer(Workspace &ws, ServerLimits limits = {});
  ~WebServer();
  WebServer(const WebServer &) = delete;
  WebServer &operator=(const WebServer &) = delete;

  // Binds `address`:`port` (0: a free port); returns the port. Throws
  // UsageError for an address that listen_addresses() refuses (a wildcard, no
  // address at all), std::runtime_error when it cannot bind, with the
  // system's reason (address already in use, cannot assign requested
  // address, ...). A port another socket holds is never shared.
  int bind(const std::string &address, int port, const std::string &token);
  // Serves until stop(); from one thread. Returns at once after a stop().
  void serve();
  // From any thread, also before serve() or while it starts.
  void stop();
  // Called once when a client asks the server to shut down (POST /api/shutdown).
  std::function<void()> onShutdown;
  const AccessPolicy &policy() const { return policy_; }

 private:
  void routes();
  void access_checks();
  void page_routes();
  void api_routes();
  void file_routes();
  void stream_route();
  Workspace &ws_;
  ServerLimits limits_;
  AccessPolicy policy_;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
  std::mutex runMu_;             // guards serving_, served_ and the change of stopping_ to true
  bool serving_ = false, served_ = false;
};

}  // namespace vqhost::serve

#endif

#include "host/serve/server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/core/file_io.h"
#include "host/serve/assets.h"

namespace vqhost::serve {

using nlohmann::json;

namespace {

void send_json(httplib::Response &res, int status, const json &body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void common_headers(httplib::Response &res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("Accept-Ranges", "none");  // see the access checks: a Range is not served
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                 "frame-ancestors 'none'; form-action 'none'; base-uri 'none'");
}

const char *const kTooLarge = "the request is too large";

// What an error that the library answers by itself (before or without a
// route) means: a request it could not read, one of no route, ...
std::string error_words(int status) {
  switch (status) {
    case 400: return "the request is not valid HTTP (its request line or header lines)";
    case 404: return "not found";
    case 413: return kTooLarge;
    case 414: return "the request's address is too long";
    case 416: return "the Range header is not valid";
    default: return "the request cannot be served (HTTP status " + std::to_string(status) + ")";
  }
}

// What the JSON parser says, without its "[json.exception.KIND.N] " prefix
// and cut short: it quotes the text it stopped at, which may be long.
std::string parser_words(const nlohmann::json::exception &e) {
  std::string w = e.what();
  if (w.rfind("[json.exception.", 0) == 0) {
    const size_t close = w.find("] ");
    if (close != std::string::npos) w.erase(0, close + 2);
  }
  if (w.size() > 200) w = w.substr(0, 200) + "...";
  return w;
}

// Only SO_REUSEADDR on the listening socket: the library's default adds
// SO_REUSEPORT, with which a second socket of this user on the same port
// (another server, left running or not ours) binds as well, and the kernel
// then hands the connections to either of them.
void listen_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why `numeric`:`port` cannot be bound, in the system's words: the library
// reports a failure, not its reason, so the bind it tried is tried again on
// a socket of our own (closed at once). Empty when that one works.
std::string bind_failure(const std::string &numeric, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (const int rc = ::getaddrinfo(numeric.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return ::gai_strerror(rc);
  int err = 0;
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    err = errno;
  } else {
    listen_socket_options(fd);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1) != 0) err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return err ? system_reason(err) : std::string();
}

// The body of a POST as a JSON object, read as it comes and no further than
// `maxBody` bytes (the library's own limit holds for a Content-Length only,
// not for a chunked body); refuses anything else. A refusal before the whole
// body was read closes the connection: the rest of the body is never read.
bool read_json_body(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader,
                    size_t maxBody, json &out) {
  if (!is_json_media_type(req.get_header_value("Content-Type"))) {
    res.set_header("Connection", "close");
    send_json(res, 415, {{"error", "the request body must be JSON (Content-Type: application/json)"}});
    return false;
  }
  std::string body;
  bool tooLarge = false;
  const bool read = reader([&](const char *data, size_t n) {
    if (n > maxBody - body.size()) {
      tooLarge = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (!read) {
    res.set_header("Connection", "close");
    // The library reports a Content-Length over the limit as 413.
    if (tooLarge || res.status == 413) send_json(res, 413, {{"error", kTooLarge}});
    else send_json(res, 400, {{"error", "the request body could not be read"}});
    return false;
  }
  try {
    out = json::parse(body);
  } catch (const json::out_of_range &e) {
    // A number beyond the range of a double (1e400): the parser's words
    // name it, after its own "[json.exception...]" prefix.
    send_json(res, 400, {{"error", "a number in the request body is out of range (" + parser_words(e) + ")"}});
    return false;
  } catch (const json::exception &e) {
    send_json(res, 400, {{"error", "the request body is not JSON (" + parser_words(e) + ")"}});
    return false;
  }
  if (!out.is_object()) {
    send_json(res, 400, {{"error", "the request body is not a JSON object"}});
    return false;
  }
  return true;
}

// "0,3,7" into column numbers below `width`; column 0 (time) always first.
std::vector<size_t> parse_columns(const std::string &text, size_t width) {
  std::vector<size_t> cols{0};
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.empty() || item.size() > 6 || item.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("cols: \"" + item + "\" is not a column number");
    size_t c = std::stoul(item);
    if (c >= width) throw std::invalid_argument("cols: column " + item + " does not exist");
    if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
  }
  return cols;
}

}  // namespace

bool is_json_media_type(const std::string &contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  const size_t b = type.find_first_not_of(" \t"), e = type.find_last_not_of(" \t");
  type = b == std::string::npos ? std::string() : type.substr(b, e - b + 1);
  for (char &c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type == "application/json";
}

std::string samples_event(const std::vector<size_t> &cols, uint64_t lost, const std::vector<double> &vals,
                          size_t rows) {
  std::string msg = "event: samples\ndata: {\"cols\":[", nonFinite;
  for (size_t k = 0; k < cols.size(); ++k) msg += (k ? "," : "") + std::to_string(cols[k]);
  msg += "],\"lost\":" + std::to_string(lost) + ",\"rows\":[";
  for (size_t row = 0; row < rows; ++row) {
    msg += row ? ",[" : "[";
    for (size_t k = 0; k < cols.size(); ++k) {
      const double v = vals[row * cols.size() + k];
      msg += k ? "," : "";
      if (std::isfinite(v)) {
        msg += json(v).dump();
        continue;
      }
      msg += "null";
      nonFinite += (nonFinite.empty() ? "[" : ",[") + std::to_string(row) + "," + std::to_string(k) + ",\"" +
                   non_finite_kind(v) + "\"]";
    }
    msg += "]";
  }
  msg += "]";
  if (!nonFinite.empty()) msg += ",\"nonFinite\":[" + nonFinite + "]";
  msg += "}\n\n";
  return msg;
}

WebServer::WebServer(Workspace &ws, ServerLimits limits)
    : ws_(ws), limits_(limits), http_(std::make_unique<httplib::Server>()) {
  const int threads = limits_.threads;
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  http_->set_socket_options(listen_socket_options);
  http_->set_payload_max_length(limits_.maxBody);
  http_->set_keep_alive_timeout(2);
  http_->set_read_timeout(5, 0);
  http_->set_write_timeout(5, 0);
  routes();
}

WebServer::~WebServer() { stop(); }

int WebServer::bind(const std::string &address, int port, const std::string &token) {
  // Bound by the numeric addresses checked, in the resolver's order, so that
  // what is bound is what was checked.
  const std::vector<std::string> numerics = listen_addresses(address);
  std::string why;
  for (const std::string &numeric : numerics) {
    errno = 0;
    int bound = port;
    if (port == 0) {
      bound = http_->bind_to_any_port(numeric);
    } else if (!http_->bind_to_port(numeric, port)) {
      bound = -1;
    }
    const int err = errno;
    if (bound > 0) {
      policy_ = AccessPolicy::for_listener(address, bound, token, numeric);
      return bound;
    }
    std::string reason = bind_failure(numeric, port);
    if (reason.empty()) reason = err ? system_reason(err) : "the address was refused";
    why += (why.empty() ? "" : "; ") + (numerics.size() > 1 || numeric != address ? numeric + ": " : "") + reason;
  }
  throw std::runtime_error("cannot listen on " + address + (port ? ":" + std::to_string(port) : " (on any free port)") +
                           ": " + why);
}

void WebServer::serve() {
  {
    std::lock_guard<std::mutex> lock(runMu_);
    if (stopping_) return;  // stopped before it served
    serving_ = true;
  }
  http_->listen_after_bind();
  std::lock_guard<std::mutex> lock(runMu_);
  served_ = true;
}

void WebServer::stop() {
  bool serving = false;
  {
    std::lock_guard<std::mutex> lock(runMu_);
    stopping_ = true;
    serving = serving_ && !served_;
  }
  if (!http_) return;
  // The library stops only a loop that runs: a stop that comes while serve()
  // is entering it waits until it does (or has returned), or it would be lost
  // and serve() would never return.
  if (serving)
    while (!http_->is_running()) {
      {
        std::lock_guard<std::mutex> lock(runMu_);
        if (served_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  http_->stop();
}

void WebServer::routes() {
  access_checks();
  page_routes();
  api_routes();
  file_routes();
  stream_route();
}

void WebServer::access_checks() {
  using httplib::Request;
  using httplib::Response;
  using httplib::Server;

  http_->set_pre_routing_handler([this](const Request &req, Response &res) {
    common_headers(res);
    RequestFacts f;
    f.host = req.get_header_value("Host");
    f.hasOrigin = req.has_header("Origin");
    f.origin = req.get_header_value("Origin");
    f.fetchSite = req.get_header_value("Sec-Fetch-Site");
    f.authorization = req.get_header_value("Authorization");
    f.queryToken = req.get_param_value("token");
    f.cookie = req.get_header_value("Cookie");
    Verdict v = check_access(policy_, f);
    if (!v.ok()) {
      send_json(res, v.status, {{"error", v.reason}});
      return Server::HandlerResponse::Handled;
    }
    // The library would read the body of any other method whole, whatever its size.
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
      res.set_header("Connection", "close");
      res.set_header("Allow", "GET, HEAD, POST");
      send_json(res, 405, {{"error", req.method + " is not served here (GET, HEAD and POST are)"}});
      return Server::HandlerResponse::Handled;
    }
    // Every answer is whole: the library would cut any answer to the Range
    // asked for, also a JSON one it then sends as 200 OK, and sends a file
    // whole as 206 Partial Content without Content-Range (a download
    // resumed from it would be corrupt). A server may ignore a Range; the
    // request is the library's own, not const where it is made.
    const_cast<Request &>(req).ranges.clear();
    return Server::HandlerResponse::Unhandled;
  });
  http_->set_exception_handler([](const Request &, Response &res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception &e) {
      what = e.what();
    } catch (...) {
    }
    send_json(res, 500, {{"error", what}});
  });
  http_->set_error_handler([](const Request &, Response &res) {
    if (res.body.empty()) send_json(res, res.status, {{"error", error_words(res.status)}});
  });

}

void WebServer::page_routes() {
  using httplib::Request;
  using httplib::Response;
  auto page = [this](const Request &req, Response &res) {
    const Asset *a = find_asset(req.path);
    if (!a) {
      send_json(res, 404, {{"error", "not found"}});
      return;
    }
    if (req.has_param("token"))
      res.set_header("Set-Cookie", policy_.cookie_name() + "=" + policy_.token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
    res.set_content(reinterpret_cast<const char *>(a->data), a->size, a->contentType);
  };
  for (const Asset &a : assets()) http_->Get(a.path, page);
  http_->Get("/", page);
  http_->Get("/favicon.ico", [](const Request &, Response &res) { res.status = 204; });
}

void WebServer::api_routes() {
  using httplib::Request;
  using httplib::Response;
  http_->Get("/api/info", [this](const Request &, Response &res) { send_json(res, 200, ws_.info()); });
  http_->Get("/api/status", [this](const Request &req, Response &res) {
    uint64_t since = 0;
    const std::string s = req.get_param_value("since");
    if (!s.empty()) {
      if (s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) {
        send_json(res, 400, {{"error", "since: not an event number"}});
        return;
      }
      since = std::stoull(s);
    }
    send_json(res, 200, ws_.status(since));
  });
  http_->Get("/api/params", [this](const Request &, Response &res) { send_json(res, 200, ws_.params()); });
  http_->Get("/api/files", [this](const Request &, Response &res) { send_json(res, 200, ws_.files()); });

  auto post = [this](const char *path, std::function<Reply(const json &)> act) {
    http_->Post(path, [this, act](const Request &req, Response &res, const httplib::ContentReader &reader) {
      json body;
      if (!read_json_body(req, res, reader, limits_.maxBody, body)) return;
      Reply r = act(body);
      send_json(res, r.status, r.body);
    });
  };
  // A path served with the other method only: said so, not "not found".
  auto wrong_method = [](const char *allowed) {
    return [allowed](const Request &req, Response &res) {
      res.set_header("Connection", "close");
      res.set_header("Allow", std::string(allowed) == "GET" ? "GET, HEAD" : allowed);
      send_json(res, 405, {{"error", req.method + " " + req.path + ": this path takes " + allowed + " only"}});
    };
  };
  for (const char *path : {"/api/params/default", "/api/control", "/api/snapshot", "/api/inputs", "/api/restore",
                           "/api/shutdown"})
    http_->Get(path, wrong_method("POST"));
  for (const char *path : {"/api/info", "/api/status", "/api/files", "/api/stream"})
    http_->Post(path, [wrong_method](const Request &req, Response &res, const httplib::ContentReader &) {
      wrong_method("GET")(req, res);
    });
  post("/api/params", [this](const json &b) { return ws_.tune(b); });
  post("/api/params/default", [this](const json &b) { return ws_.to_default(b); });
  post("/api/control", [this](const json &b) { return ws_.control(b); });
  post("/api/snapshot", [this](const json &) { return ws_.snapshot(); });
  post("/api/inputs", [this](const json &b) { return ws_.hold_input(b); });
  post("/api/restore", [this](const json &b) { return ws_.restore(b); });
  post("/api/shutdown", [this](const json &) {
    if (onShutdown) onShutdown();
    return Reply::ok("the server stops");
  });
  // Any other POST: its body, too, is read no further than the limit.
  http_->Post(".*", [this](const Request &req, Response &res, const httplib::ContentReader &reader) {
    json body;
    if (read_json_body(req, res, reader, limits_.maxBody, body)) send_json(res, 404, {{"error", "not found"}});
  });

}

void WebServer::file_routes() {
  using httplib::Request;
  using httplib::Response;
  http_->Get(R"(/files/([^/]+))", [this](const Request &req, Response &res) {
    std::optional<std::string> path = ws_.file_path(req.matches[1]);
    if (!path) {
      send_json(res, 404, {{"error", "no such file of this run"}});
      return;
    }
    auto in = std::make_shared<std::ifstream>(*path, std::ios::binary);
    if (!*in) {
      send_json(res, 404, {{"error", "cannot open the file"}});
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"" + std::string(req.matches[1]) + "\"");
    res.set_chunked_content_provider("application/octet-stream", [in](size_t, httplib::DataSink &sink) {
      char buf[65536];
      in->read(buf, sizeof buf);
      std::streamsize n = in->gcount();
      if (n > 0 && !sink.write(buf, static_cast<size_t>(n))) return false;
      if (n < static_cast<std::streamsize>(sizeof buf)) sink.done();
      return true;
    });
  });

}

// The samples as server-sent events: "samples" events of {"cols": [...],
// "lost": N, "rows": [[t, ...], ...]}, pings while nothing comes, "end" once
// the run has ended and everything was sent.
void WebServer::stream_route() {
  using httplib::Request;
  using httplib::Response;
  http_->Get("/api/stream", [this](const Request &req, Response &res) {
    SampleHistory &h = ws_.history();
    std::vector<size_t> cols;
    try {
      cols = parse_columns(req.get_param_value("cols"), h.width());
    } catch (const std::exception &e) {
      send_json(res, 400, {{"error", e.what()}});
      return;
    }
    if (streams_.fetch_add(1) >= limits_.maxStreams) {
      streams_.fetch_sub(1);
      send_json(res, 503, {{"error", "too many sample streams open; close a page"}});
      return;
    }
    // A new stream starts with all the history holds: the last 600 s, the
    // longest chart window of the page.
    auto pos = std::make_shared<uint64_t>(h.begin());
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, &h, cols, pos](size_t, httplib::DataSink &sink) {
          if (stopping_) return false;
          if (!h.wait(*pos, std::chrono::milliseconds(100))) {
            if (h.finished()) {
              std::string end = "event: end\ndata: {}\n\n";
              sink.write(end.data(), end.size());
              sink.done();
              return true;
            }
            std::string ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          std::vector<double> vals;
          SampleHistory::Read r = h.read(*pos, 2000, cols, vals);
          *pos = r.next;
          const std::string msg = samples_event(cols, r.lost, vals, r.rows);
          return sink.write(msg.data(), msg.size());
        },
        [this](bool) { streams_.fetch_sub(1); });
  });
}

}  // namespace vqhost::serve

// Who may talk to `vqhost serve`: a request must name one of the server's own
// addresses in its Host header (no DNS rebinding), come from the page's own
// origin when it has an Origin (no cross-site requests), and carry the access
// token printed at start (Authorization: Bearer, ?token= or the cookie the
// page gets when it is opened with the token).
#ifndef VQHOST_SERVE_ACCESS_H
#define VQHOST_SERVE_ACCESS_H

#include <string>
#include <string_view>
#include <vector>

namespace vqhost::serve {

// 32 bytes from the kernel's random source, as 64 hex digits. Throws
// std::runtime_error when the kernel gives none.
std::string make_token();

// Compares in time independent of where the texts differ.
bool same_token(std::string_view a, std::string_view b);

struct AccessPolicy {
  std::string token;
  // Host header values accepted: "127.0.0.1:8080", "localhost:8080", ...,
  // in lower case, an IPv6 address as inet_ntop writes it; a request's Host
  // and Origin are compared in the same form.
  std::vector<std::string> hosts;
  int port = 0;

  // The policy of a server listening on `address`:`port`: the address itself
  // and, for a loopback address, the loopback names.
  // `bound`, when given, is the numeric address the server is bound to, as
  // listen_addresses() gives it; it is accepted as well as `address`.
  static AccessPolicy for_listener(const std::string &address, int port, std::string token,
                                   const std::string &bound = "");
  // The name of the cookie that carries the token (one per port: cookies do
  // not tell ports apart).
  std::string cookie_name() const { return "vqhost_token_" + std::to_string(port); }
};

struct RequestFacts {
  std::string host;           // the Host header
  std::string origin;         // the Origin header, empty when absent
  bool hasOrigin = false;
  std::string fetchSite;      // Sec-Fetch-Site, empty when absent
  std::string authorization;  // the Authorization header
  std::string queryToken;     // ?token=
  std::string cookie;         // the Cookie header
};

struct Verdict {
  int status = 200;  // 200 allowed; 403 wrong host or origin; 401 no or wrong token
  std::string reason;
  bool ok() const { return status == 200; }
};

Verdict check_access(const AccessPolicy &policy, const RequestFacts &r);

// True for an address on the loopback network (127.0.0.0/8, ::1, also as
// ::ffff:127.x.y.z), by the parsed address: "127.1" is one; a host name is
// one when every address it resolves to is (localhost).
bool is_loopback(const std::string &address);

// The numeric addresses (as getnameinfo writes them) that a listen address
// stands for, in the resolver's order: itself when it is a numeric address
// (any form the resolver takes: "127.1", "::0"), else those of the host name.
// Throws UsageError naming the address when it is neither, when the name
// does not resolve, or when one of its addresses is a wildcard (any address
// of IPv4 or IPv6, which would listen on every interface).
std::vector<std::string> listen_addresses(const std::string &address);

}  // namespace vqhost::serve

#endif

#include "host/serve/access.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "host/core/model_info.h"

namespace vqhost::serve {

std::string make_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each turn
    // goes on from `got` until all 32 bytes are filled.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random bytes for the access token: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char b : bytes) {
    // High half first, and a zero half is written too: 0x0f gives "0f", which keeps the length at
    // 64.
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

bool same_token(std::string_view a, std::string_view b) {
  // Two empty texts do not match either, so a policy without a token lets no request through.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  // The differences are collected instead of returning at the first one: a single differing bit in
  // any position leaves `diff` nonzero.
  for (size_t k = 0; k < a.size(); ++k) diff |= static_cast<unsigned char>(a[k] ^ b[k]);
  return diff == 0;
}

namespace {

// The addresses of `address` from the resolver, as httplib asks for them
// (any family, stream sockets); `numericOnly`: only when it is a numeric
// address. Empty when there are none; `why` says why.
std::vector<sockaddr_storage> resolve(const std::string &address, bool numericOnly, std::string &why) {
  addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
  addrinfo *found = nullptr;
  std::vector<sockaddr_storage> out;
  // With AI_NUMERICHOST a host name fails here without a name lookup; the callers use that empty
  // result to tell names from numeric addresses.
  if (int rc = getaddrinfo(address.c_str(), nullptr, &hints, &found); rc != 0) {
    why = gai_strerror(rc);
    return out;
  }
  for (addrinfo *a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    sockaddr_storage s {};
    // Copied out because freeaddrinfo() below releases the list the addresses live in.
    std::memcpy(&s, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof s));
    out.push_back(s);
  }
  freeaddrinfo(found);
  if (out.empty()) why = "no IPv4 or IPv6 address";
  return out;
}

// The IPv4 address of an IPv4 or IPv4-mapped IPv6 address, host order.
std::optional<uint32_t> ipv4_of(const sockaddr_storage &s) {
  if (s.ss_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in &>(s).sin_addr.s_addr);
  const in6_addr &a = reinterpret_cast<const sockaddr_in6 &>(s).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    uint32_t v;
    std::memcpy(&v, a.s6_addr + 12, 4);
    return ntohl(v);
  }
  return std::nullopt;
}

bool is_wildcard(const sockaddr_storage &s) {
  if (std::optional<uint32_t> v4 = ipv4_of(s)) return *v4 == INADDR_ANY;
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 &>(s).sin6_addr);
}

bool is_loopback_address(const sockaddr_storage &s) {
  if (std::optional<uint32_t> v4 = ipv4_of(s)) return (*v4 >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 &>(s).sin6_addr);
}

std::string numeric_text(const sockaddr_storage &s) {
  char text[NI_MAXHOST];
  const socklen_t len = s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (getnameinfo(reinterpret_cast<const sockaddr *>(&s), len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return text;
}

// A host name as RFC 1123 has them: dot-separated labels of letters, digits
// and hyphens, no label starting or ending with a hyphen.
bool host_name_syntax(std::string n) {
  // Only one final dot is dropped; "host.." keeps an empty last label and is refused below.
  if (!n.empty() && n.back() == '.') n.pop_back();  // a fully qualified name
  if (n.empty() || n.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t end = n.find('.', start);
    if (end == std::string::npos) end = n.size();
    // Two dots in a row give an empty label: in "a..b" the second label starts and ends at
    // position 2.
    const std::string label = n.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (label.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
      return false;
    if (end == n.size()) return true;
    start = end + 1;
  }
}

}  // namespace

bool is_loopback(const std::string &address) {
  std::string a = address;
  // "[::1]" becomes "::1", since the resolver takes IPv6 addresses without brackets.
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  std::string why;
  std::vector<sockaddr_storage> found = resolve(a, true, why);
  // A name lookup is made only for a text that is no numeric address but could be a host name.
  if (found.empty() && host_name_syntax(a)) found = resolve(a, false, why);
  // all_of is true for an empty list, so an address that does not resolve has to be ruled out
  // first.
  return !found.empty() && std::all_of(found.begin(), found.end(), is_loopback_address);
}

std::vector<std::string> listen_addresses(const std::string &address) {
  const std::string quoted = "listen address \"" + address + "\"";
  std::string why;
  std::vector<sockaddr_storage> found = resolve(address, true, why);
  if (found.empty()) {
    if (!host_name_syntax(address))
      throw UsageError(quoted + ": not a numeric address (such as 127.0.0.1 or ::1) nor a host name" +
                       (address.size() > 2 && address.front() == '[' ? " (give an IPv6 address without brackets)" : ""));
    found = resolve(address, false, why);
    if (found.empty()) throw UsageError(quoted + ": the host name does not resolve (" + why + ")");
  }
  std::vector<std::string> out;
  for (const sockaddr_storage &s : found) {
    const std::string text = numeric_text(s);
    // Checked for each address, so one wildcard among several refuses the whole name. The numeric
    // form is added to the message only when it differs from what was typed.
    if (is_wildcard(s))
      throw UsageError(quoted + (text == address ? ":" : " is " + text + ",") +
                       " the wildcard address, which listens on every interface: give the one address to listen on");
    // The first occurrence stays in its place, which keeps the resolver's order.
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  if (out.empty()) throw UsageError(quoted + ": no address to listen on");
  return out;
}

namespace {

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A Host header value ("name:port", "[v6]:port") as it is compared: host
// names do not tell case apart, and an IPv6 address has many spellings (a
// browser writes ::ffff:127.0.0.1 as ::ffff:7f00:1), all of them one address.
std::string host_key(const std::string &hostport) {
  std::string h = lower(hostport);
  const size_t close = h.find(']');
  if (h.empty() || h.front() != '[' || close == std::string::npos) return h;
  in6_addr a {};
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, h.substr(1, close - 1).c_str(), &a) != 1 || !inet_ntop(AF_INET6, &a, text, sizeof text))
    return h;
  return "[" + std::string(text) + h.substr(close);
}

}  // namespace

AccessPolicy AccessPolicy::for_listener(const std::string &address, int port, std::string token,
                                        const std::string &bound) {
  AccessPolicy p;
  p.token = std::move(token);
  p.port = port;
  const std::string suffix = ":" + std::to_string(port);
  auto add_address = [&](const std::string &a) {
    const std::string h = host_key((a.find(':') != std::string::npos && a.front() != '[' ? "[" + a + "]" : a) + suffix);
    if (std::find(p.hosts.begin(), p.hosts.end(), h) == p.hosts.end()) p.hosts.push_back(h);
  };
  add_address(address);
  if (!bound.empty()) add_address(bound);
  if (is_loopback(address))
    for (const char *h : {"127.0.0.1", "localhost", "::1"}) add_address(h);
  return p;
}

namespace {

// The value of cookie `name` in a Cookie header, empty when absent.
std::string cookie_value(const std::string &header, const std::string &name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(pos, end - pos);
    size_t b = item.find_first_not_of(' ');
    if (b != std::string::npos) item = item.substr(b);
    // The name must be followed directly by "=", so "vqhost_token_80" does not match the cookie
    // "vqhost_token_8080". The first match wins.
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
      return item.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

}  // namespace

Verdict check_access(const AccessPolicy &policy, const RequestFacts &r) {
  const std::string host = host_key(r.host);
  bool hostOk = false;
  for (const std::string &h : policy.hosts) hostOk = hostOk || host == h;
  if (!hostOk) return {403, "the Host header \"" + r.host + "\" is not this server's address"};
  if (r.hasOrigin) {
    const std::string scheme = "http://";
    const std::string origin = lower(r.origin);
    bool originOk = false;
    if (origin.rfind(scheme, 0) == 0) {
      const std::string originHost = host_key(origin.substr(scheme.size()));
      for (const std::string &h : policy.hosts) originOk = originOk || originHost == h;
    }
    if (!originOk) return {403, "requests from the origin \"" + r.origin + "\" are not accepted"};
  }
  // The page asks only its own origin; "same-site" is another origin too: a
  // page of another port of this host (cookies do not tell ports apart, so it
  // would carry the token's cookie in requests without an Origin, such as an
  // image's, and could hold every sample stream).
  const std::string site = lower(r.fetchSite);
  if (site == "cross-site" || site == "same-site")
    return {403, site + " requests are not accepted: only the page's own"};
  std::string given;
  const std::string bearer = "Bearer ";
  if (r.authorization.rfind(bearer, 0) == 0) given = r.authorization.substr(bearer.size());
  if (given.empty()) given = r.queryToken;
  if (given.empty()) given = cookie_value(r.cookie, policy.cookie_name());
  if (given.empty()) return {401, "the access token is missing: open the address that vqhost serve printed"};
  if (!same_token(given, policy.token)) return {401, "the access token is wrong"};
  return {};
}

}  // namespace vqhost::serve

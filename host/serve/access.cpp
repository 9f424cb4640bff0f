#include "host/serve/access.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vqhost::serve {

std::string make_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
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
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t k = 0; k < a.size(); ++k) diff |= static_cast<unsigned char>(a[k] ^ b[k]);
  return diff == 0;
}

bool is_loopback(const std::string &address) {
  return address == "localhost" || address == "::1" || address == "[::1]" || address.rfind("127.", 0) == 0;
}

AccessPolicy AccessPolicy::for_listener(const std::string &address, int port, std::string token) {
  AccessPolicy p;
  p.token = std::move(token);
  p.port = port;
  const std::string suffix = ":" + std::to_string(port);
  auto add = [&](const std::string &h) { p.hosts.push_back(h + suffix); };
  if (address.find(':') != std::string::npos && address.front() != '[')
    add("[" + address + "]");
  else
    add(address);
  if (is_loopback(address) || address == "0.0.0.0" || address == "::") {
    add("127.0.0.1");
    add("localhost");
    add("[::1]");
  }
  return p;
}

namespace {

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The value of cookie `name` in a Cookie header, empty when absent.
std::string cookie_value(const std::string &header, const std::string &name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(pos, end - pos);
    size_t b = item.find_first_not_of(' ');
    if (b != std::string::npos) item = item.substr(b);
    if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
      return item.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

}  // namespace

Verdict check_access(const AccessPolicy &policy, const RequestFacts &r) {
  const std::string host = lower(r.host);
  bool hostOk = false;
  for (const std::string &h : policy.hosts) hostOk = hostOk || host == h;
  if (!hostOk) return {403, "the Host header \"" + r.host + "\" is not this server's address"};
  if (r.hasOrigin) {
    bool originOk = false;
    for (const std::string &h : policy.hosts) originOk = originOk || lower(r.origin) == "http://" + h;
    if (!originOk) return {403, "requests from the origin \"" + r.origin + "\" are not accepted"};
  }
  if (lower(r.fetchSite) == "cross-site") return {403, "cross-site requests are not accepted"};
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

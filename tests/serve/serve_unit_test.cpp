// The parts of `vqhost serve` that decide who may talk to it and what a slow
// stream loses: the access checks, the listen address, the JSON media type
// and the sample history.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "host/core/model_info.h"
#include "host/serve/access.h"
#include "host/serve/history.h"
#include "host/serve/server.h"

namespace vqhost::serve {
namespace {

// The set drops repeats, so a size of 64 at the end means that no two of the 64 draws were alike.
// Length and alphabet are checked on each draw, and the first bad one ends the test.
TEST(ServeAccess, TokensAreRandomHexOfFullLength) {
  std::set<std::string> seen;
  for (int k = 0; k < 64; ++k) {
    std::string t = make_token();
    ASSERT_EQ(t.size(), 64u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The third pair is a prefix of the token, which a comparison over the shorter length would
// accept. The last pair is equal as strings and still refused, so equality alone is not the rule.
TEST(ServeAccess, SameTokenNeedsEveryCharacter) {
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_FALSE(same_token("abc", "abd"));
  EXPECT_FALSE(same_token("abc", "ab"));
  EXPECT_FALSE(same_token("", ""));  // an empty token opens nothing
}

TEST(ServeAccess, Table) {
  const std::string tok(64, 'a');
  AccessPolicy p = AccessPolicy::for_listener("127.0.0.1", 8123, tok);
  struct Case {
    const char *what;
    RequestFacts r;
    int status;
  };
  auto facts = [&](std::string host, std::string origin, bool hasOrigin, std::string auth, std::string query = "",
                   std::string cookie = "", std::string site = "") {
    RequestFacts f;
    f.host = host;
    f.origin = origin;
    f.hasOrigin = hasOrigin;
    f.authorization = auth;
    f.queryToken = query;
    f.cookie = cookie;
    f.fetchSite = site;
    return f;
  };
  const std::string bearer = "Bearer " + tok;
  const Case cases[] = {
      {"bearer", facts("127.0.0.1:8123", "", false, bearer), 200},
      {"query", facts("127.0.0.1:8123", "", false, "", tok), 200},
      {"cookie", facts("localhost:8123", "", false, "", "", "x=1; vqhost_token_8123=" + tok + "; y=2"), 200},
      {"cookie of another port", facts("localhost:8123", "", false, "", "", "vqhost_token_8124=" + tok), 401},
      {"cookie name as prefix", facts("localhost:8123", "", false, "", "", "vqhost_token_81234=" + tok), 401},
      {"upper-case host", facts("LOCALHOST:8123", "", false, bearer), 200},
      {"ipv6 loopback", facts("[::1]:8123", "", false, bearer), 200},
      {"own origin", facts("127.0.0.1:8123", "http://localhost:8123", true, bearer), 200},
      {"no token", facts("127.0.0.1:8123", "", false, ""), 401},
      {"basic auth", facts("127.0.0.1:8123", "", false, "Basic " + tok), 401},
      {"short token", facts("127.0.0.1:8123", "", false, "Bearer aaaa"), 401},
      {"rebinding host", facts("attacker.example:8123", "", false, bearer), 403},
      {"host without port", facts("127.0.0.1", "", false, bearer), 403},
      {"host of another port", facts("127.0.0.1:8124", "", false, bearer), 403},
      {"foreign origin", facts("127.0.0.1:8123", "http://attacker.example", true, bearer), 403},
      {"empty origin", facts("127.0.0.1:8123", "", true, bearer), 403},
      {"null origin", facts("127.0.0.1:8123", "null", true, bearer), 403},
      {"origin with path", facts("127.0.0.1:8123", "http://127.0.0.1:8123/x", true, bearer), 403},
      {"cross-site", facts("127.0.0.1:8123", "", false, bearer, "", "", "cross-site"), 403},
      {"same-site", facts("127.0.0.1:8123", "", false, bearer, "", "", "same-origin"), 200},
      {"another port of this host", facts("127.0.0.1:8123", "", false, bearer, "", "", "same-site"), 403},
      {"typed address", facts("127.0.0.1:8123", "", false, "", "", "vqhost_token_8123=" + tok, "none"), 200},
  };
  for (const Case &c : cases) EXPECT_EQ(check_access(p, c.r).status, c.status) << c.what;
}

TEST(ServeAccess, ListenerOnAnotherAddressTakesOnlyThatName) {
  AccessPolicy p = AccessPolicy::for_listener("192.0.2.7", 80, std::string(64, 'b'));
  RequestFacts f;
  f.authorization = "Bearer " + std::string(64, 'b');
  f.host = "192.0.2.7:80";
  EXPECT_TRUE(check_access(p, f).ok());
  f.host = "localhost:80";
  EXPECT_EQ(check_access(p, f).status, 403);
  EXPECT_TRUE(is_loopback("127.0.0.2"));
  EXPECT_FALSE(is_loopback("192.0.2.7"));
}

TEST(ServeAccess, ListenerAddressInAnyCaseAndSpelling) {
  // What a browser sends for the printed address: names in lower case, an
  // IPv6 address in its own spelling, whatever --listen was given as.
  const std::string tok(64, 'c');
  struct Case {
    const char *listen, *host;
    int status;
  };
  const Case cases[] = {
      {"2001:DB8::7", "[2001:db8::7]:80", 200},    {"2001:db8::7", "[2001:DB8:0::7]:80", 200},
      {"::FFFF:127.0.0.1", "[::ffff:7f00:1]:80", 200}, {"2001:DB8::7", "[2001:db8::8]:80", 403},
      {"2001:DB8::7", "[2001:db8::7]:81", 403},     {"2001:DB8::7", "[2001:db8::7:80", 403},
  };
  for (const Case &c : cases) {
    AccessPolicy p = AccessPolicy::for_listener(c.listen, 80, tok);
    RequestFacts f;
    f.authorization = "Bearer " + tok;
    f.host = c.host;
    EXPECT_EQ(check_access(p, f).status, c.status) << c.listen << " " << c.host;
    // The page's own requests name the same address as their Origin.
    f.hasOrigin = true;
    f.origin = std::string("http://") + c.host;
    EXPECT_EQ(check_access(p, f).status, c.status) << c.listen << " origin " << c.host;
  }
}

TEST(ServeAccess, LoopbackByTheParsedAddress) {
  const std::pair<const char *, bool> cases[] = {
      {"127.0.0.1", true}, {"127.1", true},         {"0x7f.1", true},     {"::1", true},
      {"[::1]", true},     {"::0001", true},        {"::ffff:127.0.0.9", true}, {"localhost", true},
      {"128.0.0.1", false}, {"1.127.0.0", false},   {"::2", false},       {"::ffff:10.0.0.1", false},
      {"0.0.0.0", false},  {"::", false},           {"*", false},         {"", false},
  };
  for (const auto &[address, loopback] : cases) EXPECT_EQ(is_loopback(address), loopback) << address;
}

TEST(ServeAccess, ListenAddressesAreDecidedByWhatTheyParseTo) {
  // Numeric addresses in any form the resolver takes, as the one address they are.
  const std::pair<const char *, const char *> numeric[] = {
      {"127.0.0.1", "127.0.0.1"}, {"127.1", "127.0.0.1"}, {"0x7f.1", "127.0.0.1"},
      {"::0001", "::1"},          {"0:0:0:0:0:0:0:1", "::1"}, {"192.0.2.7", "192.0.2.7"},
  };
  // Comparing with a one-element vector checks two things at once: the spelling is brought to its
  // usual form, and a numeric address gives exactly one address to bind.
  for (const auto &[address, bound] : numeric)
    EXPECT_EQ(listen_addresses(address), std::vector<std::string>{bound}) << address;
  // What localhost resolves to depends on the machine (IPv4, IPv6 or both), so the test asks only
  // for at least one address and for loopback in each.
  const std::vector<std::string> local = listen_addresses("localhost");
  ASSERT_FALSE(local.empty());
  for (const std::string &a : local) EXPECT_TRUE(is_loopback(a)) << a;
  // Wildcards in every spelling, and what is not one address nor a host name.
  const std::pair<const char *, const char *> refused[] = {
      {"0.0.0.0", "wildcard"}, {"0", "wildcard"},    {"0.0.0.00", "wildcard"},     {"::", "wildcard"},
      {"::0", "wildcard"},     {"0:0:0:0:0:0:0:0", "wildcard"}, {"::ffff:0.0.0.0", "wildcard"},
      {"*", "nor a host name"}, {"", "nor a host name"}, {"[::1]", "without brackets"},
      {"127.0.0.1 ", "nor a host name"}, {"-bad.example", "nor a host name"}, {"a..b", "nor a host name"},
  };
  for (const auto &[address, words] : refused) {
    try {
      listen_addresses(address);
      ADD_FAILURE() << "accepted \"" << address << "\"";
    } catch (const UsageError &e) {
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << address << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("\"" + std::string(address) + "\""), std::string::npos) << e.what();
    }
  }
}

TEST(ServeAccess, ListenerTakesTheNameGivenAndTheAddressBound) {
  const std::string tok(64, 'c');
  AccessPolicy p = AccessPolicy::for_listener("0x7f.1", 81, tok, "127.0.0.1");
  RequestFacts f;
  f.authorization = "Bearer " + tok;
  // The listener was given 0x7f.1 and bound to 127.0.0.1. Both spellings must work as the host,
  // together with the other loopback names, each with port 81.
  for (const char *host : {"0x7f.1:81", "127.0.0.1:81", "localhost:81", "[::1]:81"}) {
    f.host = host;
    EXPECT_TRUE(check_access(p, f).ok()) << host;
  }
  p = AccessPolicy::for_listener("::0001", 81, tok, "::1");
  // The bound address is written ::1, but a Host header puts an IPv6 address in brackets so that
  // its colons are not taken for the port's.
  f.host = "[::1]:81";
  EXPECT_TRUE(check_access(p, f).ok());
  p = AccessPolicy::for_listener("192.0.2.7", 81, tok, "192.0.2.7");
  // Name and bound address are the same here, so the list must hold one entry and not the same one
  // twice; no loopback name is added either.
  EXPECT_EQ(p.hosts, std::vector<std::string>{"192.0.2.7:81"});
}

TEST(ServeJson, MediaTypeIsApplicationJsonExactly) {
  // Case, blanks around the type and parameters after the semicolon do not count. The types jsonx,
  // json-seq and json5 begin with the accepted name, so a mere prefix check would let them
  // through.
  const std::pair<const char *, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=UTF-8", true},
      {" application/json ; charset=utf-8", true},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/json5", false},
      {"application/x-www-form-urlencoded", false},
      {"text/json", false},
      {"application/", false},
      {"", false},
  };
  for (const auto &[type, json] : cases) EXPECT_EQ(is_json_media_type(type), json) << type;
}

// Non-finite samples are null in their rows, as missing ones are, and named
// with their row and column position; finite ones keep every bit.
TEST(ServeJson, SamplesEventNamesNonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> vals = {0.5, inf, -inf, 1.0, nan, 1e308, 2.0, 5e-324, -0.0};
  const std::string ev = samples_event({0, 4, 7}, 3, vals, 3);
  ASSERT_EQ(ev.rfind("event: samples\ndata: ", 0), 0u) << ev;
  ASSERT_EQ(ev.substr(ev.size() - 2), "\n\n");
  const nlohmann::json d = nlohmann::json::parse(ev.substr(ev.find("data: ") + 6));
  EXPECT_EQ(d["cols"], nlohmann::json::parse("[0,4,7]"));
  EXPECT_EQ(d["lost"], 3);
  EXPECT_EQ(d["rows"].dump(), "[[0.5,null,null],[1.0,null,1e+308],[2.0,5e-324,-0.0]]");
  EXPECT_EQ(d["nonFinite"], nlohmann::json::parse(R"([[0,1,"inf"],[0,2,"-inf"],[1,1,"nan"]])"));
  // Nothing to name: no key at all, as before.
  const nlohmann::json plain = nlohmann::json::parse(samples_event({0}, 0, {1.0, 2.0}, 2).substr(21));
  EXPECT_FALSE(plain.contains("nonFinite"));
  EXPECT_EQ(plain["rows"].dump(), "[[1.0],[2.0]]");
}

// A workspace with nothing in it, for the server's own behaviour.
class EmptyWorkspace : public Workspace {
 public:
  nlohmann::json info() override { return nlohmann::json::object(); }
  nlohmann::json status(uint64_t) override { return nlohmann::json::object(); }
  nlohmann::json params() override { return nlohmann::json::object(); }
  Reply tune(const nlohmann::json &) override { return Reply::ok(""); }
  Reply to_default(const nlohmann::json &) override { return Reply::ok(""); }
  Reply control(const nlohmann::json &) override { return Reply::ok(""); }
  Reply hold_input(const nlohmann::json &) override { return Reply::ok(""); }
  Reply snapshot() override { return Reply::ok(""); }
  Reply restore(const nlohmann::json &) override { return Reply::ok(""); }
  nlohmann::json files() override { return nlohmann::json::object(); }
  std::optional<std::string> file_path(const std::string &) override { return std::nullopt; }
  SampleHistory &history() override { return history_; }

 private:
  // One column and room for one row. It is a member because history() hands out a reference, which
  // must stay valid as long as the workspace does.
  SampleHistory history_{1, 1};
};

// A socket of another program on 127.0.0.1 that holds a free port (with
// SO_REUSEPORT when `reusePort`); its port, or -1.
int hold_port(int &fd, bool reusePort) {
  // The descriptor goes out through fd even when a later call fails, and closing it is left to the
  // caller. The port stays held only while it is open.
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int yes = 1;
  // The option has to be set before bind to have an effect on sharing the port.
  if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  // The zeroed structure leaves the port at 0, which asks the system for a free one; getsockname
  // then writes the chosen port back into it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return -1;
  return ntohs(a.sin_port);
}

// A port another socket holds is refused with the system's reason, also
// when that socket lets others share the port (SO_REUSEPORT): the server
// never shares a port, which would hand some connections to the other
// program.
TEST(ServeBind, AHeldPortIsRefusedWithTheReason) {
  // The second round is the stricter one: the holder permits sharing, so a server that set
  // SO_REUSEPORT on its own socket could bind without an error.
  for (bool reusePort : {false, true}) {
    int fd = -1;
    const int port = hold_port(fd, reusePort);
    ASSERT_GT(port, 0) << std::strerror(errno);
    EmptyWorkspace ws;
    WebServer server(ws);
    try {
      server.bind("127.0.0.1", port, std::string(64, 'a'));
      ADD_FAILURE() << "bound a port that another socket holds (SO_REUSEPORT " << reusePort << ")";
    } catch (const std::runtime_error &e) {
      // The expected reason is taken from strerror, not spelled out, so the check follows the
      // system's own wording.
      EXPECT_NE(std::string(e.what()).find(std::strerror(EADDRINUSE)), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
    }
    ::close(fd);
  }
}

// A stop that comes before serve() (a signal right after the address was
// printed, a run that ended at once with --exit-when-done) is not lost:
// serve() then returns at once instead of serving for ever.
TEST(ServeStop, AStopBeforeServeIsKept) {
  EmptyWorkspace ws;
  WebServer server(ws);
  // Port 0 lets the system choose, and bind returns the port it got, hence the check for a value
  // above 0.
  ASSERT_GT(server.bind("127.0.0.1", 0, std::string(64, 'a')), 0);
  server.stop();
  // serve() runs on its own thread so that the wait can give up after 10 seconds. The destructor
  // of a future from std::async blocks until the task ends, so a serve() that went on must be
  // stopped before the test can return.
  auto served = std::async(std::launch::async, [&] { server.serve(); });
  const bool returned = served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "serve() went on after stop()";
  // (Without the fix the library's loop runs now; a stop while it runs ends it.)
  while (!returned && served.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) server.stop();
}

// A stop from another thread while serve() is starting ends it.
TEST(ServeStop, AStopWhileServeStartsIsKept) {
  // The outcome depends on how the two threads interleave, so the test repeats. The yield in odd
  // rounds gives the serving thread a chance to get further, so that stop() arrives at different
  // stages of the start.
  for (int k = 0; k < 50; ++k) {
    EmptyWorkspace ws;
    WebServer server(ws);
    ASSERT_GT(server.bind("127.0.0.1", 0, std::string(64, 'a')), 0);
    auto served = std::async(std::launch::async, [&] { server.serve(); });
    if (k % 2) std::this_thread::yield();
    server.stop();
    const bool returned = served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "round " << k;
    while (!returned && served.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) server.stop();
  }
}

TEST(ServeHistory, ReadsChosenColumnsInOrder) {
  SampleHistory h(3, 8);
  // Rows lie one after another, three values each. Choosing columns 0 and 2 takes 0 and 2 from the
  // first row, 10 and 12 from the second, 20 and 22 from the third.
  const double rows[] = {0, 1, 2, 10, 11, 12, 20, 21, 22};
  h.append(rows, 3);
  std::vector<double> out;
  auto r = h.read(0, 10, {0, 2}, out);
  EXPECT_EQ(r.rows, 3u);
  EXPECT_EQ(r.next, 3u);
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(out, (std::vector<double>{0, 2, 10, 12, 20, 22}));
  out.clear();
  // Reading at the end position is no error: it yields no rows, and next stays at 3 so the reader
  // can ask again from there.
  r = h.read(3, 10, {1}, out);
  EXPECT_EQ(r.rows, 0u);
  EXPECT_EQ(r.next, 3u);
}

TEST(ServeHistory, ASlowReaderLosesTheOldestRowsAndSaysHowMany) {
  SampleHistory h(1, 4);
  for (int k = 0; k < 10; ++k) {
    double v = k;
    h.append(&v, 1);
  }
  // Positions count from the first row ever appended and do not restart when rows are dropped. Ten
  // rows with room for four leave positions 6 to 9, so begin is 6 and end is 10.
  EXPECT_EQ(h.begin(), 6u);
  EXPECT_EQ(h.end(), 10u);
  std::vector<double> out;
  // The reader asks for position 2 but the oldest row kept is 6, so rows 2 to 5 are reported as
  // lost (6 - 2 = 4) and reading goes on from 6.
  auto r = h.read(2, 100, {0}, out);
  EXPECT_EQ(r.lost, 4u);
  EXPECT_EQ(out, (std::vector<double>{6, 7, 8, 9}));
  EXPECT_EQ(r.next, 10u);
  // A bounded read leaves the rest for the next one.
  out.clear();
  r = h.read(6, 2, {0}, out);
  EXPECT_EQ(out, (std::vector<double>{6, 7}));
  EXPECT_EQ(r.next, 8u);
}

// The history holds the page's longest chart window at the module's own step,
// within its bound on memory, and says how much time that is.
TEST(ServeHistory, HoldsTheLongestChartWindowAtAnyStepWithinItsMemory) {
  const size_t most100 = HistorySize::kBytes / (8 * 100);  // rows of 100 columns in the bound
  struct Case {
    double step;
    size_t width, rows;
    double seconds;
  } cases[] = {
      {0.01, 100, 60001, 600},      // kestrun, velmora, the engine
      {0.1, 100, 6001, 600},
      {0.001, 40, 600001, 600},
      {1e-4, 100, most100, (most100 - 1) * 1e-4},  // beyond the bound: less time, said so
      {1000, 4, 2, 600},            // one step longer than the window
      {0, 100, most100, 0},         // no step known: as much as the bound holds
  };
  for (const Case &c : cases) {
    const HistorySize h = history_size(c.step, c.width);
    EXPECT_EQ(h.rows, c.rows) << c.step;
    EXPECT_DOUBLE_EQ(h.seconds, c.seconds) << c.step;
    EXPECT_LE(h.rows * c.width * sizeof(double), HistorySize::kBytes) << c.step;
  }
}

TEST(ServeHistory, WaitWakesOnRowsAndOnFinish) {
  SampleHistory h(1, 4);
  std::thread t([&] {
    double v = 1;
    h.append(&v, 1);
  });
  // The append may come before or after the wait begins; both orders must give true. The 30
  // seconds are only an upper bound for a slow machine.
  EXPECT_TRUE(h.wait(0, std::chrono::milliseconds(30000)));
  t.join();
  std::thread f([&] { h.finish(); });
  // The one row has position 0, so nothing is there to read at 1 and finish() is what ends the
  // wait; false tells the reader that no row came.
  EXPECT_FALSE(h.wait(1, std::chrono::milliseconds(30000)));
  f.join();
  EXPECT_TRUE(h.finished());
}

}  // namespace
}  // namespace vqhost::serve

// What the web server of `vqhost serve` asks of the run it shows: its
// description, its state, its parameters, its controls, its files and its
// samples. Every call comes from a server thread, never from the step thread,
// and none waits for a step.
#ifndef VQHOST_SERVE_WORKSPACE_H
#define VQHOST_SERVE_WORKSPACE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/serve/history.h"

namespace vqhost::serve {

// JSON has no infinities nor NaN: such a value is null in an answer, as a
// missing one is, and the answer names it next to the list it is in, as
// "nonFinite": [[position in the list..., kind]] (left out when there is
// none). The kind of a value that is not finite: "inf", "-inf" or "nan".
inline const char *non_finite_kind(double v) { return v != v ? "nan" : v > 0 ? "inf" : "-inf"; }

// An answer to a request that changes something: HTTP status and JSON body
// ({"message": ...} when done, {"error": ...} when refused).
struct Reply {
  int status = 200;
  nlohmann::json body;
  static Reply ok(const std::string &message) { return {200, {{"message", message}}}; }
  static Reply refused(const std::string &why, int status = 400) { return {status, {{"error", why}}}; }
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Model, ports, parameters with defaults, the sample columns, where the
  // vessel's pose and route are.
  virtual nlohmann::json info() = 0;
  // State, time, steps, step-time statistics, overruns, lost samples, the
  // module's error message, and the events after number `sinceEvent`.
  virtual nlohmann::json status(uint64_t sinceEvent) = 0;
  // The current value of every parameter.
  virtual nlohmann::json params() = 0;
  // {"mode": "transaction"|"inline", "changes": [{"param": P, "element": E, "value": V}, ...]}
  virtual Reply tune(const nlohmann::json &request) = 0;
  // {"param": P}: back to the default value.
  virtual Reply to_default(const nlohmann::json &request) = 0;
  // {"action": "pause"|"resume"|"step"|"stop"}
  virtual Reply control(const nlohmann::json &request) = 0;
  // {"port": P, "value": V} holds an input port at V; {"port": P, "value": null}
  // gives it back to its source.
  virtual Reply hold_input(const nlohmann::json &request) = 0;
  virtual Reply snapshot() = 0;
  // {"name": one of the snapshots listed by files()}
  virtual Reply restore(const nlohmann::json &request) = 0;
  // {"files": [{"name", "size"}], "snapshots": [{"name", "time"}]}: the
  // run's files in its work directory.
  virtual nlohmann::json files() = 0;
  // The path of a file that files() lists by `name`; nothing else.
  virtual std::optional<std::string> file_path(const std::string &name) = 0;
  virtual SampleHistory &history() = 0;
};

}  // namespace vqhost::serve

#endif

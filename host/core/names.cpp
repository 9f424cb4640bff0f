/*
 * Turns the text a user gives for a port, parameter or signal into its index in a ModuleInfo, and
 * NAME=VALUE text into checked numbers. The find functions share one path: collect the names, try
 * match_name, then position_within, and throw UsageError through position_error or name_error when
 * both fail. Names are tried before positions, so an entry actually called "3" wins over position
 * 3. The parse functions split the text, resolve its left side through a find function, then
 * convert and check the values. Nothing is kept between calls; the description and the text are
 * all they work from.
 */
#include "host/core/names.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "host/core/csv.h"
#include "host/core/route.h"

namespace vqhost {

// `v` is read only after parse_double succeeds. The text from number_problem is spliced in after
// the word "number", so it has to read on from there; the one exception, "not a number", becomes
// "bad number".
double parse_number(const std::string &text, const std::string &what) {
  double v;
  if (parse_double(text, v)) return v;
  const std::string why = number_problem(text);
  throw UsageError((why == "not a number" ? std::string("bad number") : "number " + why) + " for " + what + ": \"" +
                   text + "\"");
}

namespace {

// Drops blanks and tabs everywhere, not just at the ends: "Gains / K p" becomes "Gains/Kp". Other
// white space, such as a line break, stays.
std::string strip_blanks(const std::string &s) {
  std::string o;
  for (char c : s)
    if (c != ' ' && c != '\t') o += c;
  return o;
}

// At most nine digits, so the value (999999999 at the largest) fits an int32_t and std::stol
// cannot overflow on it. The empty string is refused.
bool all_digits(const std::string &s) {
  return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `s` is written as a position: a whole number, also one of many
// digits or leading zeros, or one with a '-' before it (refused as out of
// range, not looked up as a name).
bool written_as_position(const std::string &s) {
  // The sign is skipped only when something follows it, so a lone "-" is tested as a digit, fails,
  // and is looked up as a name.
  const size_t from = s.size() > 1 && s[0] == '-' ? 1 : 0;
  return s.size() > from && std::all_of(s.begin() + static_cast<long>(from), s.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

// The position `s` gives among `count` entries; -1 when it gives none of them.
int32_t position_within(const std::string &s, size_t count) {
  // A negative number counts as written as a position but gives none, which lets the callers
  // report it as out of range.
  if (!written_as_position(s) || s[0] == '-') return -1;
  // Leading zeros are skipped so that the length test below counts significant digits only:
  // "000000000012" is position 12.
  const size_t nonzero = s.find_first_not_of('0');
  // All zeros, as in "000", is position 0, which exists only when the list has an entry.
  if (nonzero == std::string::npos) return count > 0 ? 0 : -1;
  // More than nine significant digits would risk std::stoul throwing and the cast to int32_t
  // overflowing, so they are refused before the conversion.
  if (s.size() - nonzero > 9) return -1;
  const size_t v = std::stoul(s.substr(nonzero));
  return v < count ? static_cast<int32_t>(v) : -1;
}

// Each entry starts with a line break, so the result goes straight after an introduction ending in
// a colon. An empty list gives " (none)" on the same line.
std::string quoted_list(const std::vector<std::string> &v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += "\n  " + std::to_string(i) + "  \"" + v[i] + "\"";
  return s.empty() ? " (none)" : s;
}

// The part has to begin at a '/' boundary: "K_p" fits "Gains/K_p" but not "Gains/xK_p". An empty
// part fits nothing, otherwise it would fit every name.
bool ends_with_part(const std::string &name, const std::string &part) {
  if (part.empty() || part.size() > name.size()) return false;
  if (name.compare(name.size() - part.size(), part.size(), part) != 0) return false;
  // Equal sizes are tested first because the index in the second test would wrap below zero for
  // them. A part that brings its own leading '/' already marks the boundary.
  return part.size() == name.size() || name[name.size() - part.size() - 1] == '/' || part.front() == '/';
}

// Levenshtein distance (insert, delete, replace, each costing 1) with two rows instead of the full
// table. `prev` holds the distances from the first i-1 characters of `a` to every prefix of `b`;
// "Kp" to "K_p" gives 1.
size_t edit_distance(const std::string &a, const std::string &b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // The finished row becomes `prev`, which is why the result is read from there; with an empty
    // `a` the loop never runs and the starting row gives b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// A name without a slash is returned whole; one that ends in a slash gives the empty string.
std::string last_part(const std::string &s) {
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Filled by match_name only when several names fit. If it is left untouched, name_error reports an
// unknown name instead of an ambiguous one.
struct Miss {
  bool ambiguous = false;
  std::vector<size_t> matches;  // positions in the names
};

// The position in `names` of what `text` names: the full name, the name
// without blanks, a trailing part (with or without blanks), tried in this
// order; the first of them that fits any name decides. -1 when nothing fits,
// and also when more than one name fits (two parameters may share a full
// name), with their positions in `miss`.
int32_t match_name(const std::vector<std::string> &names, const std::string &text, Miss &miss) {
  const std::string bare = strip_blanks(text);
  // Ordered from strict to loose, so a full name is found even when it is also the tail of a
  // longer one: with "K" and "Gains/K", the text "K" gives the first.
  const std::function<bool(const std::string &)> ways[] = {
      [&](const std::string &n) { return n == text; },
      [&](const std::string &n) { return strip_blanks(n) == bare; },
      [&](const std::string &n) { return ends_with_part(n, text); },
      [&](const std::string &n) { return ends_with_part(strip_blanks(n), bare); },
  };
  for (const auto &fits : ways) {
    std::vector<size_t> hits;
    for (size_t k = 0; k < names.size(); ++k)
      if (fits(names[k])) hits.push_back(k);
    if (hits.size() == 1) return static_cast<int32_t>(hits[0]);
    // Several hits at one level end the search, because a looser way could not tell which of them
    // was meant.
    if (hits.size() > 1) {
      miss.ambiguous = true;
      miss.matches = std::move(hits);
      return -1;
    }
  }
  return -1;
}

// "2 or 3", "1, 4 or 6".
std::string positions_text(const std::vector<size_t> &v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i)
    s += (i == 0 ? "" : i + 1 == v.size() ? " or " : ", ") + std::to_string(v[i]);
  return s;
}

// Throws on both paths, so the find functions can end with this call and no return value.
// `listIntro` has to end where the list of valid names can follow it.
[[noreturn]] void name_error(const std::string &kind, const std::string &text, const Miss &miss,
                             const std::vector<std::string> &names, const std::string &listIntro) {
  std::string msg;
  if (miss.ambiguous) {
    msg = "ambiguous " + kind + " \"" + text + "\": it names " + std::to_string(miss.matches.size()) + ":";
    bool shared = false;
    for (size_t k : miss.matches) {
      msg += "\n  " + std::to_string(k) + "  \"" + names[k] + "\"";
      for (size_t j : miss.matches) shared = shared || (j != k && names[j] == names[k]);
    }
    // More of a name cannot tell apart two entries of the same name.
    msg += shared ? "\nthey share one name: give the position (" + positions_text(miss.matches) + ")"
                  : "\ngive more of the name, or the position";
    throw UsageError(msg + "; " + listIntro + quoted_list(names));
  }
  msg = "unknown " + kind + " \"" + text + "\"";
  // closest_names may find nothing near enough; the hint is then left out and only the full list
  // follows.
  auto near = closest_names(text, names);
  if (!near.empty()) {
    msg += " (closest:";
    for (size_t i = 0; i < near.size(); ++i) msg += std::string(i ? ", " : " ") + "\"" + near[i] + "\"";
    msg += ")";
  }
  throw UsageError(msg + "; " + listIntro + quoted_list(names));
}

// A position past the last entry: refused as such (the names closest to a
// number say nothing). "signal position 99 is out of range: kestrun has 59
// signals (0 to 58)".
[[noreturn]] void position_error(const std::string &kind, const std::string &text, const std::string &model,
                                 size_t count) {
  // The range is added only when there are entries; with none, count - 1 would wrap to a huge
  // number.
  throw UsageError(kind + " position " + text + " is out of range: " + model + " has " + std::to_string(count) +
                   " " + kind + "s" + (count ? " (0 to " + std::to_string(count - 1) + ")" : std::string()));
}

}  // namespace

std::vector<std::string> closest_names(const std::string &name, const std::vector<std::string> &candidates,
                                       size_t n) {
  std::vector<std::pair<size_t, std::string>> scored;
  const std::string lastGiven = last_part(name);
  for (const auto &c : candidates) {
    // The smaller of the two distances counts, so a right last part under a wrong path scores 0:
    // "Gain/K_p_x" against "Input/K_p_x". The limit below grows with the last part given: 2 up to
    // eight characters, 4 for twelve.
    size_t d = std::min(edit_distance(name, c), edit_distance(lastGiven, last_part(c)));
    // Only names that are plausibly what was meant.
    if (d <= std::max<size_t>(2, lastGiven.size() / 3)) scored.push_back({d, c});
  }
  // The sort is stable, so candidates at equal distance stay in the model's order and the message
  // is the same on each run.
  std::stable_sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && out.size() < n; ++i) out.push_back(scored[i].second);
  return out;
}

// `k` is a position in the list built here, while the result is that entry's own `index` field.
int32_t find_port(const ModuleInfo &info, bool output, const std::string &name) {
  const auto &ports = output ? info.outputs : info.inputs;
  std::vector<std::string> names;
  for (const auto &p : ports) names.push_back(p.name);
  Miss miss;
  int32_t k = match_name(names, name, miss);
  // Also reached after an ambiguous name match, so digits that are the last part of several names
  // can still be taken as a position.
  if (k < 0) k = position_within(name, ports.size());
  if (k >= 0) return ports[k].index;
  const std::string kind = output ? "output" : "input";
  if (written_as_position(name)) position_error(kind + " port", name, info.modelName, ports.size());
  name_error(kind + " port", name, miss, names,
             "the " + kind + " ports of " + info.modelName + " are (name, unique last part, or position):");
}

// Resolves like find_port, but a miss is also compared with the input ports, so that a user who
// wrote an input's name as a parameter is told which options take it.
int32_t find_param(const ModuleInfo &info, const std::string &text) {
  std::vector<std::string> names;
  for (const auto &q : info.params) names.push_back(q.name);
  Miss miss;
  int32_t k = match_name(names, text, miss);
  if (k < 0) k = position_within(text, info.params.size());
  if (k >= 0) return info.params[k].index;
  if (written_as_position(text)) position_error("parameter", text, info.modelName, info.params.size());
  std::string hint;
  for (const auto &p : info.inputs)
    if (p.name == text || ends_with_part(p.name, text) || strip_blanks(p.name) == strip_blanks(text)) {
      hint = " (\"" + p.name + "\" is an input port: give it with --input or --inputs)";
      break;
    }
  try {
    // name_error writes the usual message; the handler below only adds the hint to it, and
    // rethrows it unchanged when there is none.
    name_error("parameter", text, miss, names,
               "the parameters of " + info.modelName + " are (NAME, NAME[k] for element k from 0, or the position):");
  } catch (const UsageError &e) {
    if (hint.empty()) throw;
    std::string m = e.what();
    // This text must match the "; " that name_error puts before the list plus the start of the
    // introduction passed above. If that wording changes without this one, nothing is found and
    // the second substr throws std::out_of_range.
    size_t semi = m.find("; the parameters");
    throw UsageError(m.substr(0, semi) + hint + m.substr(semi));
  }
}

namespace {

// NAME[k] with a k that is no element's (-1, 1.5, a number of ten digits):
// refused as such when NAME is a parameter; else the whole is looked up as a
// name (and refused as an unknown one).
void bad_element_index(const ModuleInfo &info, const std::string &name, const std::string &idx) {
  int32_t k = -1;
  try {
    k = find_param(info, name);
  } catch (const UsageError &) {
    // Returning without an error leaves the caller to look up the whole text, brackets included,
    // and to report it as unknown.
    return;
  }
  const ParamInfo &p = info.params[static_cast<size_t>(k)];
  const std::string has = "it has " + std::to_string(p.width) + " element(s), 0 to " + std::to_string(p.width - 1);
  // Shorter runs of digits are taken by all_digits in parse_param_write, so digits here mean ten
  // or more, such as "K[12345678901]". They get the message for a missing element; "-1", "1.5" and
  // an empty index get the other one.
  const bool digits = !idx.empty() && idx.find_first_not_of("0123456789") == std::string::npos;
  if (digits) throw UsageError("element " + idx + " of parameter \"" + p.name + "\" does not exist: " + has);
  throw UsageError("element [" + idx + "] of parameter \"" + p.name + "\": an element is given by its position, " +
                   "a whole number from 0; " + has);
}

}  // namespace

ParamWrite parse_param_write(const ModuleInfo &info, const std::string &text) {
  // The last '=' splits the text, so a name may contain one: "a=b=3" writes 3 to "a=b".
  size_t eq = text.rfind('=');
  if (eq == std::string::npos || eq == 0)
    throw UsageError("expected NAME=VALUE for a parameter, got \"" + text + "\"");
  std::string lhs = text.substr(0, eq), rhs = text.substr(eq + 1);
  ParamWrite w;
  w.text = text;
  std::string base = lhs;
  if (!lhs.empty() && lhs.back() == ']') {
    size_t lb = lhs.rfind('[');
    // The length leaves out both brackets: in "K[12]" the '[' is at 1 and the size is 5, so 5 - 1
    // - 2 = 2 characters remain.
    std::string idx = lb == std::string::npos ? std::string() : lhs.substr(lb + 1, lhs.size() - lb - 2);
    // A parameter whose own name ends in [k] is taken whole first.
    bool whole = std::any_of(info.params.begin(), info.params.end(), [&](const auto &q) { return q.name == lhs; });
    if (all_digits(idx) && !whole) {
      base = lhs.substr(0, lb);
      w.element = static_cast<int32_t>(std::stol(idx));
    } else if (lb != std::string::npos && !whole) {
      // Throws when the part before the bracket names a parameter; otherwise it returns, and
      // `base` still holds the whole left side for find_param.
      bad_element_index(info, lhs.substr(0, lb), idx);
    }
  }
  const ParamInfo &p = info.params[static_cast<size_t>(find_param(info, base))];
  w.param = p.index;
  std::vector<std::string> parts;
  {
    // Empty pieces are kept: "1,,2" gives three parts and "K=" gives one empty part, each passed
    // on to parse_number rather than dropped.
    std::string cur;
    for (char c : rhs) {
      if (c == ',') parts.push_back(cur), cur.clear();
      else cur += c;
    }
    parts.push_back(cur);
  }
  // The numbers are converted before they are counted, so a malformed value is reported ahead of a
  // wrong number of values.
  for (const auto &s : parts) w.values.push_back(parse_number(s, "parameter \"" + p.name + "\""));
  if (w.element >= 0) {
    if (w.element >= p.width)
      throw UsageError("element " + std::to_string(w.element) + " of parameter \"" + p.name +
                       "\" does not exist: it has " + std::to_string(p.width) + " element(s), 0 to " +
                       std::to_string(p.width - 1));
    if (w.values.size() != 1)
      throw UsageError("one value expected for \"" + lhs + "\", got " + std::to_string(w.values.size()));
  } else if (static_cast<int32_t>(w.values.size()) != p.width) {
    // One value is not spread over all elements: a parameter of width 3 needs three values or the
    // NAME[k] form.
    throw UsageError("parameter \"" + p.name + "\" has " + std::to_string(p.width) + " element(s), got " +
                     std::to_string(w.values.size()) + " value(s); give " + std::to_string(p.width) +
                     " comma-separated values or NAME[k]=VALUE");
  }
  // Runs after the count checks, so values[0] exists for a single element and check_route gets one
  // value per element.
  if (is_route_param(p)) {
    if (w.element >= 0) check_route_element(w.element, w.values[0], "parameter \"" + p.name + "\"");
    else check_route(w.values, "parameter \"" + p.name + "\"");
  }
  // A value the type cannot hold ends the parse with an exception, while a rounded one only adds a
  // warning; `values` keeps the number as the user gave it.
  const std::string storage = param_storage(p);
  for (double v : w.values) {
    std::string warn = check_storable(storage, v, "parameter \"" + p.name + "\"");
    if (!warn.empty()) w.warnings.push_back(warn);
  }
  return w;
}

namespace {

// A signal of several elements is probed element by element: the identifiers
// whose part before the element, "(1,2)" or "/(1,2)", `text` names.
std::vector<std::string> elements_named(const std::vector<std::string> &ids, const std::string &text) {
  std::vector<std::string> out;
  for (const auto &id : ids) {
    const size_t open = id.rfind('(');
    if (open == std::string::npos || id.back() != ')') continue;
    std::string base = id.substr(0, open);
    // Both spellings come down to the same base: "Sum:1(1,2)" and "Sum:1/(1,2)" give "Sum:1".
    if (!base.empty() && base.back() == '/') base.pop_back();
    if (base == text || ends_with_part(base, text)) out.push_back(id);
  }
  return out;
}

}  // namespace

// Matching runs on identifier(), so a signal is found by the module's own identifier when that is
// known and by its "block:port" form otherwise.
int32_t find_signal(const ModuleInfo &info, const std::string &text) {
  std::vector<std::string> ids;
  for (const auto &s : info.signals) ids.push_back(s.identifier());
  Miss miss;
  int32_t k = match_name(ids, text, miss);
  if (k < 0) k = position_within(text, info.signals.size());
  if (k >= 0) return info.signals[k].index;
  if (written_as_position(text)) position_error("signal", text, info.modelName, info.signals.size());
  // Tried only for a text that fits nothing; an ambiguous one goes on to name_error, which lists
  // its matches.
  if (const auto elements = elements_named(ids, text); !miss.ambiguous && !elements.empty()) {
    std::string msg = "unknown signal \"" + text + "\": the module has its elements as signals of their own; probe "
                      "one or more of";
    for (size_t i = 0; i < elements.size(); ++i) msg += (i ? ", \"" : " \"") + elements[i] + "\"";
    throw UsageError(msg);
  }
  name_error("signal", text, miss, ids,
             "the signals of " + info.modelName + " are (identifier, unique last part, or position):");
}

std::pair<int32_t, double> parse_input_assignment(const ModuleInfo &info, const std::string &a,
                                                   const std::string &option) {
  size_t eq = a.rfind('=');
  if (eq == std::string::npos || eq == 0) throw UsageError(option + ": expected PORT=VALUE, got \"" + a + "\"");
  // The port is resolved before the value is read, so an unknown port is reported first. The index
  // that comes back is also used below as the position in info.inputs.
  int32_t port = find_port(info, false, a.substr(0, eq));
  double v = parse_number(a.substr(eq + 1), option + " " + a);
  if (!std::isfinite(v)) throw UsageError(option + " " + a + ": the value must be a finite number");
  check_input_value(input_storage(info, port), info.inputs[static_cast<size_t>(port)], v, option + " " + a);
  return {port, v};
}

std::vector<std::pair<int32_t, double>> parse_input_assignments(const ModuleInfo &info,
                                                                const std::vector<std::string> &assignments,
                                                                const std::string &option) {
  // A port given twice would take the last value and count twice.
  std::vector<std::pair<int32_t, double>> out;
  // Each assignment adds exactly one entry, so out[k] and assignments[k] belong together and the
  // message can quote both texts.
  for (size_t k = 0; k < assignments.size(); ++k) {
    out.push_back(parse_input_assignment(info, assignments[k], option));
    // Compares the resolved ports, not the texts, so a port given once by name and once by
    // position is caught too.
    for (size_t j = 0; j < k; ++j)
      if (out[j].first == out[k].first)
        throw UsageError(option + ": input port \"" + info.inputs[static_cast<size_t>(out[k].first)].name +
                         "\" is given twice (as \"" + assignments[j] + "\" and as \"" + assignments[k] +
                         "\"); give each port once");
  }
  return out;
}

}  // namespace vqhost

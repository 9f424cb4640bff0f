/*
 * Simulates a vessel moving in the plane: its position and heading in earth axes and its surge,
 * sway and yaw speeds, driven by two forces and a moment. Parameters arrive as NAME=VALUE text,
 * singly or from a file, and reach PlantParams through one table of slots that also supplies the
 * documentation and the error lists. The Plant constructor checks the parameters and inverts the
 * inertia matrix; step then limits the command and advances the state by one Runge-Kutta step.
 * step does not test its step size, so check_step has to be called beforehand with the same one.
 */
#include "host/core/plant.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "host/core/csv.h"
#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost {
namespace {

constexpr double kPi = 3.141592653589793;

// Maps a parameter name to the place it is stored. Exactly one of `scalar`, `matrix` and `vec` is
// set, and set_plant_param picks the kind of write by that. They are pointers to members, so one
// table serves every PlantParams object.
struct Slot {
  const char *name;
  const char *meaning;
  double PlantParams::*scalar = nullptr;
  Mat3 PlantParams::*matrix = nullptr;
  int row = -1, col = -1;  // -1: the whole matrix
  Vec3 PlantParams::*vec = nullptr;
  int elem = 0;
};

// The order here is the order in which plant_param_docs and the message for an unknown name list
// the parameters. A new parameter needs an entry here to be settable by name.
std::vector<Slot> make_slots() {
  std::vector<Slot> s;
  s.push_back({"M", "inertia matrix, 9 values row by row (kg, kg m, kg m^2)", nullptr, &PlantParams::M});
  static const char *mNames[3][3] = {{"M11", "M12", "M13"}, {"M21", "M22", "M23"}, {"M31", "M32", "M33"}};
  static const char *dNames[3][3] = {{"D11", "D12", "D13"}, {"D21", "D22", "D23"}, {"D31", "D32", "D33"}};
  // The names count from 1 but the stored row and column from 0: "M23" is row 1, column 2.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s.push_back({mNames[i][j], "one element of M", nullptr, &PlantParams::M, i, j});
  s.push_back({"D", "linear damping matrix, 9 values row by row (kg/s, kg m/s, kg m^2/s)", nullptr, &PlantParams::D});
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s.push_back({dNames[i][j], "one element of D", nullptr, &PlantParams::D, i, j});
  s.push_back({"X_max", "limit of the surge force |X| (N); inf for none", &PlantParams::X_max});
  s.push_back({"Y_max", "limit of the sway force |Y| (N); inf for none", &PlantParams::Y_max});
  s.push_back({"N_max", "limit of the yaw moment |N| (N m); inf for none", &PlantParams::N_max});
  const char *poseNames[3] = {"x0", "y0", "psi0"};
  const char *poseMeaning[3] = {"initial x (m, earth axes)", "initial y (m, earth axes)",
                                "initial heading (rad, from the x axis toward the y axis)"};
  for (int k = 0; k < 3; ++k) {
    Slot e{poseNames[k], poseMeaning[k]};
    e.vec = &PlantParams::eta0;
    e.elem = k;
    s.push_back(e);
  }
  const char *velNames[3] = {"u0", "v0", "r0"};
  const char *velMeaning[3] = {"initial surge speed (m/s)", "initial sway speed (m/s)", "initial yaw rate (rad/s)"};
  for (int k = 0; k < 3; ++k) {
    Slot e{velNames[k], velMeaning[k]};
    e.vec = &PlantParams::nu0;
    e.elem = k;
    s.push_back(e);
  }
  return s;
}

// Built on first use and kept for the whole run, so pointers to its entries stay valid.
const std::vector<Slot> &slots() {
  static const std::vector<Slot> s = make_slots();
  return s;
}

// Also removes '\r', so a file with CRLF line ends reads like any other. Text of blanks only gives
// the empty string.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string fmt(double v) { return format_double(v); }

// The single values an assignment NAME=... sets, by their element names: a
// whole matrix sets its nine elements, any other parameter itself.
std::vector<std::string> elements_set(const std::string &assignment) {
  const std::string name = trim(assignment.substr(0, assignment.find('=')));
  for (const auto &s : slots())
    if (name == s.name && s.matrix && s.row < 0) {
      std::vector<std::string> e;
      // k runs row by row: k = 5 gives 5 / 3 + 1 = 2 and 5 % 3 + 1 = 3, so "M23". These have to
      // equal the slot names, or read_plant_file would miss an overlap between a matrix and one of
      // its elements.
      for (int k = 0; k < 9; ++k) e.push_back(name + std::to_string(k / 3 + 1) + std::to_string(k % 3 + 1));
      return e;
    }
  return {name};
}

}  // namespace

// Brings an angle in radians into the range from -pi to pi; pi itself becomes -pi. fmod keeps the
// sign of its first argument, so a negative remainder is moved up one turn: for -4, fmod gives
// -0.858, plus 6.283 is 5.425, less pi is 2.283.
double wrap_angle(double a) {
  double w = std::fmod(a + kPi, 2.0 * kPi);
  if (w < 0) w += 2.0 * kPi;
  return w - kPi;
}

const std::vector<PlantParamDoc> &plant_param_docs() {
  static const std::vector<PlantParamDoc> docs = [] {
    std::vector<PlantParamDoc> d;
    for (const auto &s : slots()) d.push_back({s.name, s.meaning});
    return d;
  }();
  return docs;
}

// `p` is written only after every check has passed, so an assignment that throws leaves it
// unchanged. `where`, when given, is put before each message, for example as file and line.
void set_plant_param(PlantParams &p, const std::string &text, const std::string &where) {
  const std::string at = where.empty() ? std::string() : where + ": ";
  size_t eq = text.find('=');
  if (eq == std::string::npos)
    throw UsageError(at + "expected NAME=VALUE for a plant parameter, got \"" + text + "\"");
  std::string name = trim(text.substr(0, eq)), rhs = trim(text.substr(eq + 1));
  const Slot *slot = nullptr;
  for (const auto &s : slots())
    if (name == s.name) slot = &s;
  if (!slot) {
    std::string names;
    for (const auto &s : slots()) names += (names.empty() ? "" : ", ") + std::string(s.name);
    throw UsageError(at + "unknown plant parameter \"" + name + "\"; the plant parameters are: " + names);
  }
  std::vector<double> values;
  {
    std::string cur;
    std::stringstream ss(rhs);
    while (std::getline(ss, cur, ',')) {
      double v;
      if (!parse_double(cur, v))
        throw UsageError(at + "plant parameter " + name + ": " + number_problem(cur) + ": \"" + trim(cur) + "\"");
      values.push_back(v);
    }
    // std::getline yields no empty piece after a final comma, so "1,2," would look like two values
    // without this test. An empty right side gives no values at all and fails the count below.
    if (!rhs.empty() && rhs.back() == ',')
      throw UsageError(at + "plant parameter " + name + ": a value is missing after the last comma");
  }
  const bool whole = slot->matrix && slot->row < 0;
  const size_t want = whole ? 9 : 1;
  if (values.size() != want)
    throw UsageError(at + "plant parameter " + name + " takes " + std::to_string(want) + " value" +
                     (want > 1 ? "s (row by row, comma-separated)" : "") + ", got " +
                     std::to_string(values.size()));
  // The limits are the only scalar slots. They may be infinite, which means no limit, but not
  // negative or NaN; every other value has to be finite.
  const bool isLimit = slot->scalar != nullptr;
  for (double v : values) {
    if (isLimit ? (std::isnan(v) || v < 0) : !std::isfinite(v))
      throw UsageError(at + "plant parameter " + name + " must be " +
                       (isLimit ? "a number of 0 or more (inf: no limit)" : "a finite number") + ", got " +
                       format_double(v));
  }
  if (slot->scalar) p.*(slot->scalar) = values[0];
  else if (slot->vec) {
    (p.*(slot->vec))[slot->elem] = values[0];
    // Records that the user chose this start value, so format_plant_params can tell it from one
    // left to the model.
    if (slot->vec == &PlantParams::eta0) p.eta0Set[slot->elem] = true;
  }
  else if (whole)
    for (int k = 0; k < 9; ++k) (p.*(slot->matrix))[k / 3][k % 3] = values[k];
  else (p.*(slot->matrix))[slot->row][slot->col] = values[0];
}

// Applies the file line by line, so when a line is refused, `p` already holds the lines before it.
// Only repeats within this file are refused; a value `p` had before the call is simply replaced.
void read_plant_file(PlantParams &p, const std::string &path) {
  std::istringstream in(read_regular_file(path, "plant parameter file", kTextFileLimit));
  std::string line;
  int n = 0;
  // Each element of the file's assignments: the line and the name that set it.
  std::map<std::string, std::pair<int, std::string>> setBy;
  while (std::getline(in, line)) {
    ++n;
    if (n == 1) drop_byte_order_mark(line);  // as the CSV reader does
    // A '#' starts a comment anywhere in a line, not only at its beginning.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    const std::string at = path + ":" + std::to_string(n);
    // Runs before the check for repeats, so a malformed line or unknown name is reported first and
    // elements_set sees only valid names.
    set_plant_param(p, line, at);
    // A value given twice in one file: the later one would win unseen.
    const std::string name = trim(line.substr(0, line.find('=')));
    for (const auto &e : elements_set(line)) {
      // emplace leaves an existing entry alone, so on a repeat `it` still points to the earlier
      // line and name.
      const auto [it, first] = setBy.emplace(e, std::make_pair(n, name));
      if (first) continue;
      const auto &[earlier, by] = it->second;
      // The parameter `n` is a name here and hides the line counter of the loop.
      const auto via = [&](const std::string &n) { return n == e ? std::string() : " (by " + n + ")"; };
      throw UsageError(at + ": plant parameter " + e + " is given twice in this file: on line " +
                       std::to_string(earlier) + via(by) + " and here" + via(name) + "; give each value once");
    }
  }
}

// Writes the parameters in the NAME = value form that read_plant_file takes. Start values the user
// did not set become '#' lines, so reading the text back leaves them unset; `startKnown` says
// whether `p.eta0` already holds the model's start and can be shown there.
std::string format_plant_params(const PlantParams &p, bool startKnown) {
  std::string o;
  auto mat = [&](const char *name, const Mat3 &m) {
    o += name;
    o += " = ";
    for (int k = 0; k < 9; ++k) o += (k ? ", " : "") + fmt(m[k / 3][k % 3]);
    o += "\n";
  };
  mat("M", p.M);
  mat("D", p.D);
  o += "X_max = " + fmt(p.X_max) + "\nY_max = " + fmt(p.Y_max) + "\nN_max = " + fmt(p.N_max) + "\n";
  const char *pose[3] = {"x0", "y0", "psi0"};
  for (int k = 0; k < 3; ++k)
    o += p.eta0Set[k]   ? std::string(pose[k]) + " = " + fmt(p.eta0[k]) + "\n"
         : startKnown ? std::string("# ") + pose[k] + " = " + fmt(p.eta0[k]) + " (the model's start)\n"
                      : std::string("# ") + pose[k] + " = (the model's start)\n";
  o += "u0 = " + fmt(p.nu0[0]) + "\nv0 = " + fmt(p.nu0[1]) + "\nr0 = " + fmt(p.nu0[2]) + "\n";
  return o;
}

namespace {

double det3(const Mat3 &m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The principal minor of rows and columns a and b, used by the definiteness tests for both M and
// D.
double minor2(const Mat3 &m, int a, int b) { return m[a][a] * m[b][b] - m[a][b] * m[b][a]; }

// The largest magnitude in the matrix. The tolerances are taken relative to it, so the tests do
// not depend on how large the vessel's numbers are.
double largest(const Mat3 &m) {
  double s = 0;
  for (const auto &row : m)
    for (double v : row) s = std::max(s, std::fabs(v));
  return s;
}

// Infinity and NaN are refused along with values that are too large; a value exactly at the bound
// passes.
void check_bound(const char *name, double v, double bound, const char *unit) {
  if (!std::isfinite(v) || std::fabs(v) > bound)
    throw UsageError(std::string("plant parameter ") + name + " = " + format_double(v) + " is out of range: at most " +
                     format_double(bound) + " " + unit + " in magnitude");
}

}  // namespace

void check_plant_params(const PlantParams &p) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      check_bound("M", p.M[i][j], kPlantMatrixBound, "per element");
      check_bound("D", p.D[i][j], kPlantMatrixBound, "per element");
    }
  const char *pose[3] = {"x0", "y0", "psi0"}, *vel[3] = {"u0", "v0", "r0"};
  for (int k = 0; k < 3; ++k) {
    check_bound(pose[k], p.eta0[k], k < 2 ? kPlantPositionBound : kPlantRateBound, k < 2 ? "m" : "rad");
    check_bound(vel[k], p.nu0[k], kPlantRateBound, k < 2 ? "m/s" : "rad/s");
  }
  // With a largest element of 2000, two mirrored elements may differ by up to 2e-6, which leaves
  // room for rounded input.
  const double sm = largest(p.M), tol = 1e-9 * sm;
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (std::fabs(p.M[i][j] - p.M[j][i]) > tol)
        throw UsageError("the plant's inertia matrix M must be symmetric: M" + std::to_string(i + 1) +
                         std::to_string(j + 1) + " = " + format_double(p.M[i][j]) + " but M" + std::to_string(j + 1) +
                         std::to_string(i + 1) + " = " + format_double(p.M[j][i]));
  // A determinant grows with the cube of the elements, hence the cubed scale. Written as !(a > b),
  // the test also refuses NaN and an all-zero matrix. It comes before the definiteness test so
  // that a singular matrix gets its own message.
  if (!(std::fabs(det3(p.M)) > 1e-12 * sm * sm * sm))
    throw UsageError("the plant's inertia matrix M is singular (determinant " + format_double(det3(p.M)) +
                     "); it must be symmetric positive definite");
  // Positive definite: the leading principal minors are positive.
  if (!(p.M[0][0] > 0 && minor2(p.M, 0, 1) > 1e-12 * sm * sm && det3(p.M) > 1e-12 * sm * sm * sm))
    throw UsageError("the plant's inertia matrix M must be positive definite (a mass cannot be zero or negative): "
                     "M11 = " + format_double(p.M[0][0]) + ", leading minors " + format_double(minor2(p.M, 0, 1)) +
                     " and " + format_double(det3(p.M)));
  // Damping never feeds energy in: the symmetric part of D is positive
  // semidefinite (every principal minor 0 or more).
  Mat3 s{};
  // Only the symmetric part matters for energy, because the antisymmetric part cancels in the
  // product nu' D nu, with nu' the transpose. D12 = 3 and D21 = -1 give 1 in both places.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s[i][j] = 0.5 * (p.D[i][j] + p.D[j][i]);
  // The floor keeps the tolerance above zero when D is all zeros; such a plant, without damping,
  // passes.
  const double sd = largest(s), dt = 1e-12 * std::max(sd, 1e-300);
  // All seven principal minors are tested, since the leading ones do not settle semidefiniteness:
  // diag(0, 0, -1) has leading minors 0, 0 and 0. The tolerance is multiplied by `sd` once more
  // for each order, as the minors themselves scale.
  bool ok = s[0][0] >= -dt && s[1][1] >= -dt && s[2][2] >= -dt;
  ok = ok && minor2(s, 0, 1) >= -dt * sd && minor2(s, 0, 2) >= -dt * sd && minor2(s, 1, 2) >= -dt * sd;
  ok = ok && det3(s) >= -dt * sd * sd;
  if (!ok)
    throw UsageError("the plant's damping matrix D must not be negative (its symmetric part must be positive "
                     "semidefinite), got D = " + format_double(p.D[0][0]) + ", " + format_double(p.D[0][1]) + ", " +
                     format_double(p.D[0][2]) + "; " + format_double(p.D[1][0]) + ", " + format_double(p.D[1][1]) +
                     ", " + format_double(p.D[1][2]) + "; " + format_double(p.D[2][0]) + ", " +
                     format_double(p.D[2][1]) + ", " + format_double(p.D[2][2]));
}

// Starts from eta0 as it stands, without looking at eta0Set, so a start taken from the model has
// to be in `p` by now. Bad parameters throw, and no object comes to exist.
Plant::Plant(const PlantParams &p) : p_(p), eta_(p.eta0), nu_(p.nu0) {
  check_plant_params(p);
  const Mat3 &m = p.M;
  // Inverse by cofactors.
  double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  // The cofactors carry their signs already, so the determinant below is a plain sum.
  double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  double scale = 0;
  for (const auto &row : m)
    for (double v : row) scale = std::max(scale, std::fabs(v));
  if (!(std::fabs(det) > 1e-12 * scale * scale * scale))
    throw UsageError("the plant's inertia matrix M is singular (determinant " + format_double(det) + ")");
  // The inverse is the transposed cofactor matrix over the determinant, which is why the first
  // row's cofactors fill the first column.
  Minv_[0][0] = c00 / det;
  Minv_[1][0] = c01 / det;
  Minv_[2][0] = c02 / det;
  Minv_[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  Minv_[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  Minv_[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  Minv_[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  Minv_[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  Minv_[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
}

void Plant::check_step(double h) const {
  // The velocity obeys nu' = -M^-1 D nu + M^-1 tau, and the fourth-order
  // Runge-Kutta method is unstable for an eigenvalue lambda of M^-1 D with
  // h lambda beyond 2.7853 on the real axis, or with |h lambda| beyond 2.96
  // anywhere (2.786 and 3 below, room for rounding). The fastest mode is at
  // least a third of the trace (any D), and with M and D symmetric (real
  // eigenvalues) at least each D_ii / M_ii, the Rayleigh quotient at e_i.
  auto refuse = [&](double rate, const std::string &what, double limit) {
    // With a step of 0.1 s and a rate of 30 1/s the product is 3, beyond 2.786, and the message
    // gives 2.786 / 0.1 = 27.86 1/s as the limit. A product equal to the limit passes.
    if (!(h * rate > limit)) return;
    char text[96];
    std::snprintf(text, sizeof text, " = %.4g 1/s, and the fourth-order Runge-Kutta method at this step is ", rate);
    throw UsageError("the plant's M and D cannot be integrated at the base step " + fmt(h) + " s: " + what + text +
                     "unstable for a velocity mode beyond " + fmt(limit / h) + " 1/s; make M larger or D smaller");
  };
  bool symmetric = true;
  double trace = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Exact equality, stricter than the tolerance in check_plant_params: a slightly uneven M is
      // accepted there but gets only the trace test here.
      symmetric = symmetric && p_.M[i][j] == p_.M[j][i] && p_.D[i][j] == p_.D[j][i];
      // Sums the diagonal of M^-1 D directly, without forming the whole product.
      trace += Minv_[i][j] * p_.D[j][i];
    }
  if (symmetric) {
    int f = 0;
    // Finds the axis with the largest ratio; if that one passes, the other two do as well. The
    // constructor has made sure that M is positive definite, so no divisor is zero.
    for (int i = 1; i < 3; ++i)
      if (p_.D[i][i] / p_.M[i][i] > p_.D[f][f] / p_.M[f][f]) f = i;
    const std::string k = std::to_string(f + 1) + std::to_string(f + 1);
    refuse(p_.D[f][f] / p_.M[f][f], "D" + k + " / M" + k, 2.786);
  }
  // The trace is the sum of the eigenvalues, so a third of it is their mean and the test is a
  // coarse one. With M the identity and D = diag(1, 1, 28) at 0.1 s it sees only 10 * 0.1 = 1,
  // while the ratio test above sees 2.8 and refuses.
  refuse(trace / 3.0, "a third of the trace of M^-1 D", 3.0);
}

// Clamps each component to its own limit on both sides: with X_max = 100, a command of -150
// becomes -100. An infinite limit changes nothing.
Vec3 Plant::limit(const Vec3 &tau) const {
  const double lim[3] = {p_.X_max, p_.Y_max, p_.N_max};
  Vec3 o;
  // A command that is not a number stays one (and shows in the vessel's
  // state) rather than being taken for a limit.
  for (int k = 0; k < 3; ++k) o[k] = std::isnan(tau[k]) ? tau[k] : std::fmin(std::fmax(tau[k], -lim[k]), lim[k]);
  return o;
}

// The state is x, y, heading, surge, sway, yaw rate, in that order. The first three slopes turn
// the body velocities into earth axes by the heading. `tau` is used as given, so the caller limits
// it first.
void Plant::derivative(const std::array<double, 6> &s, const Vec3 &tau, std::array<double, 6> &ds) const {
  const double c = std::cos(s[2]), sn = std::sin(s[2]);
  const double u = s[3], v = s[4], r = s[5];
  ds[0] = c * u - sn * v;
  ds[1] = sn * u + c * v;
  ds[2] = r;
  Vec3 f;
  // The net force is the command less the damping D nu; multiplied by the inverse of M it gives
  // the acceleration.
  for (int i = 0; i < 3; ++i) f[i] = tau[i] - (p_.D[i][0] * u + p_.D[i][1] * v + p_.D[i][2] * r);
  for (int i = 0; i < 3; ++i) ds[3 + i] = Minv_[i][0] * f[0] + Minv_[i][1] * f[1] + Minv_[i][2] * f[2];
}

// Advances the state by `h` seconds with the classic fourth-order Runge-Kutta method. The command
// is limited once and held constant over the whole step, so all four slopes see the same force.
void Plant::step(const Vec3 &tauIn, double h) {
  const Vec3 tau = limit(tauIn);
  std::array<double, 6> s{eta_[0], eta_[1], eta_[2], nu_[0], nu_[1], nu_[2]}, k1, k2, k3, k4, tmp;
  derivative(s, tau, k1);
  // Each trial state starts again from `s`, which therefore must stay unchanged until all four
  // slopes are known.
  for (int i = 0; i < 6; ++i) tmp[i] = s[i] + 0.5 * h * k1[i];
  derivative(tmp, tau, k2);
  for (int i = 0; i < 6; ++i) tmp[i] = s[i] + 0.5 * h * k2[i];
  derivative(tmp, tau, k3);
  for (int i = 0; i < 6; ++i) tmp[i] = s[i] + h * k3[i];
  derivative(tmp, tau, k4);
  // Weighted mean of the slopes: the two at the middle of the step count double, and the weights
  // 1, 2, 2, 1 add up to the 6 divided by.
  for (int i = 0; i < 6; ++i) s[i] += h / 6.0 * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]);
  // The heading is stored without wrapping, so it can grow beyond pi as the vessel keeps turning.
  eta_ = {s[0], s[1], s[2]};
  nu_ = {s[3], s[4], s[5]};
}

}  // namespace vqhost

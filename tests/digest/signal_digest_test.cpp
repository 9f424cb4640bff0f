// Guard of the step path: a 10,000-step run of each controller module, hashed
// over the bit patterns of the time, every output and every signal (probed
// through VQRT_ProbeSignals at every step), the snapshot at the end and the
// bytes of every MAT-file the run leaves. The hashes are recorded in
// tests/digest/reference.txt from a build known to be right; any change of the
// arithmetic, of what is logged or of the snapshot changes them.
//
// Three runs per module: the nominal inputs held constant; a pattern that
// drives the vessel round a circle with a measured heading that wraps at +-pi
// both ways, plus a reset pulse; and a run whose double parameters are changed
// one at a time, each alone at its step: from step 2000 by committed
// transactions, the nominal inputs still held, and from step 6000 by writes
// straight into the parameters the step reads, made between its Schedule and
// its ModelUpdate (the pattern runs from step 5000); the state of step 3000 is
// restored at step 8000. The last run guards results that a step keeps from
// one evaluation to the next.
// The value hashes are the same on every target; the MAT-files carry the
// target's byte order, so their hash is recorded per byte order.
//
// VQ_DIGEST_RECORD=FILE appends the hashes of this build to FILE instead of
// comparing (for recording a reference after an intended change of results).
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/loader/vq_loader.h"
#include "tests/modules/module_facts.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kSteps = 10000;
constexpr double kPi = 3.14159265358979323846;

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void byte(uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  }
  void bytes(const void *p, size_t n) {
    const auto *c = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) byte(c[i]);
  }
  // The value's bit pattern, least significant byte first on every target.
  void add(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 8; ++k) byte(static_cast<uint8_t>(bits >> (8 * k)));
  }
  void add(int32_t v) { add(static_cast<double>(v)); }
};

// Where the moving inputs of each module sit.
struct InputLayout {
  const char *module;
  int x, y, psi, reset;
};

const InputLayout kLayouts[] = {
    {"kestrun_a", 0, 1, 2, 5},
    {"kestrun_b", 0, 1, 2, 5},
    {"velmora_b", 8, 9, 10, 6},
    {"velmora_a", 7, 8, 9, 5},
};

const vqt::ModuleFacts *facts_of(const std::string &module) {
  for (const vqt::ModuleFacts *f : vqt::all_modules()) {
    if (module == f->module) return f;
  }
  return nullptr;
}

// Inputs of step k of the wrapping pattern: the vessel on a circle of radius 4
// about (1, -1), its heading oscillating about pi by 0.6 rad and reported
// wrapped into (-pi, pi], the reset input high for steps 5000 to 5004.
void wrap_pattern(const InputLayout &l, int k, std::vector<double> &in) {
  const double a = 2.0 * kPi * k / 4000.0;
  in[l.x] = 1.0 + 4.0 * std::cos(a);
  in[l.y] = -1.0 + 4.0 * std::sin(a);
  double psi = kPi - 0.3 + 0.6 * std::sin(2.0 * kPi * k / 1500.0);
  if (psi > kPi) psi -= 2.0 * kPi;
  in[l.psi] = psi;
  in[l.reset] = (k >= 5000 && k < 5005) ? 1.0 : 0.0;
}

enum class RunKind { kNominal, kWrap, kTuned };

const char *run_name(RunKind r) {
  switch (r) {
    case RunKind::kNominal: return "nominal";
    case RunKind::kWrap: return "wrap";
    case RunKind::kTuned: return "tuned";
  }
  return "?";
}

// Whether parameter i is stored as a double: an inline write of a value with
// a fraction reads back whole only then (the type codes are the model's own).
// The element is given its value again.
bool stored_as_double(vq::Module &m, int32_t i) {
  double v = 0.0;
  if (m.VQRT_GetParameter(i, 0, &v) != 0) return false;
  const double probe = std::trunc(v) + 0.5;
  double back = 0.0;
  m.VQRT_SetScalarParameterInline(static_cast<uint32_t>(i), 0, probe);
  m.VQRT_GetParameter(i, 0, &back);
  m.VQRT_SetScalarParameterInline(static_cast<uint32_t>(i), 0, v);
  return back == probe;
}

// The parameters stored as doubles, with their widths.
std::vector<std::pair<int32_t, int32_t>> double_parameters(vq::Module &m) {
  int32_t none = -1;
  const int32_t count =
      m.VQRT_GetParameterSpec(&none, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::pair<int32_t, int32_t>> found;
  for (int32_t i = 0; i < count; ++i) {
    int32_t index = i;
    int32_t dims[8];
    int32_t numDims = 8;
    if (m.VQRT_GetParameterSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr, dims,
                                &numDims) != 0 ||
        !stored_as_double(m, i)) {
      continue;
    }
    int32_t width = 1;
    for (int32_t d = 0; d < numDims; ++d) width *= dims[d];
    found.emplace_back(i, width);
  }
  EXPECT_GT(found.size(), static_cast<size_t>(count / 2));
  return found;
}

// Every element of one parameter times 1 + step or 1 - step, alternately:
// staged and committed, or inline, written into the parameters the step reads.
void tune(vq::Module &m, std::pair<int32_t, int32_t> parameter, double step, bool inlineWrite) {
  const auto [i, width] = parameter;
  for (int32_t e = 0; e < width; ++e) {
    double v = 0.0;
    ASSERT_EQ(m.VQRT_GetParameter(i, e, &v), 0);
    v *= e % 2 == 0 ? 1.0 + step : 1.0 - step;
    if (inlineWrite) {
      ASSERT_EQ(
          m.VQRT_SetScalarParameterInline(static_cast<uint32_t>(i), static_cast<uint32_t>(e), v),
          0);
    } else {
      ASSERT_EQ(m.VQRT_SetParameter(i, e, v), 0);
    }
  }
  if (!inlineWrite) {
    ASSERT_EQ(m.VQRT_SetParameter(-1, 0, 0.0), 0);
  }
}

// The parameter that step k of the tuned run changes, if any: one at every
// other step from `from` on, each alone, so that each of them is the only
// thing that changes at that step.
const std::pair<int32_t, int32_t> *tuned_at(const std::vector<std::pair<int32_t, int32_t>> &ps,
                                            int k, int from) {
  if (k < from || (k - from) % 2 != 0) return nullptr;
  const size_t j = static_cast<size_t>((k - from) / 2);
  return j < ps.size() ? &ps[j] : nullptr;
}

// A whole snapshot: continuous and discrete states and the clock ticks.
struct Snapshot {
  std::vector<double> cont, disc;
  std::vector<int32_t> clock;
};

void take_snapshot(vq::Module &m, Snapshot &s) {
  int32_t n[3] = {-1, -1, -1};
  ASSERT_EQ(m.VQRT_GetSimState(&n[0], nullptr, nullptr, &n[1], nullptr, nullptr, &n[2], nullptr,
                               nullptr),
            0);
  s.cont.resize(static_cast<size_t>(n[0]));
  s.disc.resize(static_cast<size_t>(n[1]));
  s.clock.resize(static_cast<size_t>(n[2]));
  ASSERT_EQ(m.VQRT_GetSimState(&n[0], nullptr, s.cont.data(), &n[1], nullptr, s.disc.data(), &n[2],
                               nullptr, s.clock.data()),
            0);
}

struct Digests {
  uint64_t values = 0;  // time, outputs, signals, snapshot
  uint64_t mat = 0;     // MAT-file names and bytes
  int failedSteps = 0;  // schedules that did not return 0
  size_t matFiles = 0;
};

void hash_snapshot(vq::Module &m, Fnv &fnv) {
  int32_t counts[3] = {-1, -1, -1};
  ASSERT_EQ(m.VQRT_GetSimState(&counts[0], nullptr, nullptr, &counts[1], nullptr, nullptr,
                               &counts[2], nullptr, nullptr),
            0);
  std::vector<double> cont(static_cast<size_t>(counts[0])), disc(static_cast<size_t>(counts[1]));
  std::vector<int32_t> clock(static_cast<size_t>(counts[2]));
  std::vector<char> names0(100 * cont.size() + 1), names1(100 * disc.size() + 1),
      names2(100 * clock.size() + 1);
  int32_t z[3] = {0, 0, 0};
  ASSERT_EQ(m.VQRT_GetSimState(&z[0], names0.data(), cont.data(), &z[1], names1.data(), disc.data(),
                               &z[2], names2.data(), clock.data()),
            0);
  // The file-handle items read as the target's own not-a-number: one pattern here.
  for (double v : cont) fnv.add(std::isnan(v) ? NAN : v);
  for (double v : disc) fnv.add(std::isnan(v) ? NAN : v);
  for (int32_t v : clock) fnv.add(v);
  for (size_t i = 0; i < cont.size(); ++i) fnv.bytes(&names0[100 * i], std::strlen(&names0[100 * i]));
  for (size_t i = 0; i < disc.size(); ++i) fnv.bytes(&names1[100 * i], std::strlen(&names1[100 * i]));
  for (size_t i = 0; i < clock.size(); ++i) fnv.bytes(&names2[100 * i], std::strlen(&names2[100 * i]));
}

uint64_t hash_mat_files(const std::string &dir, size_t *count) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".mat") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  *count = names.size();
  Fnv fnv;
  for (const std::string &n : names) {
    fnv.bytes(n.data(), n.size());
    std::ifstream f(dir + "/" + n, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    fnv.add(static_cast<int32_t>(bytes.size()));
    fnv.bytes(bytes.data(), bytes.size());
  }
  return names.empty() ? 0 : fnv.h;
}

Digests run_module(const InputLayout &layout, RunKind run) {
  Digests d;
  const vqt::ModuleFacts *facts = facts_of(layout.module);
  if (facts == nullptr) {
    ADD_FAILURE() << "no facts for " << layout.module;
    return d;
  }
  vq_test::TempDir dir("vq_digest");
  vq::Module m;
  if (!m.load_private_copy(vq::module_path(layout.module))) {
    ADD_FAILURE() << m.error();
    return d;
  }
  EXPECT_EQ(m.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(m.VQRT_ModelStart(), 0);

  int32_t none = -1;
  const int32_t numSignals = m.VQRT_GetSignalSpec(&none, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr);
  EXPECT_EQ(numSignals, facts->numSignals);
  // The first entry of a probe request is its identifier; the signals follow.
  std::vector<int32_t> request(1, 7);
  for (int32_t s = 0; s < numSignals; ++s) request.push_back(s);
  std::vector<double> probed(4096);

  std::vector<double> in = facts->inputs;
  in.resize(static_cast<size_t>(facts->numInputs), 0.0);
  std::vector<double> out(static_cast<size_t>(facts->numOutputs));
  Fnv fnv;
  Snapshot saved;
  std::vector<std::pair<int32_t, int32_t>> parameters;
  if (run == RunKind::kTuned) parameters = double_parameters(m);
  for (int k = 0; k < kSteps; ++k) {
    // The tuned run holds the nominal inputs for its first half: a step that
    // wrongly kept a result from before a change shows where nothing else moves.
    if (run == RunKind::kWrap || (run == RunKind::kTuned && k >= 5000)) {
      wrap_pattern(layout, k, in);
    }
    if (run == RunKind::kTuned) {
      if (const auto *p = tuned_at(parameters, k, 2000)) tune(m, *p, 0.02, false);
      if (k == 8000) {
        EXPECT_EQ(
            m.VQRT_SetSimState(saved.cont.data(), saved.disc.data(), saved.clock.data()), 0);
      }
    }
    double time = -1.0;
    const int32_t r = m.VQRT_Schedule(in.data(), out.data(), &time, nullptr);
    if (r != 0) ++d.failedSteps;
    fnv.add(r);
    fnv.add(time);
    for (double v : out) fnv.add(v);
    int32_t len = static_cast<int32_t>(probed.size());
    const int32_t n = m.VQRT_ProbeSignals(request.data(), static_cast<int32_t>(request.size()),
                                          probed.data(), &len);
    fnv.add(n);
    for (int32_t i = 0; i < len; ++i) fnv.add(probed[static_cast<size_t>(i)]);
    // Inline writes take effect at once: these reach the integrator stages of
    // this step, after its major evaluation.
    if (run == RunKind::kTuned) {
      if (const auto *p = tuned_at(parameters, k, 6000)) tune(m, *p, 0.01, true);
    }
    fnv.add(m.VQRT_ModelUpdate());
    if (run == RunKind::kTuned && k == 3000) take_snapshot(m, saved);
  }
  hash_snapshot(m, fnv);
  char msg[512];
  int32_t msgLen = sizeof msg;
  if (m.VQRT_ModelError(msg, &msgLen) != 0) fnv.bytes(msg, static_cast<size_t>(msgLen));
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
  m.unload();
  d.values = fnv.h;
  d.mat = hash_mat_files(dir.path(), &d.matFiles);
  return d;
}

std::string reference_file() { return std::string(VQ_DIGEST_DIR) + "/reference.txt"; }

// "module run kind" -> hash.
std::map<std::string, uint64_t> read_reference() {
  std::map<std::string, uint64_t> ref;
  std::ifstream f(reference_file());
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string module, run, kind, hex;
    if (!(s >> module >> run >> kind >> hex)) continue;
    ref[module + " " + run + " " + kind] = std::strtoull(hex.c_str(), nullptr, 16);
  }
  return ref;
}

const char *mat_kind() {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return "mat-be";
#else
  return "mat-le";
#endif
}

class SignalDigest : public ::testing::TestWithParam<InputLayout> {};

TEST_P(SignalDigest, MatchesRecordedRuns) {
  const InputLayout &l = GetParam();
  if (!std::filesystem::exists(vq::module_path(l.module))) {
    GTEST_SKIP() << "module not built: " << vq::module_path(l.module);
  }
  const char *record = std::getenv("VQ_DIGEST_RECORD");
  const std::map<std::string, uint64_t> ref = read_reference();
  for (RunKind r : {RunKind::kNominal, RunKind::kWrap, RunKind::kTuned}) {
    const char *run = run_name(r);
    const Digests d = run_module(l, r);
    // A run that stopped early or logged nothing would guard little.
    EXPECT_EQ(d.failedSteps, 0) << run;
    EXPECT_EQ(static_cast<int32_t>(d.matFiles), facts_of(l.module)->numMatFiles) << run;
    const std::pair<const char *, uint64_t> got[] = {{"values", d.values}, {mat_kind(), d.mat}};
    for (const auto &[kind, hash] : got) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%016" PRIx64, hash);
      const std::string key = std::string(l.module) + " " + run + " " + kind;
      if (record != nullptr && *record != '\0') {
        std::ofstream(record, std::ios::app) << key << " " << hex << "\n";
        continue;
      }
      const auto it = ref.find(key);
      ASSERT_NE(it, ref.end()) << "no recorded hash for \"" << key << "\" in " << reference_file()
                               << " (this build: " << hex << ")";
      EXPECT_EQ(hash, it->second) << key << ": this build gives " << hex;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, SignalDigest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<InputLayout> &info) {
                           return std::string(info.param.module);
                         });

}  // namespace

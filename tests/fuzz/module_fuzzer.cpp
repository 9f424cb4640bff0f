// libFuzzer target: turns its bytes into a sequence of model-interface calls on
// one module (VQ_FUZZ_MODULE, a path or a module name under VQ_MODULE_DIR)
// after an initialisation, and ends every input with a finalisation.
//
// Every buffer handed to the module is a heap block of exactly the size the
// call declares for it (AddressSanitizer then sees a write or read one byte
// past it), lengths and counts range over 0, negative, too small, exact and
// larger, indices over -1, the count, the count + 1, the extremes of int32 and
// valid values, and values over NaN, the infinities, 1e300 and ordinary
// numbers. The calls may come in any order the calling contract allows,
// including the ones it answers with an error: two schedules in a row,
// updates without a schedule, probes outside the step window, commits while a
// parameter transaction is open or failed, snapshots restored with arbitrary
// values, finalisation and a new initialisation in the middle of a run.
//
// Left out, because the contract itself forbids them and the module cannot
// answer them in any other way:
//  - a parameter commit from the step thread between Schedule and ModelUpdate.
//    The commit waits for the step semaphore, which that very thread holds
//    until its ModelUpdate: by design it waits for its own step for ever. A
//    commit in the middle of a step comes from a second thread instead (as the
//    host's background loop makes it), or the step is completed first.
//  - any call before the first initialisation or after a finalisation other
//    than a new initialisation, a second ModelStart, or a new initialisation
//    without finalisation (documented to leave the earlier semaphores and open
//    files behind, which the leak checker would report).
//  - output arrays of a snapshot smaller than the model's lists (the call has
//    no size argument; the host sizes them from the size query).
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "framework/vq_globals.h"
#include "host/loader/vq_loader.h"

namespace {

// A heap block of exactly n elements (n may be 0), so that any access past
// its end is reported.
template <typename T>
class Exact {
 public:
  explicit Exact(size_t n) : n_(n), p_(static_cast<T *>(std::malloc(n * sizeof(T)))) {
    if (p_ != nullptr && n > 0) std::memset(p_, 0x5a, n * sizeof(T));
  }
  ~Exact() { std::free(p_); }
  Exact(const Exact &) = delete;
  Exact &operator=(const Exact &) = delete;
  T *get() { return p_; }
  size_t size() const { return n_; }
  T &operator[](size_t i) { return p_[i]; }

 private:
  size_t n_;
  T *p_;
};

using ScheduleFn = int32_t (*)(const double *, double *, double *);

struct Target {
  vq::Module mod;
  std::string path;
  bool controller = false;  // the full API (kestrun, velmora) or the engine's subset
  ScheduleFn engineSchedule = nullptr;
  int32_t numInputs = 0;
  int32_t numOutputs = 0;
  int32_t numParams = 0;
  int32_t numSignals = 0;
  int32_t numExt = 0;
  int32_t snapCounts[3] = {0, 0, 0};
  std::vector<std::string> paramNames;
  std::vector<int32_t> paramWidths;
  std::vector<std::string> signalIds;
};

Target *g = nullptr;

// Step state as the host sees it.
bool g_pending = false;  // a Schedule awaits its ModelUpdate
bool g_live = false;     // initialised and not finalised
int g_steps = 0;         // steps of this input, capped to keep every input short
const int kMaxSteps = 400;

// Totals of the run, written at exit to $VQ_FUZZ_STATS if set (the fuzzer's
// own standard streams are closed during the bounded runs).
unsigned long long g_inputs = 0, g_ops = 0, g_totalSteps = 0, g_instances = 0;

void write_stats() {
  const char *path = std::getenv("VQ_FUZZ_STATS");
  if (path == nullptr) return;
  if (FILE *f = std::fopen(path, "w")) {
    std::fprintf(f, "%llu inputs, %llu call groups, %llu steps, %llu module instances\n", g_inputs,
                 g_ops, g_totalSteps, g_instances);
    std::fclose(f);
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

double pick_double(FuzzedDataProvider &fdp) {
  static const double kSpecial[] = {0.0,
                                    -0.0,
                                    1.0,
                                    -1.0,
                                    kNaN,
                                    kInf,
                                    -kInf,
                                    1e300,
                                    -1e300,
                                    1e-310,
                                    0.5,
                                    2.5,
                                    1e9,
                                    -1e9,
                                    255.0,
                                    256.0,
                                    -129.0,
                                    2147483648.0,
                                    -2147483649.0,
                                    4294967296.0,
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::min()};
  const uint8_t how = fdp.ConsumeIntegral<uint8_t>();
  if (how < 128) return kSpecial[how % (sizeof kSpecial / sizeof kSpecial[0])];
  if (how < 192) return fdp.ConsumeFloatingPointInRange<double>(-10.0, 10.0);
  double v;
  const uint64_t bits = fdp.ConsumeIntegral<uint64_t>();
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// An index against a list of n: inside, -1, n, n + 1, the int32 extremes.
int32_t pick_index(FuzzedDataProvider &fdp, int32_t n) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return -1;
    case 1:
      return n;
    case 2:
      return n + 1;
    case 3:
      return std::numeric_limits<int32_t>::max();
    case 4:
      return std::numeric_limits<int32_t>::min();
    case 5:
      return fdp.ConsumeIntegral<int32_t>();
    default:
      return n > 0 ? fdp.ConsumeIntegralInRange<int32_t>(0, n - 1) : 0;
  }
}

// A length or capacity around a needed size: 0, negative, too small, exact, larger.
int32_t pick_length(FuzzedDataProvider &fdp, int32_t need) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 8)) {
    case 0:
      return 0;
    case 1:
      return -1;
    case 2:
      return std::numeric_limits<int32_t>::min();
    case 3:
      return need > 1 ? need - 1 : 1;
    case 4:
      return 1;
    case 5:
      return need + fdp.ConsumeIntegralInRange<int32_t>(1, 64);
    case 6:
      return fdp.ConsumeIntegralInRange<int32_t>(0, 300);
    default:
      return need;
  }
}

// Bytes a buffer must have for a capacity: the capacity if positive, else none.
size_t room(int32_t capacity) { return capacity > 0 ? static_cast<size_t>(capacity) : 0; }

std::vector<double> pick_values(FuzzedDataProvider &fdp, size_t n) {
  std::vector<double> v(n, 0.0);
  const int mode = fdp.ConsumeIntegralInRange<int>(0, 3);
  for (size_t i = 0; i < n; ++i) {
    if (mode == 0)
      v[i] = 0.0;
    else if (mode == 1)
      v[i] = fdp.ConsumeFloatingPointInRange<double>(-5.0, 5.0);
    else
      v[i] = pick_double(fdp);
  }
  return v;
}

// ---------------------------------------------------------------------------
// Lifecycle.

// Loads a new instance of the module: a copy of its file under a name of its
// own, kept resident when it is given up (the fuzzer's coverage counters
// live in it).

void load_instance() {
  const std::string copy = "./vq_fuzz_instance" + std::to_string(g_instances++) + ".so";
  std::error_code ec;
  std::filesystem::copy_file(g->path, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr ||
      !g->mod.load(copy)) {
    const char *why = dlerror();
    std::fprintf(stderr, "cannot load a copy of %s: %s\n", g->path.c_str(),
                 why != nullptr ? why : "the copy could not be made");
    std::exit(2);
  }
  std::filesystem::remove(copy, ec);
}

void initialise(FuzzedDataProvider &fdp) {
  static const double kFinal[] = {-1.0, -1.0, -1.0, 0.0, 0.02, 0.05, kNaN, -2.0, kInf, 1e300};
  const double finalTime = kFinal[fdp.ConsumeIntegralInRange<int>(0, 9)];
  double base = 0.0;
  int32_t counts[3] = {0, 0, 0};
  const int nulls = fdp.ConsumeIntegralInRange<int>(0, 7);
  g->mod.VQRT_InitializeModel(finalTime, &base, (nulls & 1) ? nullptr : &counts[0],
                              (nulls & 2) ? nullptr : &counts[1],
                              (nulls & 4) ? nullptr : &counts[2]);
  if (g->controller && g->mod.global<VQ_ExportGlobals>("PELexportglobals")->stepSemaphore == 0) {
    // A finalisation that reports an error keeps the run's semaphores (and
    // the next initialisation does not delete them either): after some
    // hundred such runs the module's semaphore pool is used up and it refuses
    // to step. A fresh instance of the module starts with an empty pool.
    g->mod.VQRT_FinalizeModel();
    load_instance();
    g->mod.VQRT_InitializeModel(finalTime, &base, &counts[0], &counts[1], &counts[2]);
  }
  if (g->controller) g->mod.VQRT_ModelStart();
  g_pending = false;
  g_live = true;
}

void finalise() {
  g->mod.VQRT_FinalizeModel();
  g_pending = false;
  g_live = false;
}

// ---------------------------------------------------------------------------
// Stepping.

bool controller_pending() {
  const auto *pg = g->mod.global<VQ_ExportGlobals>("PELexportglobals");
  return pg != nullptr && pg->pendingUpdate != 0;
}

void schedule(FuzzedDataProvider &fdp) {
  ++g_steps;
  ++g_totalSteps;
  std::vector<double> in = pick_values(fdp, static_cast<size_t>(g->numInputs));
  Exact<double> inputs(in.size());
  for (size_t i = 0; i < in.size(); ++i) inputs[i] = in[i];
  Exact<double> outputs(static_cast<size_t>(g->numOutputs));
  const int nulls = fdp.ConsumeIntegralInRange<int>(0, 3);
  double time = 0.0;
  double *out = (nulls & 1) ? nullptr : outputs.get();
  double *t = (nulls & 2) ? nullptr : &time;
  if (g->controller) {
    if (fdp.ConsumeBool()) {
      g->mod.VQRT_Schedule(inputs.get(), out, t, nullptr);
    } else {
      g->mod.VQRT_TakeOneStep(inputs.get(), out, t);
    }
    g_pending = controller_pending();
  } else {
    const int32_t r = g->engineSchedule(inputs.get(), out, t);
    if (r == 0) g_pending = true;
  }
}

void update() {
  g->mod.VQRT_ModelUpdate();
  g_pending = g->controller ? controller_pending() : false;
}

void probe(FuzzedDataProvider &fdp) {
  const int32_t count = pick_length(fdp, 4);
  Exact<int32_t> idx(room(count));
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = pick_index(fdp, g->numSignals);
  int32_t space = pick_length(fdp, 2 + count);
  Exact<double> values(room(space));
  g->mod.VQRT_ProbeSignals(idx.get(), count, values.get(), &space);
}

// ---------------------------------------------------------------------------
// Parameters.

int32_t width_of(int32_t p) {
  return p >= 0 && p < g->numParams ? g->paramWidths[static_cast<size_t>(p)] : 1;
}

void commit(FuzzedDataProvider &fdp) {
  static const int32_t kCommit[] = {-1, -2, std::numeric_limits<int32_t>::min()};
  const int32_t index = kCommit[fdp.ConsumeIntegralInRange<int>(0, 2)];
  const int32_t element = fdp.ConsumeIntegral<int32_t>();
  const double value = pick_double(fdp);
  if (g_pending && fdp.ConsumeBool()) {
    // A commit in the middle of a step, from the background thread as the
    // host makes it: it waits (if it has anything to switch) until the step
    // thread's ModelUpdate releases the step semaphore.
    std::thread background([&] { g->mod.VQRT_SetParameter(index, element, value); });
    if (fdp.ConsumeBool()) probe(fdp);
    update();
    background.join();
    return;
  }
  // Never from the step thread inside a step (see the note at the top):
  // the step is completed first.
  if (g_pending) update();
  g->mod.VQRT_SetParameter(index, element, value);
}

void set_parameter(FuzzedDataProvider &fdp) {
  const int32_t p = pick_index(fdp, g->numParams);
  if (p < 0) return;  // a negative index is a commit, done by commit()
  g->mod.VQRT_SetParameter(p, pick_index(fdp, width_of(p)), pick_double(fdp));
}

// Vector calls take an unsigned index and count; a count far from the width is
// never used by the module, so the block behind it is capped.
uint32_t pick_count(FuzzedDataProvider &fdp, int32_t width) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return 0;
    case 1:
      return static_cast<uint32_t>(width > 0 ? width - 1 : 0);
    case 2:
      return static_cast<uint32_t>(width + 1);
    case 3:
      return 0xffffffffu;
    default:
      return static_cast<uint32_t>(width);
  }
}

void vector_parameter(FuzzedDataProvider &fdp, bool set) {
  if (!g->controller) return;  // not part of the engine's API
  const uint32_t p = static_cast<uint32_t>(pick_index(fdp, g->numParams));
  const uint32_t n = pick_count(fdp, width_of(static_cast<int32_t>(p)));
  Exact<double> values(n < 4096 ? n : 4096);
  for (size_t i = 0; i < values.size(); ++i) values[i] = pick_double(fdp);
  if (set) {
    g->mod.VQRT_SetVectorParameter(p, values.get(), n);
  } else {
    g->mod.VQRT_GetVectorParameter(p, values.get(), n);
  }
}

void inline_parameter(FuzzedDataProvider &fdp) {
  if (!g->controller) return;  // not part of the engine's API
  const int32_t p = pick_index(fdp, g->numParams);
  g->mod.VQRT_SetScalarParameterInline(static_cast<uint32_t>(p),
                                       static_cast<uint32_t>(pick_index(fdp, width_of(p))),
                                       pick_double(fdp));
}

void get_parameter(FuzzedDataProvider &fdp) {
  const int32_t p = pick_index(fdp, g->numParams);
  double v = 0.0;
  g->mod.VQRT_GetParameter(p, pick_index(fdp, width_of(p)), &v);
}

void parameter_indices(FuzzedDataProvider &fdp) {
  int32_t count = pick_length(fdp, g->numParams);
  Exact<int32_t> idx(room(count));
  g->mod.VQRT_GetParameterIndices(idx.get(), &count);
}

// A lookup text: a real name, a name cut or extended, an empty text, or noise;
// always terminated inside a block of exactly `capacity` bytes (at least its
// length + 1).
std::string pick_name(FuzzedDataProvider &fdp, const std::vector<std::string> &names) {
  std::string s;
  const int how = fdp.ConsumeIntegralInRange<int>(0, 5);
  if (!names.empty() && how <= 2) {
    s = names[fdp.ConsumeIntegralInRange<size_t>(0, names.size() - 1)];
    if (how == 1 && !s.empty()) s.resize(fdp.ConsumeIntegralInRange<size_t>(0, s.size() - 1));
    if (how == 2) s += fdp.ConsumeBytesAsString(3);
  } else if (how == 3) {
    s.clear();
  } else {
    s = fdp.ConsumeRandomLengthString(120);
  }
  return s;
}

// Text out-buffers of a description query: a capacity chosen around `need`, with a
// block of exactly that many bytes.
struct TextOut {
  int32_t length;
  Exact<char> buf;
  TextOut(FuzzedDataProvider &fdp, int32_t need)
      : length(pick_length(fdp, need)), buf(room(length)) {}
};

void describe_parameter(FuzzedDataProvider &fdp) {
  int32_t index = pick_index(fdp, g->numParams);
  std::string lookup = pick_name(fdp, g->paramNames);
  // The identifier block holds the lookup text and its terminator; its
  // declared length may be smaller (the module copies at most that many).
  int32_t idLength = pick_length(fdp, static_cast<int32_t>(lookup.size()) + 1);
  Exact<char> id(std::max<size_t>(room(idLength), lookup.size() + 1));
  std::memcpy(id.get(), lookup.c_str(), lookup.size() + 1);
  TextOut name(fdp, 100);
  int32_t type = 0;
  int32_t numDims = pick_length(fdp, 2);
  Exact<int32_t> dims(room(numDims));
  const int nulls = fdp.ConsumeIntegralInRange<int>(0, 15);
  g->mod.VQRT_GetParameterSpec(
      &index, (nulls & 1) ? nullptr : id.get(), (nulls & 1) ? nullptr : &idLength,
      (nulls & 2) ? nullptr : name.buf.get(), (nulls & 2) ? nullptr : &name.length,
      (nulls & 4) ? nullptr : &type, (nulls & 8) ? nullptr : dims.get(),
      (nulls & 8) ? nullptr : &numDims);
}

void describe_signal(FuzzedDataProvider &fdp) {
  int32_t index = pick_index(fdp, g->numSignals);
  std::string lookup = pick_name(fdp, g->signalIds);
  if (fdp.ConsumeBool() && !lookup.empty()) {
    // Move the port number: the same block with a wrong port must not match.
    lookup += std::to_string(fdp.ConsumeIntegralInRange<int>(0, 12));
  }
  int32_t idLength = pick_length(fdp, static_cast<int32_t>(lookup.size()) + 1);
  Exact<char> id(std::max<size_t>(room(idLength), lookup.size() + 1));
  std::memcpy(id.get(), lookup.c_str(), lookup.size() + 1);
  TextOut block(fdp, 80);
  TextOut signal(fdp, 20);
  int32_t port = 0;
  int32_t type = 0;
  int32_t numDims = pick_length(fdp, 2);
  Exact<int32_t> dims(room(numDims));
  const int nulls = fdp.ConsumeIntegralInRange<int>(0, 63);
  g->mod.VQRT_GetSignalSpec(
      &index, (nulls & 1) ? nullptr : id.get(), (nulls & 1) ? nullptr : &idLength,
      (nulls & 2) ? nullptr : block.buf.get(), (nulls & 2) ? nullptr : &block.length,
      (nulls & 4) ? nullptr : &port, (nulls & 8) ? nullptr : signal.buf.get(),
      (nulls & 8) ? nullptr : &signal.length, (nulls & 16) ? nullptr : &type,
      (nulls & 32) ? nullptr : dims.get(), (nulls & 32) ? nullptr : &numDims);
}

void describe_port(FuzzedDataProvider &fdp) {
  // The contract covers -1 and the positions 0 to the count (the terminator).
  const int32_t index = fdp.ConsumeBool() ? -1 : fdp.ConsumeIntegralInRange<int32_t>(0, g->numExt);
  // The name space is the length of the text the caller leaves in the buffer.
  const size_t textLength = fdp.ConsumeIntegralInRange<size_t>(0, 80);
  Exact<char> name(textLength + 1);
  std::memset(name.get(), 'x', textLength);
  name[textLength] = '\0';
  int32_t outIndex = 0;
  int32_t sti = 0;
  int32_t kind = 0;
  int32_t numDims = pick_length(fdp, 2);
  Exact<int32_t> dims(room(numDims));
  const int nulls = fdp.ConsumeIntegralInRange<int>(0, 31);
  g->mod.VQRT_GetExtIOSpec(index, (nulls & 1) ? nullptr : &outIndex,
                           (nulls & 2) ? nullptr : name.get(), (nulls & 4) ? nullptr : &sti,
                           (nulls & 8) ? nullptr : &kind, (nulls & 16) ? nullptr : dims.get(),
                           (nulls & 16) ? nullptr : &numDims);
}

// ---------------------------------------------------------------------------
// Snapshots.

struct Snapshot {
  std::vector<double> cont, disc;
  std::vector<int32_t> clock;
};

Snapshot g_snap;

void get_sim_state(FuzzedDataProvider &fdp) {
  const size_t n0 = static_cast<size_t>(g->snapCounts[0]);
  const size_t n1 = static_cast<size_t>(g->snapCounts[1]);
  const size_t n2 = static_cast<size_t>(g->snapCounts[2]);
  Exact<char> names0(n0 * 100), names1(n1 * 100), names2(n2 * 100);
  Exact<double> v0(n0), v1(n1);
  Exact<int32_t> v2(n2);
  int32_t c[3] = {0, 0, 0};
  if (fdp.ConsumeBool()) {
    // A size query with one count negative.
    c[fdp.ConsumeIntegralInRange<int>(0, 2)] = -1 - fdp.ConsumeIntegralInRange<int32_t>(0, 5);
  }
  const int nulls = fdp.ConsumeIntegralInRange<int>(0, 63);
  g->mod.VQRT_GetSimState(
      &c[0], (nulls & 1) ? nullptr : names0.get(), (nulls & 2) ? nullptr : v0.get(), &c[1],
      (nulls & 4) ? nullptr : names1.get(), (nulls & 8) ? nullptr : v1.get(), &c[2],
      (nulls & 16) ? nullptr : names2.get(), (nulls & 32) ? nullptr : v2.get());
  if (nulls == 0 && c[0] >= 0 && c[1] >= 0 && c[2] >= 0) {
    g_snap.cont.assign(v0.get(), v0.get() + n0);
    g_snap.disc.assign(v1.get(), v1.get() + n1);
    g_snap.clock.assign(v2.get(), v2.get() + n2);
  }
}

void set_sim_state(FuzzedDataProvider &fdp) {
  const size_t n0 = static_cast<size_t>(g->snapCounts[0]);
  const size_t n1 = static_cast<size_t>(g->snapCounts[1]);
  const size_t n2 = static_cast<size_t>(g->snapCounts[2]);
  Exact<double> v0(n0), v1(n1);
  Exact<int32_t> v2(n2);
  const bool fromSnapshot = !g_snap.disc.empty() && fdp.ConsumeBool();
  for (size_t i = 0; i < n0; ++i) v0[i] = fromSnapshot ? g_snap.cont[i] : 0.0;
  for (size_t i = 0; i < n1; ++i) v1[i] = fromSnapshot ? g_snap.disc[i] : 0.0;
  for (size_t i = 0; i < n2; ++i) v2[i] = fromSnapshot ? g_snap.clock[i] : 0;
  // Arbitrary values into a few items, or into all of them.
  if (fdp.ConsumeBool()) {
    for (size_t i = 0; i < n0; ++i) v0[i] = pick_double(fdp);
    for (size_t i = 0; i < n1 && fdp.remaining_bytes() > 0; ++i) v1[i] = pick_double(fdp);
  } else {
    const int k = fdp.ConsumeIntegralInRange<int>(0, 8);
    for (int j = 0; j < k; ++j) {
      if (n1 > 0) v1[fdp.ConsumeIntegralInRange<size_t>(0, n1 - 1)] = pick_double(fdp);
      if (n0 > 0) v0[fdp.ConsumeIntegralInRange<size_t>(0, n0 - 1)] = pick_double(fdp);
    }
  }
  if (n2 > 0 && fdp.ConsumeBool()) v2[0] = pick_index(fdp, 1000);
  const int nulls = fdp.ConsumeIntegralInRange<int>(0, 7);
  g->mod.VQRT_SetSimState((nulls & 1) ? nullptr : v0.get(), (nulls & 2) ? nullptr : v1.get(),
                          (nulls & 4) ? nullptr : v2.get());
}

// ---------------------------------------------------------------------------
// Errors and queries.

void errors(FuzzedDataProvider &fdp) {
  int32_t length = pick_length(fdp, 160);
  Exact<char> buf(room(length));
  g->mod.VQRT_ModelError(buf.get(), &length);
  if (g->mod.VQRT_GetErrorMessageLength != nullptr) g->mod.VQRT_GetErrorMessageLength();
}

void queries(FuzzedDataProvider &fdp) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: {
      int32_t length = pick_length(fdp, 10);
      Exact<char> name(room(length));
      double base = 0.0;
      int32_t a = 0, b = 0, c = 0;
      const int nulls = fdp.ConsumeIntegralInRange<int>(0, 15);
      // The name buffer goes with its length: both or neither.
      g->mod.VQRT_GetModelSpec((nulls & 1) ? nullptr : name.get(), (nulls & 1) ? nullptr : &length,
                               (nulls & 2) ? nullptr : &base, (nulls & 4) ? nullptr : &a,
                               (nulls & 8) ? nullptr : &b, (nulls & 8) ? nullptr : &c);
      break;
    }
    case 1: {
      int32_t length = pick_length(fdp, 40);
      Exact<char> detail(room(length));
      g->mod.VQRT_GetBuildInfo(detail.get(), &length);
      break;
    }
    case 2:
      if (g->mod.VQRT_GetTaskSpec != nullptr) {
        int32_t id = 0;
        double step = 0.0, offset = 0.0;
        const int nulls = fdp.ConsumeIntegralInRange<int>(0, 7);
        g->mod.VQRT_GetTaskSpec(pick_index(fdp, 1), (nulls & 1) ? nullptr : &id,
                                (nulls & 2) ? nullptr : &step, (nulls & 4) ? nullptr : &offset);
      }
      break;
    case 3:
      if (g->mod.VQRT_TaskRunTimeInfo != nullptr) {
        int32_t overruns[1] = {0};
        int32_t n = 0;
        g->mod.VQRT_TaskRunTimeInfo(fdp.ConsumeIntegral<int32_t>(),
                                    fdp.ConsumeBool() ? overruns : nullptr,
                                    fdp.ConsumeBool() ? &n : nullptr);
      }
      break;
    case 4:
      if (g->mod.VQRT_GetModelFrameworkVersion != nullptr) {
        int32_t v[4];
        g->mod.VQRT_GetModelFrameworkVersion(&v[0], &v[1], &v[2], &v[3]);
      }
      break;
    default:
      if (g->controller) {
        int dummy = 0;
        g->mod.VQRT_TaskTakeOneStep(pick_index(fdp, 1));
        g->mod.VQRT_GetParameterExpression(&dummy, &dummy, &dummy);
        g->mod.VQRT_GetVariableName(&dummy, &dummy, &dummy);
        if (fdp.ConsumeBool()) g->mod.VQRT_StepBaseTask(&dummy, &dummy, &dummy);
      }
      break;
  }
}

// The exported value conversion, on a block of the caller's: 4 elements of up
// to 8 bytes, so the element index stays inside it; every type code.
void conversion(FuzzedDataProvider &fdp) {
  if (!g->controller) return;
  Exact<unsigned char> block(32);
  const int32_t complex = fdp.ConsumeIntegralInRange<int32_t>(0, 1);
  const int32_t element = fdp.ConsumeIntegralInRange<int32_t>(0, complex != 0 ? 1 : 3);
  static const int32_t kTypes[] = {-1,
                                   0,
                                   1,
                                   2,
                                   3,
                                   4,
                                   5,
                                   6,
                                   7,
                                   8,
                                   9,
                                   10,
                                   11,
                                   12,
                                   13,
                                   14,
                                   15,
                                   16,
                                   17,
                                   18,
                                   19,
                                   20,
                                   21,
                                   22,
                                   30,
                                   64,
                                   255,
                                   256,
                                   std::numeric_limits<int32_t>::max(),
                                   std::numeric_limits<int32_t>::min()};
  const int32_t type =
      kTypes[fdp.ConsumeIntegralInRange<size_t>(0, sizeof kTypes / sizeof kTypes[0] - 1)];
  if (fdp.ConsumeBool()) {
    g->mod.VQRT_SetValueByDataType(block.get(), element, pick_double(fdp), type, complex);
  } else {
    (void)g->mod.VQRT_GetValueByDataType(block.get(), element, type, complex);
  }
}

// ---------------------------------------------------------------------------
// What the target learns about the module once, through the API itself.

void describe() {
  double base = 0.0;
  int32_t nIn = 0, nOut = 0, nTasks = 0;
  g->mod.VQRT_InitializeModel(-1.0, &base, &nIn, &nOut, &nTasks);
  g->numInputs = nIn;
  g->numOutputs = nOut;
  g->numExt = g->mod.VQRT_GetExtIOSpec(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  int32_t idx = 0;
  g->numParams = 0;
  for (int32_t p = 0;; ++p) {
    idx = p;
    char name[512];
    int32_t len = sizeof name;
    int32_t numDims = 4;
    int32_t dims[4] = {0, 0, 0, 0};
    if (g->mod.VQRT_GetParameterSpec(&idx, nullptr, nullptr, name, &len, nullptr, dims, &numDims) !=
        0) {
      break;
    }
    g->paramNames.emplace_back(name, static_cast<size_t>(len));
    int32_t w = 1;
    for (int32_t d = 0; d < numDims; ++d) w *= dims[d];
    g->paramWidths.push_back(w);
    g->numParams = p + 1;
  }
  for (int32_t s = 0;; ++s) {
    idx = s;
    char id[512];
    int32_t len = sizeof id;
    if (g->mod.VQRT_GetSignalSpec(&idx, id, &len, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr) != 0) {
      break;
    }
    g->signalIds.emplace_back(id, static_cast<size_t>(len));
    g->numSignals = s + 1;
  }
  int32_t c[3] = {-1, -1, -1};
  g->mod.VQRT_GetSimState(&c[0], nullptr, nullptr, &c[1], nullptr, nullptr, &c[2], nullptr,
                          nullptr);
  for (int k = 0; k < 3; ++k) g->snapCounts[k] = c[k] > 0 ? c[k] : 0;
  if (g->controller) g->mod.VQRT_ModelStart();
  g->mod.VQRT_FinalizeModel();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *which = std::getenv("VQ_FUZZ_MODULE");
  if (which == nullptr || *which == '\0') {
    std::fprintf(stderr, "VQ_FUZZ_MODULE names the module to fuzz (a path or a module name)\n");
    std::exit(2);
  }
  std::string path = which;
  if (path.find('/') == std::string::npos) path = vq::module_path(path);
  g = new Target;
  g->path = path;
  load_instance();
  g->controller = g->mod.complete();
  if (!g->controller) {
    g->engineSchedule = reinterpret_cast<ScheduleFn>(g->mod.symbol("VQRT_Schedule"));
    if (g->engineSchedule == nullptr) {
      std::fprintf(stderr, "%s exports no VQRT_Schedule\n", path.c_str());
      std::exit(2);
    }
  }
  describe();
  std::atexit(write_stats);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  g_steps = 0;
  g_snap = Snapshot();  // every input starts from its own snapshots
  ++g_inputs;
  initialise(fdp);
  int ops = 0;
  while (fdp.remaining_bytes() > 0 && ops++ < 200 && g_steps < kMaxSteps) {
    ++g_ops;
    if (!g_live) {
      initialise(fdp);
      continue;
    }
    switch (fdp.ConsumeIntegralInRange<int>(0, 24)) {
      case 0:
      case 1:
      case 2:
      case 3:  // a whole step, the common case
        if (g_pending) update();
        schedule(fdp);
        if (fdp.ConsumeBool()) probe(fdp);
        update();
        break;
      case 4:
        schedule(fdp);
        break;  // may be a second schedule in a row
      case 5:
        update();
        break;  // may come without a schedule
      case 6:
        probe(fdp);
        break;  // inside or outside the window
      case 7:
        set_parameter(fdp);
        break;
      case 8:
        commit(fdp);
        break;
      case 9:
        vector_parameter(fdp, true);
        break;
      case 10:
        vector_parameter(fdp, false);
        break;
      case 11:
        inline_parameter(fdp);
        break;
      case 12:
        get_parameter(fdp);
        break;
      case 13:
        parameter_indices(fdp);
        break;
      case 14:
        describe_parameter(fdp);
        break;
      case 15:
        describe_signal(fdp);
        break;
      case 16:
        describe_port(fdp);
        break;
      case 17:
        get_sim_state(fdp);
        break;
      case 18:
        set_sim_state(fdp);
        break;
      case 19:
        errors(fdp);
        break;
      case 20:
        queries(fdp);
        break;
      case 21:
        conversion(fdp);
        break;
      case 22:  // a run ended and started over
        finalise();
        break;
      default: {  // several steps with the same inputs
        const int n = fdp.ConsumeIntegralInRange<int>(1, 20);
        for (int k = 0; k < n && g_steps < kMaxSteps; ++k) {
          if (g_pending) update();
          schedule(fdp);
          update();
        }
        break;
      }
    }
  }
  if (g_live) {
    if (g_pending) update();
    finalise();
  }
  return 0;
}

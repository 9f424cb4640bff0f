// Signal service: the signal list by position and by identifier, and probing
// with its header, cut-off and timing rules.
#include <cstring>
#include <string>
#include <vector>

#include "tests/modules/module_support.h"

namespace vqt {
namespace {

// Each case starts the module, then reads signals through VQRT_GetSignalSpec, by index or by
// identifier, or through VQRT_ProbeSignals within a step. The fixture's helpers turn the in/out
// length arguments into strings, an index or a vector, and check what the calls leave in the
// buffers. Expected values come from the module facts in f(), so the same cases hold for
// differently sized signal lists. A probe belongs after VQRT_Schedule and before VQRT_ModelUpdate;
// the last case probes after a finished step and expects the run to stop.
const char kMsgProbeTiming[] =
    "SignalProbe should only be called between ScheduleTasks and PostOutputs";

class Signals : public ModuleCase {
 protected:
  // The -1 defaults stay visible when a call writes nothing; the strings and numDims are filled
  // only on result 0.
  struct SignalInfo {
    int32_t result = -1;
    int32_t index = -1;
    std::string identifier, blockName, signalName;
    int32_t port = -1, type = -1, numDims = -1;
    int32_t dims[2] = {-1, -1};
  };

  SignalInfo info_by_index(int32_t index) {
    SignalInfo s;
    char ident[1024], block[1024], sig[1024];
    // The lengths go in as buffer capacities and come back as text lengths; nd likewise goes in as
    // the room in dims and comes back as the number of dimensions.
    int32_t li = sizeof ident, lb = sizeof block, ls = sizeof sig, nd = 2;
    s.index = index;
    s.result = m.VQRT_GetSignalSpec(&s.index, ident, &li, block, &lb, &s.port, sig, &ls, &s.type,
                                    s.dims, &nd);
    if (s.result == 0) {
      // Built from the returned length, so no terminating zero is relied on.
      s.identifier.assign(ident, static_cast<size_t>(li));
      s.blockName.assign(block, static_cast<size_t>(lb));
      s.signalName.assign(sig, static_cast<size_t>(ls));
      s.numDims = nd;
    }
    return s;
  }

  // Index -1 together with a text asks for a search by identifier. A refusal r comes back as -r -
  // 1000, which can't be mistaken for an index: r = 50 gives -1050.
  int32_t lookup(const std::string &identifier, int32_t *port = nullptr) {
    std::vector<char> buf(identifier.begin(), identifier.end());
    // The same buffer carries the text in and the found identifier out; the added zeros terminate
    // the input.
    buf.resize(buf.size() + 1024, '\0');
    int32_t index = -1;
    int32_t len = static_cast<int32_t>(buf.size());
    const int32_t r = m.VQRT_GetSignalSpec(&index, buf.data(), &len, nullptr, nullptr, port,
                                           nullptr, nullptr, nullptr, nullptr, nullptr);
    if (r != 0) return -r - 1000;
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(len)), identifier);
    return index;
  }

  // Probes the given request with the given space; returns the values written.
  std::vector<double> probe(const std::vector<int32_t> &req, int32_t space, int32_t *result) {
    // Four guard elements follow the space offered. With space 3 the vector has 7 elements, and
    // everything from the returned count onwards must still hold -4242.
    std::vector<double> v(static_cast<size_t>(space + 4), -4242.0);
    int32_t len = space;
    *result = m.VQRT_ProbeSignals(req.data(), static_cast<int32_t>(req.size()), v.data(), &len);
    EXPECT_EQ(len, *result);
    for (size_t i = static_cast<size_t>(*result); i < v.size(); ++i) {
      EXPECT_EQ(v[i], -4242.0) << "written beyond the result at " << i;
    }
    v.resize(static_cast<size_t>(*result));
    return v;
  }
};

TEST_P(Signals, RecordsByIndex) {
  start();
  for (const SignalFact &sf : {f().firstSignal, f().namedSignal, f().lastSignal}) {
    SCOPED_TRACE(sf.identifier);
    const SignalInfo s = info_by_index(sf.index);
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(s.identifier, sf.identifier);
    EXPECT_EQ(s.blockName, sf.blockName);
    EXPECT_EQ(s.signalName, sf.signalName);
    EXPECT_EQ(s.port, sf.portNumber);
    EXPECT_EQ(s.type, sf.dataType);
    EXPECT_EQ(s.numDims, 2);
    EXPECT_EQ(s.dims[0], 1);
    EXPECT_EQ(s.dims[1], 1);
  }
  // An index outside 0 to numSignals - 1 is refused with the number of signals as the return
  // value. For -1 there is also no identifier to search for.
  for (int32_t bad : {-1, f().numSignals, f().numSignals + 1}) {
    int32_t index = bad;
    EXPECT_EQ(m.VQRT_GetSignalSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr),
              f().numSignals);
  }
}

TEST_P(Signals, TextAndDimensionRules) {
  start();
  const SignalFact &sf = f().namedSignal;
  char ident[64], sig[64];
  std::memset(ident, 'x', sizeof ident);
  std::memset(sig, 'x', sizeof sig);
  // Room for five characters, for none, and for one dimension where the signal has two.
  int32_t index = sf.index, li = 5, ls = 0, nd = 1;
  int32_t dims[2] = {-1, -1};
  EXPECT_EQ(m.VQRT_GetSignalSpec(&index, ident, &li, nullptr, nullptr, nullptr, sig, &ls, nullptr,
                                 dims, &nd),
            0);
  EXPECT_EQ(li, 5);
  // The sixth character is still 'x': text that is cut off gets no terminating zero.
  EXPECT_EQ(std::string(ident, 6), std::string(sf.identifier, 5) + "x");
  EXPECT_EQ(ls, 0);
  EXPECT_EQ(sig[0], 'x');
  // Dimensions are not cut like text: with too little room the count becomes 0 and dims is left
  // alone.
  EXPECT_EQ(nd, 0);
  EXPECT_EQ(dims[0], -1);
  // Without a signal name the name length becomes 0.
  const SignalInfo first = info_by_index(f().firstSignal.index);
  EXPECT_EQ(first.signalName, "");
}

TEST_P(Signals, EveryIdentifierFindsItsRecord) {
  start();
  std::vector<std::string> ids;
  for (int32_t i = 0; i < f().numSignals; ++i) {
    const SignalInfo s = info_by_index(i);
    ASSERT_EQ(s.result, 0) << i;
    ids.push_back(s.identifier);
  }
  for (int32_t i = 0; i < f().numSignals; ++i) {
    // Identifiers may repeat, and the search must return the first match: for A, B, A the third
    // entry is expected at index 0. The loop ends at i at the latest.
    int32_t first = 0;
    while (ids[static_cast<size_t>(first)] != ids[static_cast<size_t>(i)]) ++first;
    int32_t port = -1;
    EXPECT_EQ(lookup(ids[static_cast<size_t>(i)], &port), first) << ids[static_cast<size_t>(i)];
    EXPECT_EQ(port, info_by_index(first).port);
  }
}

TEST_P(Signals, IdentifierLookupRefusals) {
  start();
  // What lookup returns when the module refuses with numSignals, its answer for an unknown
  // identifier.
  const int32_t miss = -f().numSignals - 1000;
  const SignalFact &sf = f().namedSignal;
  const std::string full = sf.identifier;
  // Cuts at the last slash, which separates the signal name from the rest of the identifier.
  const std::string withoutName = full.substr(0, full.rfind('/'));
  EXPECT_EQ(lookup(full), sf.index);
  EXPECT_EQ(lookup(withoutName), miss);                       // signal name left out
  EXPECT_EQ(lookup(sf.blockName), miss);                      // no colon
  EXPECT_EQ(lookup(":1"), miss);                              // colon first
  EXPECT_EQ(lookup(std::string(sf.blockName) + ":9/" + sf.signalName), miss);  // wrong port
  EXPECT_EQ(lookup(full + "x"), miss);
  EXPECT_EQ(lookup(std::string(f().firstSignal.identifier)), f().firstSignal.index);

  // No identifier or no room: nothing looked up.
  std::string text = full;
  int32_t index = -1, len = 0;
  EXPECT_EQ(m.VQRT_GetSignalSpec(&index, text.data(), &len, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr),
            f().numSignals);
  len = 100;
  EXPECT_EQ(m.VQRT_GetSignalSpec(&index, nullptr, &len, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr),
            f().numSignals);
}

TEST_P(Signals, ProbeHeaderAndOrder) {
  start();
  const int32_t s0 = f().input0Signal;
  const int32_t sLast = f().lastSignal.index;
  const std::vector<double> in = inputs(3);
  std::vector<double> out(static_cast<size_t>(f().numOutputs));
  // Opens the step; the probes below run before VQRT_ModelUpdate closes it, so they all see the
  // same values.
  ASSERT_EQ(m.VQRT_Schedule(in.data(), out.data(), nullptr, nullptr), 0);

  int32_t r = 0;
  std::vector<double> v = probe({7, s0, sLast}, 10, &r);
  // Two header values, the tag 7 and a 0, then one value for each of the two signals.
  ASSERT_EQ(r, 4);
  EXPECT_EQ(v[0], 7.0);
  EXPECT_EQ(v[1], 0.0);
  EXPECT_EQ(v[2], in[0]);
  const double last = v[3];

  // Cut off when the space is used up.
  v = probe({7, s0, sLast, s0}, 3, &r);
  // The header takes two of the three places, which leaves room for s0 only.
  ASSERT_EQ(r, 3);
  EXPECT_EQ(v[2], in[0]);
  // Space 1: no header, the first signal at position 0.
  v = probe({7, sLast, s0}, 1, &r);
  ASSERT_EQ(r, 1);
  EXPECT_EQ(v[0], last);
  // A negative entry ends the list; entries beyond the list are skipped.
  v = probe({5, s0, -1, sLast}, 10, &r);
  // The header and s0; sLast stands behind the -1 and is not reached.
  ASSERT_EQ(r, 3);
  EXPECT_EQ(v[0], 5.0);
  v = probe({5, f().numSignals, s0, 100000, sLast}, 10, &r);
  // Skipped entries leave no gap, so s0 and sLast follow the header directly.
  ASSERT_EQ(r, 4);
  EXPECT_EQ(v[2], in[0]);
  EXPECT_EQ(v[3], last);
  // Only the tag, or nothing at all.
  v = probe({9}, 10, &r);
  ASSERT_EQ(r, 2);
  EXPECT_EQ(v[0], 9.0);
  v = probe({9, s0}, 0, &r);
  EXPECT_EQ(r, 0);
  v = probe({}, 10, &r);
  EXPECT_EQ(r, 0);

  EXPECT_EQ(error_message(), "");
  // Closes the step; a 0 here confirms that none of the odd requests above counted as an error.
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
}

TEST_P(Signals, ProbeOutsideTheStepWindowStopsTheRun) {
  start();
  ASSERT_EQ(step(0), 0);
  int32_t r = 0;
  // The step is already complete, so this probe comes too late, yet it still reads the input value
  // of step 0.
  const std::vector<double> v = probe({7, f().input0Signal}, 10, &r);
  EXPECT_EQ(r, 3);  // values are still delivered
  EXPECT_EQ(v[2], inputs(0)[0]);
  EXPECT_EQ(error_message(), kMsgProbeTiming);
  // The recorded error makes the next step fail, although the probe itself returned its values.
  EXPECT_EQ(step(1), 1);
}

VQ_INSTANTIATE_FOR_MODULES(Signals);

}  // namespace
}  // namespace vqt

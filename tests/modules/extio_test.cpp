// External I/O: the port list query with its name-buffer and dimension rules,
// refusal of positions outside the list, and the exchange through vq_extout.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/model_object.h"
#include "tests/modules/module_support.h"

namespace vqt {
namespace {

class ExtIO : public ModuleCase {
 protected:
  struct Rec {
    int32_t result, index, sti, kind, numDims;
    int32_t dims[2];
    std::string name;
  };

  // Record at a position, with a name space of `space` characters.
  Rec record(int32_t position, size_t space = 200) {
    Rec r{-5, -5, -5, -5, 2, {-5, -5}, {}};
    std::string buf(space, 'q');
    buf.push_back('\0');
    r.result = m.VQRT_GetExtIOSpec(position, &r.index, buf.data(), &r.sti, &r.kind, r.dims,
                                   &r.numDims);
    r.name = buf.c_str();
    return r;
  }
  int32_t count() const { return f().numInputs + f().numOutputs; }
};

TEST_P(ExtIO, CountQueryWritesNothing) {
  start();
  Rec r{-5, -5, -5, -5, 2, {-5, -5}, {}};
  char name[16] = "abcdefghij";
  EXPECT_EQ(m.VQRT_GetExtIOSpec(-1, &r.index, name, &r.sti, &r.kind, r.dims, &r.numDims), count());
  EXPECT_EQ(r.index, -5);
  EXPECT_EQ(r.sti, -5);
  EXPECT_EQ(r.kind, -5);
  EXPECT_EQ(r.numDims, 2);
  EXPECT_EQ(r.dims[0], -5);
  EXPECT_STREQ(name, "abcdefghij");
}

TEST_P(ExtIO, PositionsOutsideTheListAreRefused) {
  start();
  for (int32_t bad : {-2, -1000, INT_MIN, count() + 1, count() + 1000, INT_MAX}) {
    SCOPED_TRACE(bad);
    Rec r{-5, -5, -5, -5, 2, {-5, -5}, {}};
    char name[16] = "abcdefghij";
    EXPECT_EQ(m.VQRT_GetExtIOSpec(bad, &r.index, name, &r.sti, &r.kind, r.dims, &r.numDims),
              count());
    EXPECT_EQ(r.index, -5);
    EXPECT_EQ(r.sti, -5);
    EXPECT_EQ(r.kind, -5);
    EXPECT_EQ(r.numDims, 2);
    EXPECT_EQ(r.dims[0], -5);
    EXPECT_STREQ(name, "abcdefghij");
  }
}

TEST_P(ExtIO, KnownRecords) {
  start();
  for (const ExtFact &e : {f().firstInput, f().firstOutput, f().lastOutput}) {
    SCOPED_TRACE(e.name);
    const Rec r = record(e.position);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.index, e.index);
    EXPECT_EQ(r.name, e.name);
    EXPECT_EQ(r.sti, e.sampleTimeIndex);
    EXPECT_EQ(r.kind, e.kind);
    EXPECT_EQ(r.numDims, 2);
    EXPECT_EQ(r.dims[0], 1);
    EXPECT_EQ(r.dims[1], 1);
  }
}

TEST_P(ExtIO, InputsThenOutputsThenTerminator) {
  start();
  for (int32_t p = 0; p < count(); ++p) {
    const Rec r = record(p);
    ASSERT_EQ(r.result, 0);
    const bool input = p < f().numInputs;
    EXPECT_EQ(r.kind, input ? 0 : 1) << p;
    EXPECT_EQ(r.index, input ? p : p - f().numInputs) << p;
    EXPECT_FALSE(r.name.empty()) << p;
  }
  const Rec t = record(count(), 10);
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.index, -1);
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.sti, 0);
  EXPECT_EQ(t.kind, 0);
  EXPECT_EQ(t.numDims, 2);
  EXPECT_EQ(t.dims[0], 0);
  EXPECT_EQ(t.dims[1], 0);
}

TEST_P(ExtIO, NameBufferRule) {
  start();
  const std::string full = f().firstOutput.name;
  // A 10-character text: at most 9 characters, then zeros up to position 9.
  char buf[16];
  std::memset(buf, 'z', sizeof buf);
  std::memcpy(buf, "0123456789", 10);
  buf[10] = '\0';
  int32_t index = -5;
  EXPECT_EQ(m.VQRT_GetExtIOSpec(f().firstOutput.position, &index, buf, nullptr, nullptr, nullptr,
                                nullptr),
            0);
  EXPECT_EQ(index, f().firstOutput.index);
  const size_t n = full.size() < 9 ? full.size() : 9;
  EXPECT_EQ(std::string(buf, n), full.substr(0, n));
  for (size_t i = n; i < 10; ++i) EXPECT_EQ(buf[i], '\0') << i;
  EXPECT_EQ(buf[11], 'z');

  // A text longer than the name: the name, then zeros up to the end of the text.
  std::string longText(full.size() + 6, 'k');
  longText.push_back('\0');
  longText.push_back('z');
  EXPECT_EQ(m.VQRT_GetExtIOSpec(f().firstOutput.position, nullptr, longText.data(), nullptr,
                                nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(std::string(longText.c_str()), full);
  for (size_t i = full.size(); i < full.size() + 7; ++i) EXPECT_EQ(longText[i], '\0') << i;
  EXPECT_EQ(longText[full.size() + 7], 'z');

  // An empty text: the buffer stays as it is.
  char empty[4] = {'\0', 'a', 'b', 'c'};
  EXPECT_EQ(m.VQRT_GetExtIOSpec(f().firstOutput.position, nullptr, empty, nullptr, nullptr,
                                nullptr, nullptr),
            0);
  EXPECT_EQ(std::string(empty, 4), std::string("\0abc", 4));
}

TEST_P(ExtIO, DimensionRule) {
  start();
  for (int32_t space : {-1, 0, 1}) {
    int32_t dims[2] = {-5, -5};
    int32_t nd = space;
    EXPECT_EQ(m.VQRT_GetExtIOSpec(0, nullptr, nullptr, nullptr, nullptr, dims, &nd), 0);
    EXPECT_EQ(nd, 0);
    EXPECT_EQ(dims[0], -5);
  }
  int32_t dims[3] = {-5, -5, -5};
  int32_t nd = 3;
  EXPECT_EQ(m.VQRT_GetExtIOSpec(0, nullptr, nullptr, nullptr, nullptr, dims, &nd), 0);
  EXPECT_EQ(nd, 2);
  EXPECT_EQ(dims[0], 1);
  EXPECT_EQ(dims[1], 1);
  EXPECT_EQ(dims[2], -5);
  // Only with both pointers.
  nd = 3;
  EXPECT_EQ(m.VQRT_GetExtIOSpec(0, nullptr, nullptr, nullptr, nullptr, nullptr, &nd), 0);
  EXPECT_EQ(nd, 3);
}

TEST_P(ExtIO, NullOutputArrayStillStagesTheOutputs) {
  // Two private copies of the module run the same steps side by side; one hands
  // over no output array. Its staging record must hold what the other receives.
  vq::Module other;
  ASSERT_TRUE(load_copy(other));
  start();
  start(other);
  const auto *staged = other.global<const double>("vq_extout");
  ASSERT_NE(staged, nullptr);
  const size_t n = static_cast<size_t>(f().numOutputs);
  for (int k = 0; k < 12; ++k) {
    std::vector<double> out;
    ASSERT_EQ(step(k, &out), 0);
    const std::vector<double> in = inputs(k);
    ASSERT_EQ(other.VQRT_Schedule(in.data(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(other.VQRT_ModelUpdate(), 0);
    EXPECT_EQ(std::memcmp(staged, out.data(), n * sizeof(double)), 0) << "step " << k;
  }
  EXPECT_EQ(other.VQRT_FinalizeModel(), 0);
  const std::string copy = other.path();
  other.unload();
  std::remove(copy.c_str());
}

TEST_P(ExtIO, InitialOutputsAreStagedAtStart) {
  start();
  const auto *staged = m.global<const double>("vq_extout");
  const size_t n = static_cast<size_t>(f().numOutputs);
  const std::vector<double> atStart(staged, staged + n);
  // A stopped run computes nothing and hands back the staged values.
  ASSERT_EQ(m.VQRT_StepBaseTask(nullptr, nullptr, nullptr), 1);
  std::vector<double> out(n, -1.0);
  const std::vector<double> in = inputs(0);
  EXPECT_EQ(m.VQRT_Schedule(in.data(), out.data(), nullptr, nullptr), 1);
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
  EXPECT_EQ(std::memcmp(out.data(), atStart.data(), n * sizeof(double)), 0);
}

VQ_INSTANTIATE_FOR_MODULES(ExtIO);

// The tests' own model has an input ("In/b") and an output ("Out/gain", which
// reads the parameter "vqfixture/Gain/Gain") at sample-time index 1, and the
// others at index 0. Each port is exchanged only when its own sample time has a
// hit; the delivered models hit both sample times in every step.
class ExtIOFixture : public ExtIO {
 protected:
  void SetUp() override {
    if (std::string(f().module) != "vqfixture") GTEST_SKIP() << "fixture model only";
    ExtIO::SetUp();
  }

  // The value of signal 1 (the target of input b) in the current step window.
  double probed_b() {
    const int32_t req[2] = {0, 1};
    double v[3] = {0.0, 0.0, -1.0};
    int32_t len = 3;
    EXPECT_EQ(m.VQRT_ProbeSignals(req, 2, v, &len), 3);
    return v[2];
  }
};

struct HitCase {
  int32_t hit0, hit1;   // sample hits of sample-time indexes 0 and 1 in this step
  double b;             // the value handed over for input b
  double gain;          // the parameter value live for this step
  double expectedB;     // signal 1 after the inputs were written
  double expectedGain;  // output 2 handed back
  double expectedA;     // signal 0 (input a, index 0) as probed
};

TEST_P(ExtIOFixture, EachPortFollowsItsOwnSampleHit) {
  start();
  ModelObject *model = *m.global<ModelObject *>("S");
  ASSERT_NE(model, nullptr);
  const HitCase cases[] = {
      {1, 1, 2.0, 2.0, 2.0, 2.0, 0.5},
      {1, 0, 9.0, 7.0, 2.0, 2.0, 0.6},    // index 1 without a hit: b and gain keep their values
      {1, 1, 9.0, 7.0, 9.0, 7.0, 0.7},
      {0, 1, 4.0, 3.0, 4.0, 3.0, 0.7},    // index 0 without a hit: a keeps its value
      {1, 1, 4.0, 3.0, 4.0, 3.0, 0.9},
  };
  int k = 0;
  for (const HitCase &c : cases) {
    SCOPED_TRACE(k);
    model->sampleHitArray[0] = c.hit0;
    model->sampleHitArray[1] = c.hit1;
    ASSERT_EQ(m.VQRT_SetScalarParameterInline(1, 0, c.gain), 0);
    std::vector<double> in = inputs(0);
    in[0] = 0.5 + 0.1 * k;
    in[1] = c.b;
    std::vector<double> out(static_cast<size_t>(f().numOutputs), -1.0);
    ASSERT_EQ(m.VQRT_Schedule(in.data(), out.data(), nullptr, nullptr), 0);
    EXPECT_EQ(probed_b(), c.expectedB);
    EXPECT_EQ(out[2], c.expectedGain);
    const int32_t req[2] = {0, 0};
    double v[3] = {0.0, 0.0, -1.0};
    int32_t len = 3;
    EXPECT_EQ(m.VQRT_ProbeSignals(req, 2, v, &len), 3);
    EXPECT_DOUBLE_EQ(v[2], c.expectedA);
    ASSERT_EQ(m.VQRT_ModelUpdate(), 0);
    ++k;
  }
  EXPECT_EQ(error_message(), "");
}

VQ_INSTANTIATE_FOR_MODULES(ExtIOFixture);

}  // namespace
}  // namespace vqt

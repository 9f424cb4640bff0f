// Parameter service: transactions and commits, inline writes, the failure
// rules, the double buffer as the host sees it (READSIDE, rtParameter,
// paramCommitFlag) and the parameter list queries.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/modules/module_support.h"

namespace vqt {
namespace {

// These texts are compared in full with what VQRT_ModelError delivers, so they must match the
// module's wording to the letter.
const char kMsgIndex[] = "Parameter index is out of bounds.";
const char kMsgSubindex[] = "Parameter subindex is out of bounds.";
const char kMsgLength[] = "Parameter length is incorrect.";
const char kMsgConflict[] =
    "Parameters have been set inline and from the background loop at the same time. "
    "Parameters written from the background loop since the last commit have been lost.";

// Reads go through the parameter service, while copies_equal(), readside() and param_commit_flag()
// look directly at the module's exported data. Together they show both the value a host sees and
// the state of the two copies behind it.
class Params : public ModuleCase {
 protected:
  double get(int32_t index, int32_t element = 0) {
    // A value no test expects, so a failed read also shows up in the comparison made by the
    // caller.
    double v = -999.0;
    EXPECT_EQ(m.VQRT_GetParameter(index, element, &v), 0) << "parameter " << index;
    return v;
  }

  // The call can write back through the index pointer, as the lookup by name does, so a local copy
  // is passed.
  std::string name_of(int32_t index) {
    char buf[512];
    int32_t len = sizeof buf;
    int32_t i = index;
    EXPECT_EQ(m.VQRT_GetParameterSpec(&i, nullptr, nullptr, buf, &len, nullptr, nullptr, nullptr),
              0);
    return std::string(buf, static_cast<size_t>(len));
  }

  int32_t width_of(int32_t index) {
    int32_t dims[8];
    // Goes in as the room in dims and comes back as the number of dimensions. A 3 by 3 parameter
    // returns 2 and gives the width 3 * 3 = 9.
    int32_t nd = 8;
    int32_t i = index;
    EXPECT_EQ(m.VQRT_GetParameterSpec(&i, nullptr, nullptr, nullptr, nullptr, nullptr, dims, &nd),
              0);
    int32_t w = 1;
    for (int32_t d = 0; d < nd; ++d) w *= dims[d];
    return w;
  }

  // First parameter with more than one element.
  int32_t first_vector_param() {
    // Returns -1 when all parameters are scalars, which the caller has to check.
    for (int32_t i = 0; i < f().numParams; ++i) {
      if (width_of(i) > 1) return i;
    }
    return -1;
  }

  // The two parameter records lie back to back at rtParameter. For the fixture, bytes 0 to 135 are
  // compared with bytes 136 to 271, padding included.
  bool copies_equal() {
    const auto *p = m.global<const uint8_t>("rtParameter");
    return std::memcmp(p, p + f().paramRecordSize, static_cast<size_t>(f().paramRecordSize)) == 0;
  }

  // Two different scalar parameters, so one can be written in the background and the other inline
  // without touching the same value. For the fixture they are 1 and 6, set to 4.0 and -2.5.
  int32_t A() const { return f().scalarParams[0]; }
  int32_t B() const { return f().scalarParams[1]; }
  double a() const { return f().scalarValues[0]; }
  double b() const { return f().scalarValues[1]; }
};

// Follows background writes through two switches of the read side. The write must stay invisible
// until the commit, and afterwards both copies must hold it.
TEST_P(Params, BackgroundWriteTakesEffectAtCommit) {
  start();
  const double before = get(A());
  // The new value has to differ from the default, or the later checks would pass without any write
  // taking effect.
  ASSERT_NE(before, a());
  EXPECT_EQ(readside(), 0);
  EXPECT_EQ(param_commit_flag(), 0);

  EXPECT_EQ(m.VQRT_SetParameter(A(), 0, a()), 0);
  EXPECT_EQ(get(A()), before);  // still the read side's value
  EXPECT_EQ(commit(), 0);
  EXPECT_EQ(get(A()), a());
  EXPECT_EQ(readside(), 1);
  EXPECT_EQ(param_commit_flag(), -1);
  // The commit also brings the copy that is now the write side up to date. Otherwise the next
  // switch would bring back the old value.
  EXPECT_TRUE(copies_equal());

  // Nothing left to commit: READSIDE stays.
  EXPECT_EQ(commit(), 0);
  // A commit switches only when a background write is pending, so a host may commit at any time
  // without effect on the values.
  EXPECT_EQ(readside(), 1);
  EXPECT_EQ(get(A()), a());

  // The next commit toggles back.
  EXPECT_EQ(m.VQRT_SetParameter(B(), 0, b()), 0);
  EXPECT_EQ(commit(), 0);
  EXPECT_EQ(readside(), 0);
  // A was written one commit earlier, and the read side is now the other copy. It survives only
  // because the first commit levelled both.
  EXPECT_EQ(get(A()), a());
  EXPECT_EQ(get(B()), b());
  EXPECT_TRUE(copies_equal());
  EXPECT_EQ(error_message(), "");

  // The model runs on with the new values.
  EXPECT_EQ(step(0), 0);
  EXPECT_EQ(step(1), 0);
}

TEST_P(Params, CommitWithoutWritesChangesNothing) {
  start();
  EXPECT_EQ(commit(), 0);
  EXPECT_EQ(readside(), 0);
  // The flag stays 0 here, while a commit that switches the copies leaves -1.
  EXPECT_EQ(param_commit_flag(), 0);
}

// The order decides: an inline write followed by a background write is allowed, while the reverse
// order is the conflict tested below.
TEST_P(Params, InlineThenBackgroundBothLive) {
  start();
  ASSERT_EQ(step(0), 0);
  EXPECT_EQ(m.VQRT_SetScalarParameterInline(static_cast<uint32_t>(A()), 0, a()), 0);
  EXPECT_EQ(get(A()), a());  // live at once
  EXPECT_EQ(m.VQRT_SetParameter(B(), 0, b()), 0);
  EXPECT_EQ(commit(), 0);
  // The inline value must be present in whichever copy is read after the commit, so the background
  // write may not start from a stale record.
  EXPECT_EQ(get(A()), a());
  EXPECT_EQ(get(B()), b());
  EXPECT_TRUE(copies_equal());
  EXPECT_EQ(error_message(), "");
  EXPECT_EQ(step(1), 0);
}

TEST_P(Params, InlineOnlyIsKeptByACommit) {
  start();
  EXPECT_EQ(m.VQRT_SetScalarParameterInline(static_cast<uint32_t>(A()), 0, a()), 0);
  // An inline write reaches only the copy being read. The commit then levels the other one without
  // switching, so READSIDE stays 0.
  EXPECT_FALSE(copies_equal());
  EXPECT_EQ(commit(), 0);
  EXPECT_EQ(readside(), 0);
  EXPECT_TRUE(copies_equal());
  EXPECT_EQ(get(A()), a());
}

// The inline write wins: A keeps its new value, the pending write of B is dropped, and the commit
// itself reports the error and stops the run.
TEST_P(Params, BackgroundThenInlineConflicts) {
  start();
  const double oldB = get(B());
  EXPECT_EQ(m.VQRT_SetParameter(B(), 0, b()), 0);
  EXPECT_EQ(m.VQRT_SetScalarParameterInline(static_cast<uint32_t>(A()), 0, a()), 0);
  EXPECT_EQ(commit(), 1);
  EXPECT_EQ(error_message(), kMsgConflict);
  EXPECT_EQ(get(A()), a());
  EXPECT_EQ(get(B()), oldB);
  EXPECT_TRUE(copies_equal());
  EXPECT_EQ(step(0), 1);  // the run is stopped
}

TEST_P(Params, FailedTransactionCommitsTheGoodWrites) {
  start();
  EXPECT_EQ(m.VQRT_SetParameter(A(), 0, a()), 0);
  // An index equal to the count is the first invalid one. It marks the whole transaction as failed
  // although the write of A before it was good.
  EXPECT_EQ(m.VQRT_SetParameter(f().numParams, 0, 1.0), 1);
  EXPECT_EQ(commit(), 1);
  EXPECT_EQ(get(A()), a());
  // The good write arrives in both copies without a switch, unlike after a commit that succeeds.
  EXPECT_EQ(readside(), 0);
  EXPECT_TRUE(copies_equal());
  EXPECT_EQ(error_message(), kMsgIndex);
  // The failure is reported once; the next commit has nothing to do.
  EXPECT_EQ(commit(), 0);
}

TEST_P(Params, FailedTransactionWithoutWrites) {
  start();
  // The unsigned form of index -1. Here it is simply out of range, whereas VQRT_SetParameter takes
  // -1 as the commit.
  EXPECT_EQ(m.VQRT_SetVectorParameter(0xFFFFFFFFu, nullptr, 0), 1);
  EXPECT_EQ(commit(), 1);
  EXPECT_EQ(commit(), 0);
  EXPECT_TRUE(copies_equal());
}

// Selects which of the three write functions a table row exercises.
enum class Call { Set, Inline, Vector };

struct BadCall {
  const char *label;
  Call call;
  int32_t index;    // -2: the parameter count
  // For Vector rows this is no element but a choice of count: 1 passes one less than the width, 3
  // one more, and any other value the width itself.
  int32_t element;  // -2: the width of parameter 0
  const char *message;
};

// Set has no row with index -1, because that call is the commit and not a bad write. The value -2
// stands for limits that differ between modules and is resolved in the test.
const BadCall kBadCalls[] = {
    {"set index == count", Call::Set, -2, 0, kMsgIndex},
    {"set element == width", Call::Set, 0, -2, kMsgSubindex},
    {"set element -1", Call::Set, 0, -1, kMsgSubindex},
    {"inline index == count", Call::Inline, -2, 0, kMsgIndex},
    {"inline index -1", Call::Inline, -1, 0, kMsgIndex},
    {"inline element == width", Call::Inline, 0, -2, kMsgSubindex},
    {"inline element -1", Call::Inline, 0, -1, kMsgSubindex},
    {"vector index -1", Call::Vector, -1, 0, kMsgIndex},
    {"vector index == count", Call::Vector, -2, 0, kMsgIndex},
    {"vector short", Call::Vector, 0, 1, kMsgLength},
    {"vector long", Call::Vector, 0, 3, kMsgLength},
};

TEST_P(Params, BadWritesFailWithTheirMessage) {
  for (const BadCall &c : kBadCalls) {
    SCOPED_TRACE(c.label);
    // Each row begins a new run on the same loaded copy, so the previous row has to leave no error
    // and no failed transaction behind.
    start();
    const auto *raw = m.global<const uint8_t>("rtParameter");
    // Both records are saved, 2 * 136 = 272 bytes for the fixture, so a stray write to either side
    // would be noticed.
    const std::vector<uint8_t> before(raw, raw + 2 * f().paramRecordSize);
    const int32_t index = c.index == -2 ? f().numParams : c.index;
    const int32_t width = f().firstParam.width;
    const int32_t element = c.element == -2 ? width : c.element;
    // Neither success nor failure, so a row that reached no call would fail the check below.
    int32_t r = -1;
    switch (c.call) {
      case Call::Set: r = m.VQRT_SetParameter(index, element, 1.0); break;
      case Call::Inline:
        r = m.VQRT_SetScalarParameterInline(static_cast<uint32_t>(index),
                                            static_cast<uint32_t>(element), 1.0);
        break;
      case Call::Vector: {
        // Larger than the longest count used, width + 1, so the source array always covers the
        // count passed.
        const std::vector<double> v(static_cast<size_t>(width + 4), 1.0);
        const uint32_t count =
            c.element == 1 ? width - 1 : (c.element == 3 ? width + 1 : width);
        r = m.VQRT_SetVectorParameter(static_cast<uint32_t>(index), v.data(), count);
        break;
      }
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(error_message(), c.message);
    EXPECT_EQ(0, std::memcmp(raw, before.data(), before.size())) << "nothing written";
    // Besides checking the result, this commit uses up the failed status, which would otherwise
    // carry over into the next row's run.
    EXPECT_EQ(commit(), 1);  // the transaction is marked failed
    EXPECT_EQ(step(0), 1);   // and the run is stopped
    EXPECT_EQ(m.VQRT_FinalizeModel(), 1);
  }
}

TEST_P(Params, VectorWriteAndRead) {
  start();
  const int32_t p = first_vector_param();
  ASSERT_GE(p, 0);
  const int32_t w = width_of(p);
  std::vector<double> values(static_cast<size_t>(w));
  // Every element gets its own value, 10, 11, 12 and so on, so swapped or repeated elements would
  // be found.
  for (int32_t i = 0; i < w; ++i) values[static_cast<size_t>(i)] = 10.0 + i;
  EXPECT_EQ(m.VQRT_SetVectorParameter(static_cast<uint32_t>(p), values.data(),
                                      static_cast<uint32_t>(w)),
            0);
  EXPECT_EQ(commit(), 0);
  std::vector<double> back(static_cast<size_t>(w), -1.0);
  EXPECT_EQ(m.VQRT_GetVectorParameter(static_cast<uint32_t>(p), back.data(),
                                      static_cast<uint32_t>(w)),
            0);
  EXPECT_EQ(back, values);
  for (int32_t i = 0; i < w; ++i) EXPECT_EQ(get(p, i), 10.0 + i);

  // Reads with a bad index, element or count fail silently.
  double v = -3.0;
  // With w elements, the valid ones run from 0 to w - 1, so w is the first bad one.
  EXPECT_EQ(m.VQRT_GetParameter(p, w, &v), 1);
  EXPECT_EQ(m.VQRT_GetParameter(p, -1, &v), 1);
  EXPECT_EQ(m.VQRT_GetParameter(-1, 0, &v), 1);
  EXPECT_EQ(m.VQRT_GetParameter(f().numParams, 0, &v), 1);
  // None of the failed reads may touch the caller's variable.
  EXPECT_EQ(v, -3.0);
  EXPECT_EQ(m.VQRT_GetVectorParameter(static_cast<uint32_t>(p), back.data(),
                                      static_cast<uint32_t>(w - 1)),
            1);
  EXPECT_EQ(m.VQRT_GetVectorParameter(static_cast<uint32_t>(f().numParams), back.data(),
                                      static_cast<uint32_t>(w)),
            1);
  // Bad reads differ from bad writes: they return 1 but set no error message.
  EXPECT_EQ(error_message(), "");
}

TEST_P(Params, ParameterSpecByIndex) {
  start();
  // The first and last records are checked, which covers both ends of the parameter table.
  for (const ParamFact &pf : {f().firstParam, f().lastParam}) {
    SCOPED_TRACE(pf.name);
    int32_t index = pf.index;
    char ident[512], name[512];
    int32_t identLen = sizeof ident, nameLen = sizeof name, type = -1, nd = 4;
    int32_t dims[4] = {0, 0, 0, 0};
    EXPECT_EQ(m.VQRT_GetParameterSpec(&index, ident, &identLen, name, &nameLen, &type, dims, &nd),
              0);
    EXPECT_EQ(std::string(ident, static_cast<size_t>(identLen)), pf.name);
    // The identifier and the name are two separate results, and for parameters both carry the same
    // text.
    EXPECT_EQ(std::string(name, static_cast<size_t>(nameLen)), pf.name);
    EXPECT_EQ(type, pf.dataType);
    EXPECT_EQ(nd, 2);
    EXPECT_EQ(dims[0], pf.dims[0]);
    EXPECT_EQ(dims[1], pf.dims[1]);
    EXPECT_EQ(width_of(pf.index), pf.width);

    // Too little room for the dimensions: none written.
    nd = 1;
    // A marker that must survive, showing that the two dimensions are not written in part when
    // there is room for one.
    dims[0] = -7;
    EXPECT_EQ(m.VQRT_GetParameterSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr, dims,
                                      &nd),
              0);
    EXPECT_EQ(nd, 0);
    EXPECT_EQ(dims[0], -7);

    // A short name buffer gets a cut name without terminator.
    std::memset(name, 'x', sizeof name);
    nameLen = 5;
    EXPECT_EQ(m.VQRT_GetParameterSpec(&index, nullptr, nullptr, name, &nameLen, nullptr, nullptr,
                                      nullptr),
              0);
    EXPECT_EQ(nameLen, 5);
    // Five characters are copied, and the sixth is still the filler, so nothing is written past
    // the given length.
    EXPECT_EQ(std::string(name, 6), std::string(pf.name, 5) + "x");
  }
  // A bad index is answered with the parameter count, 7 for the fixture, and not with 1 as in the
  // write and read calls.
  int32_t bad = f().numParams;
  EXPECT_EQ(m.VQRT_GetParameterSpec(&bad, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
            f().numParams);
}

TEST_P(Params, ParameterSpecByName) {
  start();
  // Every record is found by its name; duplicate names find the first record.
  std::vector<std::string> names;
  for (int32_t i = 0; i < f().numParams; ++i) names.push_back(name_of(i));
  for (int32_t i = 0; i < f().numParams; ++i) {
    // The search stops at i at the latest, so it needs no bound. For a duplicate name it stops
    // earlier, at the record the module must report.
    int32_t first = 0;
    while (names[static_cast<size_t>(first)] != names[static_cast<size_t>(i)]) ++first;
    std::vector<char> ident(names[static_cast<size_t>(i)].begin(),
                            names[static_cast<size_t>(i)].end());
    ident.push_back('\0');
    // The extra room tells the two meanings of len apart. The 19 characters of
    // "vqfixture/Mat/Value" are passed in a buffer of 36, and 19 must come back.
    ident.resize(ident.size() + 16, '\0');
    // Index -1 asks for a lookup by identifier. On success the call stores the index it found
    // here.
    int32_t index = -1;
    int32_t len = static_cast<int32_t>(ident.size());
    EXPECT_EQ(m.VQRT_GetParameterSpec(&index, ident.data(), &len, nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
              0);
    EXPECT_EQ(index, first) << names[static_cast<size_t>(i)];
    EXPECT_EQ(len, static_cast<int32_t>(names[static_cast<size_t>(i)].size()));
  }

  const int32_t n = f().numParams;
  char unknown[] = "no such parameter";
  int32_t index = -1, len = sizeof unknown;
  EXPECT_EQ(m.VQRT_GetParameterSpec(&index, unknown, &len, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
            n);
  // A failed lookup leaves the index alone, so it can be used again in the calls below.
  EXPECT_EQ(index, -1);
  // A prefix of a name is not the name.
  std::string prefix = std::string(f().firstParam.name).substr(0, 10);
  len = 64;
  EXPECT_EQ(m.VQRT_GetParameterSpec(&index, prefix.data(), &len, nullptr, nullptr, nullptr,
                                    nullptr, nullptr),
            n);
  // No identifier, or no room: nothing is looked up.
  std::string good = f().firstParam.name;
  // A valid name with length 0 must not be found, so the length is honoured before the text.
  len = 0;
  EXPECT_EQ(m.VQRT_GetParameterSpec(&index, good.data(), &len, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
            n);
  len = 64;
  EXPECT_EQ(m.VQRT_GetParameterSpec(&index, nullptr, &len, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
            n);
}

TEST_P(Params, ParameterIndices) {
  start();
  // The buffer has five spare entries holding -1, so an index written past the reported count can
  // be seen.
  std::vector<int32_t> idx(static_cast<size_t>(f().numParams + 5), -1);
  int32_t count = 5;
  EXPECT_EQ(m.VQRT_GetParameterIndices(idx.data(), &count), 0);
  EXPECT_EQ(count, 5);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(idx[static_cast<size_t>(i)], i);
  EXPECT_EQ(idx[5], -1);
  // With more room than parameters, the count is cut to the real number: the fixture is offered 12
  // places and reports 7.
  count = f().numParams + 5;
  EXPECT_EQ(m.VQRT_GetParameterIndices(idx.data(), &count), 0);
  EXPECT_EQ(count, f().numParams);
  for (int32_t i = 0; i < count; ++i) EXPECT_EQ(idx[static_cast<size_t>(i)], i);
  EXPECT_EQ(idx[static_cast<size_t>(f().numParams)], -1);
  count = 0;
  EXPECT_EQ(m.VQRT_GetParameterIndices(idx.data(), &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(m.VQRT_GetParameterExpression(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(m.VQRT_GetVariableName(nullptr, nullptr, nullptr), 0);
}

// Compares an output port with the parameter it reads, which shows that the running model and the
// host see the same copy.
TEST_P(Params, OutputReadingAParameterFollowsTheReadSide) {
  if (f().paramOutput[0] < 0) GTEST_SKIP() << "no output reads a parameter";
  const int32_t p = f().paramOutput[0];
  const size_t out = static_cast<size_t>(f().paramOutput[1]);
  start();
  std::vector<double> o;
  ASSERT_EQ(step(0, &o), 0);
  EXPECT_EQ(o[out], get(p));
  // Chosen to differ from the parameter's value so far; the step before the commit must not show
  // it yet.
  EXPECT_EQ(m.VQRT_SetParameter(p, 0, 42.5), 0);
  ASSERT_EQ(step(1, &o), 0);
  EXPECT_NE(o[out], 42.5);  // not committed yet
  EXPECT_EQ(commit(), 0);
  ASSERT_EQ(step(2, &o), 0);
  EXPECT_EQ(o[out], 42.5);
  // No commit follows, and the very next step must already deliver this value.
  EXPECT_EQ(m.VQRT_SetScalarParameterInline(static_cast<uint32_t>(p), 0, -8.25), 0);
  ASSERT_EQ(step(3, &o), 0);
  EXPECT_EQ(o[out], -8.25);
}

TEST_P(Params, DefaultsAfterReinitialisation) {
  start();
  const double before = get(A());
  EXPECT_EQ(m.VQRT_SetParameter(A(), 0, a()), 0);
  EXPECT_EQ(commit(), 0);
  // READSIDE must be 1 at this point, or the check after the new start could not tell a kept value
  // from a reset one.
  ASSERT_EQ(readside(), 1);
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
  // Both copies hold the defaults again; READSIDE is not reset.
  start();
  EXPECT_EQ(readside(), 1);
  EXPECT_EQ(get(A()), before);
  EXPECT_TRUE(copies_equal());
}

// The dirty flags and the failed-transaction status belong to the module, not
// to one run: a new initialisation reloads both copies with the defaults but
// leaves them as they were, so the first commit of the new run still acts on them.
enum class Left { BackgroundWrite, BackgroundThenInline, FailedSet };

struct CarriedOver {
  const char *label;
  Left left;              // what the earlier run left uncommitted
  int32_t commitResult;   // of the first commit of the new run
  bool switches;          // that commit switches READSIDE
  int32_t commitFlag;     // paramCommitFlag after it
  const char *message;    // error message after it
};

// The failed set ends with an empty message: its text was cleared by the new initialisation, and
// the commit reports the old failure by its result alone.
const CarriedOver kCarriedOver[] = {
    {"background write", Left::BackgroundWrite, 0, true, -1, ""},
    {"background then inline", Left::BackgroundThenInline, 1, false, 0, kMsgConflict},
    {"failed set", Left::FailedSet, 1, false, 0, ""},
};

TEST_P(Params, TransactionStateOutlivesTheRun) {
  for (const CarriedOver &c : kCarriedOver) {
    SCOPED_TRACE(c.label);
    start();
    const double defA = get(A());
    const double defB = get(B());
    switch (c.left) {
      case Left::BackgroundWrite:
        ASSERT_EQ(m.VQRT_SetParameter(B(), 0, b()), 0);
        break;
      case Left::BackgroundThenInline:
        ASSERT_EQ(m.VQRT_SetParameter(B(), 0, b()), 0);
        ASSERT_EQ(m.VQRT_SetScalarParameterInline(static_cast<uint32_t>(A()), 0, a()), 0);
        break;
      case Left::FailedSet:
        ASSERT_EQ(m.VQRT_SetParameter(f().numParams, 0, 1.0), 1);
        break;
    }
    // The result is not checked, because the cases leave the run in different states.
    m.VQRT_FinalizeModel();

    start();
    // Taken afresh for each case, since all of them share one loaded module. The first case
    // switches the side from 0 to 1, and the other two then start from 1.
    const int32_t side = readside();
    EXPECT_TRUE(copies_equal());
    EXPECT_EQ(error_message(), "");
    EXPECT_EQ(commit(), c.commitResult);
    // 1 - side turns 0 into 1 and 1 into 0.
    const int32_t expectedSide = c.switches ? 1 - side : side;
    EXPECT_EQ(readside(), expectedSide);
    EXPECT_EQ(param_commit_flag(), c.commitFlag);
    EXPECT_EQ(error_message(), c.message);
    // Whatever the commit did, both copies hold the defaults of the new run.
    EXPECT_EQ(get(A()), defA);
    EXPECT_EQ(get(B()), defB);
    EXPECT_TRUE(copies_equal());
    // The carried-over state is used up.
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(readside(), expectedSide);
    // The result follows the error message and not the commit: the failed set made the commit
    // return 1 but left no message, so the run still ends with 0.
    EXPECT_EQ(m.VQRT_FinalizeModel(), c.message[0] == '\0' ? 0 : 1);
  }
}

VQ_INSTANTIATE_FOR_MODULES(Params);

// The tests' own model: a code without storage type, integer conversion of an
// input and an output, and a parameter-driven model error.
class FixtureOnly : public Params {
 protected:
  void SetUp() override {
    // Tested before the base SetUp, so no module is copied or loaded for the other rows.
    if (std::string(f().module) != "vqfixture") GTEST_SKIP() << "fixture model only";
    Params::SetUp();
  }
};

TEST_P(FixtureOnly, CodeWithoutStorageTypeRefusesTheWrite) {
  start();
  // Parameter 5 of the fixture is the one without storage type. The write returns 1 but, unlike a
  // bad index, leaves the run and the transaction intact.
  EXPECT_EQ(m.VQRT_SetParameter(5, 0, 1.0), 1);
  EXPECT_EQ(error_message(), "");  // no message, no failed transaction
  double v = 0.0;
  EXPECT_EQ(m.VQRT_GetParameter(5, 0, &v), 0);
  EXPECT_TRUE(std::isnan(v));
  // The write side counts as written: the commit switches the copies.
  EXPECT_EQ(commit(), 0);
  // The commit switches although no value was stored, because the refused write still counted as a
  // background write.
  EXPECT_EQ(readside(), 1);
  EXPECT_EQ(param_commit_flag(), -1);
  EXPECT_EQ(step(0), 0);
  // The same for a vector write, whose result is that of the refused element.
  const double one[1] = {1.0};
  EXPECT_EQ(m.VQRT_SetVectorParameter(5, one, 1), 1);
  EXPECT_EQ(error_message(), "");
  EXPECT_EQ(commit(), 0);
  // The second refused write switches the side back from 1 to 0.
  EXPECT_EQ(readside(), 0);
  EXPECT_EQ(step(1), 0);
}

TEST_P(FixtureOnly, IntegerPortsConvert) {
  start();
  // VQRT_Schedule is called directly here, because step() builds its own inputs and offers no way
  // to change port 2.
  std::vector<double> in = inputs(0);
  in[2] = 300.7;  // int8: truncated, low 8 bits
  std::vector<double> out(4);
  ASSERT_EQ(m.VQRT_Schedule(in.data(), out.data(), nullptr, nullptr), 0);
  // 300.7 is cut to 300, and the low 8 bits are 300 - 256 = 44, which also fits a signed byte.
  EXPECT_EQ(out[3], 44.0);
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
  in[2] = -1.9;
  ASSERT_EQ(m.VQRT_Schedule(in.data(), out.data(), nullptr, nullptr), 0);
  // Cutting goes towards zero: -1.9 becomes -1 and not -2.
  EXPECT_EQ(out[3], -1.0);
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
}

TEST_P(FixtureOnly, UnsignedParameterConverts) {
  start();
  EXPECT_EQ(m.VQRT_SetParameter(4, 0, -1.0), 0);
  EXPECT_EQ(commit(), 0);
  // -1 wraps to 2^32 - 1 in an unsigned 32-bit value, and a double holds that number exactly.
  EXPECT_EQ(get(4), 4294967295.0);
  EXPECT_EQ(m.VQRT_SetParameter(4, 0, 2.9), 0);
  EXPECT_EQ(commit(), 0);
  // The fraction is dropped and not rounded, so 2.9 reads back as 2.
  EXPECT_EQ(get(4), 2.0);
}

// The suite is created for all rows like the others, and its SetUp skips those that are not the
// fixture.
VQ_INSTANTIATE_FOR_MODULES(FixtureOnly);

}  // namespace
}  // namespace vqt

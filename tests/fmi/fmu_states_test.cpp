// The calls of each interface version in every phase of an instance, as a
// table of (phase, call) -> status. What the state machine allows in a phase
// is taken; what it does not is refused with Error and a message that names
// the phase; what the FMU does not provide is refused in every phase. Each
// cell is one fresh instance of the fixture FMU brought into its phase.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fmi/fmi_cases.h"

using namespace fmutest;

namespace {

// A cell of a row, one per phase: 'O' OK, 'D' Discard, 'E' refused as not
// allowed in that phase, 'x' refused for the row's own reason.
struct Row {
  // The first word is the function that must open the logged message. Words after it only tell
  // variants apart, such as "fmi2SetReal of an input", and the whole string picks the branch in
  // the test's `call` lambda.
  const char *call;
  // Character p belongs to phases[p], so the string needs one character for each phase in the
  // table, in the same order.
  const char *cells;
  const char *reason;  // in the message of an 'x' cell
};

// Two phases may share one `named`: "set up" differs from "instantiated" in the test output, but
// the FMU's message calls both "instantiated".
struct PhaseOf {
  const char *what;
  const char *named;  // as the message names it
};

// Checks one cell: the status the call gave and the message it left.
void expect_cell(const Row &r, const PhaseOf &p, char cell, int status) {
  const std::string at = std::string(r.call) + " in " + p.what;
  // The numbers are those of both fmi2Status and fmi3Status (0 OK, 2 Discard, 3 Error), so one
  // check serves both versions. 'E' and 'x' both want 3 and differ only in the message text.
  const int want = cell == 'O' ? 0 : cell == 'D' ? 2 : 3;
  EXPECT_EQ(status, want) << at << "\n" << log_text();
  // An OK call owes no message. A wrong status has been reported already, so checking its message
  // would only add a second failure for the same cell.
  if (cell == 'O' || status != want) return;
  // The assertion leaves only this function, so the caller still frees the instance and goes on
  // with the next cell. It also guards the back() below.
  ASSERT_FALSE(log_lines().empty()) << at << ": no message";
  const std::string &msg = log_lines().back().message;
  // A 'D' cell gets an empty part, which find() locates at 0 in whatever text there is. Such a
  // cell therefore asks only for a message that starts with the call's name.
  const std::string part = cell == 'E' ? std::string("not allowed in ") + p.named : cell == 'x' ? r.reason : "";
  EXPECT_NE(msg.find(part), std::string::npos) << at << ": \"" << msg << "\" lacks \"" << part << "\"";
  // "fmi2SetReal of an input" gives "fmi2SetReal". Without a space find() returns npos and substr
  // keeps the whole name.
  const std::string fn = std::string(r.call).substr(0, std::string(r.call).find(' '));
  // rfind with position 0 can match only at the start of the message, so this is a starts-with
  // test.
  EXPECT_EQ(msg.rfind(fn + ": ", 0), 0u) << at << ": \"" << msg << "\" does not start with the call";
}

// Every cell of the table: a fresh instance made, brought into the phase
// (`reach` gives its time there), the row's call made, the instance freed.
template <size_t NRows, size_t NPhases, typename Make, typename Reach, typename Call, typename Free>
void run_table(const Row (&rows)[NRows], const PhaseOf (&phases)[NPhases], Make make, Reach reach, Call call,
               Free free) {
  // The rows and phases are taken as array references so that their sizes are deduced. One
  // instance per cell keeps a call that changes the phase, such as a reset or terminate, from
  // spoiling the next cell.
  for (const auto &r : rows)
    for (size_t p = 0; p < NPhases; ++p) {
      auto c = make();
      // A failure here returns from run_table, so the remaining cells are not run.
      ASSERT_NE(c, nullptr) << log_text();
      const double t = reach(c, p);
      // Must stand between reach and the call: reaching a phase may log by itself, as the failing
      // step of the error phase can, and expect_cell takes the last message as the call's own.
      log_lines().clear();
      // The row's call runs while the arguments are evaluated, so its messages are in the log by
      // the time expect_cell reads it.
      expect_cell(r, phases[p], r.cells[p], call(r.call, c, t));
      // The instance is freed from whatever phase the call left it in, with no terminate first.
      free(c);
    }
}

class StateMachine : public testing::Test {
 protected:
  void SetUp() override { log_lines().clear(); }
  TempCwd cwd;
};

// FMI 2: instantiated (before and after fmi2SetupExperiment), initialisation
// mode, step mode, terminated, error (a module error in a step).
TEST_F(StateMachine, Fmi2CallsInEveryPhase) {
  Importer imp(2, fixture_fmu(2));
  Fmi2 &f = imp.fmi2();
  const auto &md = imp.up.md;
  const fmi2ValueReference in = md.vr("In/a"), out = md.vr("Out/sum"), gain = md.vr("vqfixture/Gain/Gain@1"),
                           failAt = md.vr("vqfixture/Fail/Time");
  // The index here is the phase number that `reach` takes and the column in each row's cells, so
  // the three must be changed together.
  const PhaseOf phases[] = {{"instantiated", "instantiated"},   {"set up", "instantiated"},
                            {"initialisation mode", "initialization mode"}, {"step mode", "step mode"},
                            {"terminated", "terminated"},      {"error", "error"}};
  // Brings a fresh instance into phase `phase`; the instance's time there.
  const auto reach = [&](fmi2Component c, size_t phase) {
    const double fail = 0.0;
    // fmi2OK is 0, so the OR of the statuses stays 0 only if each of the calls succeeded.
    int st = fmi2OK;
    // The failure time is written while the instance is still instantiated, since parameters are
    // refused once it is in error. With 0.0 the module is expected to fail within the steps below.
    if (phase == 5) st |= f.fmi2SetReal(c, &failAt, 1, &fail);
    if (phase >= 1) st |= f.fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0);
    if (phase >= 2) st |= f.fmi2EnterInitializationMode(c);
    if (phase >= 3) st |= f.fmi2ExitInitializationMode(c);
    double t = 0;
    // Step mode and terminated take one step, which gives t = 0.01. The error phase tries up to
    // ten and stops at the first that is not OK; the break skips the increment, so t stays at the
    // start of the failed step. Step statuses are kept out of `st` because that phase needs a
    // failure.
    for (int k = 0; phase >= 3 && k < (phase == 5 ? 10 : 1); ++k, t += 0.01)
      if (f.fmi2DoStep(c, t, 0.01, fmi2True) != fmi2OK) break;
    if (phase == 4) st |= f.fmi2Terminate(c);
    EXPECT_EQ(st, fmi2OK) << log_text();
    return t;
  };
  // Read a row by column: "EEEOEO" for fmi2Terminate means allowed in step mode and in error,
  // refused in the other four. In an all-'x' row the message must give the row's own reason even
  // where the phase would also forbid the call.
  const Row rows[] = {
      {"fmi2SetupExperiment", "OOEEEE", ""},
      {"fmi2EnterInitializationMode", "xOEEEE", "the experiment is not set up: fmi2SetupExperiment must succeed"},
      {"fmi2ExitInitializationMode", "EEOEEE", ""},
      {"fmi2DoStep", "EEEOEE", ""},
      {"fmi2Terminate", "EEEOEO", ""},
      {"fmi2Reset", "OOOOOO", ""},
      {"fmi2GetReal", "EEOOOO", ""},
      {"fmi2SetReal of an input", "OOOOEE", ""},
      {"fmi2SetReal of a parameter", "OOOOEE", ""},
      {"fmi2GetFMUstate", "OOOOOO", ""},
      {"fmi2SetDebugLogging", "OOOOOO", ""},
      {"fmi2GetRealStatus", "EEEOOE", ""},
      {"fmi2GetBooleanStatus", "EEEOOE", ""},
      {"fmi2GetStatus", "EEEDDE", ""},
      {"fmi2GetIntegerStatus", "EEEDDE", ""},
      {"fmi2GetStringStatus", "EEEDDE", ""},
      {"fmi2CancelStep", "xxxxxx", "no step is running"},
      {"fmi2GetInteger", "xxxxxx", "this FMU has no Integer variables"},
      {"fmi2GetDirectionalDerivative", "xxxxxx", "no directional derivatives"},
      {"fmi2SetRealInputDerivatives", "xxxxxx", "cannot interpolate inputs"},
      {"fmi2GetRealOutputDerivatives", "xxxxxx", "no output derivatives"},
  };
  // Returns int so that the -1 for an unknown name fits beside the FMI statuses.
  const auto call = [&](const std::string &name, fmi2Component c, double t) -> int {
    // Serves as the value written by the setters and as the place the getters write to.
    double v = 1.0;
    fmi2Boolean b = fmi2False;
    fmi2Status st = fmi2OK;
    fmi2Integer i = 0;
    fmi2String text = nullptr;
    const fmi2Integer order = 1;
    if (name == "fmi2SetupExperiment") return f.fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0);
    if (name == "fmi2EnterInitializationMode") return f.fmi2EnterInitializationMode(c);
    if (name == "fmi2ExitInitializationMode") return f.fmi2ExitInitializationMode(c);
    if (name == "fmi2DoStep") return f.fmi2DoStep(c, t, 0.01, fmi2True);
    if (name == "fmi2Terminate") return f.fmi2Terminate(c);
    if (name == "fmi2Reset") return f.fmi2Reset(c);
    if (name == "fmi2GetReal") return f.fmi2GetReal(c, &out, 1, &v);
    if (name == "fmi2SetReal of an input") return f.fmi2SetReal(c, &in, 1, &v);
    if (name == "fmi2SetReal of a parameter") return f.fmi2SetReal(c, &gain, 1, &v);
    // The state is released at once because run_table frees the instance right after the call.
    // Only the status of the get counts for the cell.
    if (name == "fmi2GetFMUstate") {
      fmi2FMUstate s = nullptr;
      const int r = f.fmi2GetFMUstate(c, &s);
      f.fmi2FreeFMUstate(c, &s);
      return r;
    }
    if (name == "fmi2SetDebugLogging") return f.fmi2SetDebugLogging(c, fmi2True, 0, nullptr);
    if (name == "fmi2GetRealStatus") return f.fmi2GetRealStatus(c, fmi2LastSuccessfulTime, &v);
    if (name == "fmi2GetBooleanStatus") return f.fmi2GetBooleanStatus(c, fmi2Terminated, &b);
    if (name == "fmi2GetStatus") return f.fmi2GetStatus(c, fmi2DoStepStatus, &st);
    if (name == "fmi2GetIntegerStatus") return f.fmi2GetIntegerStatus(c, fmi2DoStepStatus, &i);
    if (name == "fmi2GetStringStatus") return f.fmi2GetStringStatus(c, fmi2PendingStatus, &text);
    if (name == "fmi2CancelStep") return f.fmi2CancelStep(c);
    if (name == "fmi2GetInteger") return f.fmi2GetInteger(c, &in, 1, &i);
    // One variable can stand for both the seed and the result, as the table expects this call to
    // be refused in every phase.
    if (name == "fmi2GetDirectionalDerivative") return f.fmi2GetDirectionalDerivative(c, &out, 1, &in, 1, &v, &v);
    if (name == "fmi2SetRealInputDerivatives") return f.fmi2SetRealInputDerivatives(c, &in, 1, &order, &v);
    if (name == "fmi2GetRealOutputDerivatives") return f.fmi2GetRealOutputDerivatives(c, &out, 1, &order, &v);
    // Reached when a row is added without a branch here. The -1 equals no wanted status, so the
    // cell fails as well.
    ADD_FAILURE() << "no call " << name;
    return -1;
  };
  // Logging is switched off by the last argument, yet the table wants a message for each refusal,
  // so errors have to reach the logger regardless.
  const auto make = [&] {
    return f.fmi2Instantiate("cell", fmi2CoSimulation, md.token.c_str(), file_uri(imp.up.resources()).c_str(),
                             &f.callbacks, fmi2False, fmi2False);
  };
  run_table(rows, phases, make, reach, call, f.fmi2FreeInstance);
  // A reset gives the instantiated phase before the set-up: the experiment is set up again.
  fmi2Component c = f.fmi2Instantiate("reset", fmi2CoSimulation, md.token.c_str(), file_uri(imp.up.resources()).c_str(),
                                      &f.callbacks, fmi2False, fmi2False);
  ASSERT_NE(c, nullptr);
  // Exact comparison holds because t is a single 0 + 0.01.
  EXPECT_EQ(reach(c, 3), 0.01);
  ASSERT_EQ(f.fmi2Reset(c), fmi2OK);
  log_lines().clear();
  // rows[1] has to remain the fmi2EnterInitializationMode row. The 'x' demands the missing set-up
  // as the reason, which shows that the reset dropped the earlier fmi2SetupExperiment too.
  expect_cell(rows[1], {"instantiated after a reset", "instantiated"}, 'x', f.fmi2EnterInitializationMode(c));
  // The refusal must leave the instance usable: the set-up and then the same call now succeed.
  EXPECT_EQ(f.fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0), fmi2OK);
  EXPECT_EQ(f.fmi2EnterInitializationMode(c), fmi2OK) << log_text();
  f.fmi2FreeInstance(c);
}

// FMI 3: instantiated, initialisation mode, step mode, terminated, error.
TEST_F(StateMachine, Fmi3CallsInEveryPhase) {
  Importer imp(3, fixture_fmu(3));
  Fmi3 &f = imp.fmi3();
  const auto &md = imp.up.md;
  const fmi3ValueReference in = md.vr("In/a"), out = md.vr("Out/sum"), gain = md.vr("vqfixture/Gain/Gain@1"),
                           failAt = md.vr("vqfixture/Fail/Time");
  // There is no "set up" column, as fmi3EnterInitializationMode takes the start time itself. Step
  // mode is thus 2, terminated 3 and error 4, each one lower than in the FMI 2 table.
  const PhaseOf phases[] = {{"instantiated", "instantiated"}, {"initialisation mode", "initialization mode"},
                            {"step mode", "step mode"},        {"terminated", "terminated"},
                            {"error", "error"}};
  // Output arguments that fmi3DoStep requires, shared by `reach` and `call`; their values are not
  // checked here.
  fmi3Boolean ev, term, early;
  fmi3Float64 last;
  const auto reach = [&](fmi3Instance c, size_t phase) {
    const double fail = 0.0;
    int st = fmi3OK;
    // The last argument counts values, apart from the count of references before it; both are 1
    // for a scalar.
    if (phase == 4) st |= f.fmi3SetFloat64(c, &failAt, 1, &fail, 1);
    if (phase >= 1) st |= f.fmi3EnterInitializationMode(c, false, 0, 0, false, 0);
    if (phase >= 2) st |= f.fmi3ExitInitializationMode(c);
    double t = 0;
    // Same scheme as for FMI 2: one step gives t = 0.01, and the error phase steps until the
    // module fails, at most ten times.
    for (int k = 0; phase >= 2 && k < (phase == 4 ? 10 : 1); ++k, t += 0.01)
      if (f.fmi3DoStep(c, t, 0.01, true, &ev, &term, &early, &last) != fmi3OK) break;
    if (phase == 3) st |= f.fmi3Terminate(c);
    EXPECT_EQ(st, fmi3OK) << log_text();
    return t;
  };
  // Five columns here: "EOOOO" for fmi3GetFloat64 means refused only before initialisation mode.
  const Row rows[] = {
      {"fmi3EnterInitializationMode", "OEEEE", ""},
      {"fmi3ExitInitializationMode", "EOEEE", ""},
      {"fmi3DoStep", "EEOEE", ""},
      {"fmi3Terminate", "EEOEO", ""},
      {"fmi3Reset", "OOOOO", ""},
      {"fmi3GetFloat64", "EOOOO", ""},
      {"fmi3SetFloat64 of an input", "OOOEE", ""},
      {"fmi3SetFloat64 of a parameter", "OOOEE", ""},
      {"fmi3GetFMUState", "OOOOO", ""},
      {"fmi3SetDebugLogging", "OOOOO", ""},
      {"fmi3EnterStepMode", "xxxxx", "this FMU has no event mode"},
      {"fmi3EnterEventMode", "xxxxx", "this FMU has no event mode"},
      {"fmi3EnterConfigurationMode", "xxxxx", "no structural parameters"},
      {"fmi3UpdateDiscreteStates", "xxxxx", "no clocks and no event mode"},
      {"fmi3GetInt32", "xxxxx", "this FMU has no Int32 variables"},
      {"fmi3GetDirectionalDerivative", "xxxxx", "no directional derivatives"},
  };
  const auto call = [&](const std::string &name, fmi3Instance c, double t) -> int {
    double v = 1.0;
    fmi3Int32 i = 0;
    // Room for the five flags fmi3UpdateDiscreteStates reports. They stay unset and are not read,
    // since the call is expected to be refused.
    fmi3Boolean b[5];
    fmi3Float64 next;
    if (name == "fmi3EnterInitializationMode") return f.fmi3EnterInitializationMode(c, false, 0, 0, false, 0);
    if (name == "fmi3ExitInitializationMode") return f.fmi3ExitInitializationMode(c);
    if (name == "fmi3DoStep") return f.fmi3DoStep(c, t, 0.01, true, &ev, &term, &early, &last);
    if (name == "fmi3Terminate") return f.fmi3Terminate(c);
    if (name == "fmi3Reset") return f.fmi3Reset(c);
    if (name == "fmi3GetFloat64") return f.fmi3GetFloat64(c, &out, 1, &v, 1);
    if (name == "fmi3SetFloat64 of an input") return f.fmi3SetFloat64(c, &in, 1, &v, 1);
    if (name == "fmi3SetFloat64 of a parameter") return f.fmi3SetFloat64(c, &gain, 1, &v, 1);
    if (name == "fmi3GetFMUState") {
      fmi3FMUState s = nullptr;
      const int r = f.fmi3GetFMUState(c, &s);
      f.fmi3FreeFMUState(c, &s);
      return r;
    }
    if (name == "fmi3SetDebugLogging") return f.fmi3SetDebugLogging(c, true, 0, nullptr);
    if (name == "fmi3EnterStepMode") return f.fmi3EnterStepMode(c);
    if (name == "fmi3EnterEventMode") return f.fmi3EnterEventMode(c);
    if (name == "fmi3EnterConfigurationMode") return f.fmi3EnterConfigurationMode(c);
    if (name == "fmi3UpdateDiscreteStates") return f.fmi3UpdateDiscreteStates(c, &b[0], &b[1], &b[2], &b[3], &b[4], &next);
    if (name == "fmi3GetInt32") return f.fmi3GetInt32(c, &in, 1, &i, 1);
    if (name == "fmi3GetDirectionalDerivative") return f.fmi3GetDirectionalDerivative(c, &out, 1, &in, 1, &v, 1, &v, 1);
    ADD_FAILURE() << "no call " << name;
    return -1;
  };
  const auto make = [&] {
    // FMI 3 takes the resources as a plain path, here with a closing slash, where FMI 2 takes a
    // file URI. Event mode is not requested, and the logger is passed directly rather than in a
    // callbacks struct.
    return f.fmi3InstantiateCoSimulation("cell", md.token.c_str(), (imp.up.resources() + "/").c_str(), false, false,
                                         false, false, nullptr, 0, nullptr, fmi3_logger, nullptr);
  };
  run_table(rows, phases, make, reach, call, f.fmi3FreeInstance);
}

}  // namespace

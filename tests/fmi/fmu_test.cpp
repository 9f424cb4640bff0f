// The packed FMUs driven through their exported functions, as an FMI tool
// does: the model description against the schema and the module's own tables,
// the closed loop against vqhost sim, the state, two instances, parameter
// writes, refused calls and module errors, in FMI 2 and FMI 3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fmi/variables.h"
#include "host/core/api_info.h"
#include "host/core/elf_reader.h"
#include "host/core/plant.h"
#include "host/core/runner.h"
#include "host/core/sim.h"
#include "tests/fmi/fmi_cases.h"

namespace fs = std::filesystem;
using namespace fmutest;

namespace {

std::string module_file(const std::string &m) { return vq::module_path(m); }

// The module's description as the tables give it: from the file, or for a
// module without descriptor sections from its API (as inspect does).
vqhost::ModuleInfo tables_of(const std::string &m) {
  // Only the kind ControllerModule ends the function here. For another result whatever was read
  // into info is dropped, and a Session loads the module and initializes it before its description
  // is taken.
  vqhost::ModuleInfo info;
  if (vqhost::read_module_file(module_file(m), info) == vqhost::FileKind::ControllerModule) return info;
  vqhost::Session s(module_file(m));
  s.initialize(-1.0);
  return s.info();
}

// The parameter picks the module and the FMI version. googletest builds a new fixture for each
// test, so the log starts empty and log_text() in a failure message holds this test's lines alone.
class FmuCase : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { log_lines().clear(); }
  TempCwd cwd;  // the module's MAT-files land here
};

// ---------------------------------------------------------------------------
// The model description

class Description : public FmuCase {};

TEST_P(Description, IsValidAgainstTheSchemaAndLaidOutAsAnFmu) {
  Unpacked up(fmu_path(GetParam().module, GetParam().version));
  // Version 3, for example, gives fmi3ModelDescription.xsd.
  const std::string xsd = source_dir() + "/fmi/schema/fmi" + std::to_string(GetParam().version) + "ModelDescription.xsd";
  // The comparison with an empty string, rather than a flag, puts the validator's own text into
  // the failure message.
  EXPECT_EQ(validate_against(up.dir + "/modelDescription.xml", xsd), "");
  EXPECT_EQ(up.md.version, GetParam().version);
  EXPECT_EQ(up.md.modelIdentifier, GetParam().module);
  for (const auto &f : {std::string("modelDescription.xml"), std::string("documentation/index.html"),
                        "resources/" + GetParam().module + ".so"})
    EXPECT_TRUE(fs::is_regular_file(up.dir + "/" + f)) << f;
  EXPECT_TRUE(fs::is_regular_file(up.binary())) << up.binary();
  // The module under resources/ is the module file itself.
  EXPECT_EQ(fs::file_size(up.resources() + "/" + GetParam().module + ".so"), fs::file_size(module_file(GetParam().module)));
}

TEST_P(Description, FollowsTheModulesTables) {
  Unpacked up(fmu_path(GetParam().module, GetParam().version));
  const auto &md = up.md;
  const vqhost::ModuleInfo info = tables_of(GetParam().module);
  EXPECT_EQ(md.modelName, info.modelName);
  EXPECT_EQ(md.stepSize, 0.01);
  EXPECT_EQ(md.interfaceAttrs.at("canHandleVariableCommunicationStepSize"), "false");
  const bool engine = GetParam().module == "engine";
  // The two standards differ in one letter of the attribute name: for version 3 the lookup below
  // is canSerializeFMUState, for version 2 canSerializeFMUstate. The lookup uses at(), so an
  // absent attribute throws and fails the test instead of passing as false.
  const std::string stateAttr = GetParam().version == 3 ? "FMUState" : "FMUstate";
  EXPECT_EQ(md.interfaceAttrs.at("canGetAndSetFMUstate" == stateAttr ? "" : "canGetAndSet" + stateAttr),
            engine ? "false" : "true");
  EXPECT_EQ(md.interfaceAttrs.at("canSerialize" + stateAttr), engine ? "false" : "true");

  // Ports by name, in port order.
  auto inputs = md.with_causality("input"), outputs = md.with_causality("output");
  // The sizes are asserted, not just expected, because the loops below index both lists with the
  // same k.
  ASSERT_EQ(inputs.size(), info.inputs.size());
  ASSERT_EQ(outputs.size(), info.outputs.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    EXPECT_EQ(inputs[k]->name, info.inputs[k].name);
    EXPECT_EQ(inputs[k]->start, 0.0);
  }
  std::vector<uint32_t> outVrs;
  for (size_t k = 0; k < outputs.size(); ++k) {
    EXPECT_EQ(outputs[k]->name, info.outputs[k].name);
    EXPECT_FALSE(outputs[k]->start.has_value());
    outVrs.push_back(outputs[k]->vr);
  }
  EXPECT_EQ(md.outputs, outVrs) << "ModelStructure lists every output once, in order";

  // Every parameter element, tunable, its default as start, bit for bit.
  auto params = md.with_causality("parameter");
  // k runs on over all parameters while e restarts for each. A 3x3 matrix followed by a scalar
  // takes params[0] to params[8] and then params[9]. The check after the loops finds surplus
  // variables, the assertion inside finds missing ones.
  size_t k = 0;
  for (const auto &p : info.params) {
    for (size_t e = 0; e < p.defaults.size(); ++e, ++k) {
      ASSERT_LT(k, params.size());
      // rfind with position 0 is a prefix test. Equality would be too strict, since element names
      // carry a suffix such as [2,3] or @2 after the parameter's name.
      EXPECT_EQ(params[k]->name.rfind(p.name, 0), 0u) << params[k]->name << " is not an element of " << p.name;
      EXPECT_EQ(params[k]->variability, "tunable");
      ASSERT_TRUE(params[k]->start.has_value());
      // Comparing with == would accept -0.0 for 0.0 and reject a NaN that equals itself in every
      // bit.
      EXPECT_TRUE(same_bits(*params[k]->start, p.defaults[e])) << params[k]->name;
    }
  }
  EXPECT_EQ(k, params.size());
  size_t signalElements = 0;
  for (const auto &s : info.signals) {
    // Starting from 1 makes a signal without dimensions count as one element; dimensions 3 and 3
    // give 9.
    int w = 1;
    for (int d : s.dims) w *= d;
    signalElements += static_cast<size_t>(w);
  }
  EXPECT_EQ(md.with_causality("local").size(), signalElements);

  // Names and value references are unique.
  std::set<std::string> names;
  std::set<uint32_t> vrs;
  for (const auto &v : md.variables) {
    EXPECT_TRUE(names.insert(v.name).second) << "duplicate name " << v.name;
    EXPECT_TRUE(vrs.insert(v.vr).second) << "duplicate value reference " << v.vr;
  }
}

INSTANTIATE_TEST_SUITE_P(AllModules, Description, testing::ValuesIn(cases_of(all_modules())), case_name);

// Element names of vectors and matrices, counted from 1, column by column;
// a name the tables repeat is told apart by the parameter's position.
TEST(DescriptionNames, VectorsMatricesAndRepeatedNames) {
  struct Expect {
    std::string module, name;
    double start;
  };
  // Spaces inside the names belong to them, as in "Observers /". With column order, M[2,3] of a
  // 3x3 matrix is the eighth element, (3-1)*3+2. The two omega_n2 rows have different defaults,
  // 0.6 and 1.0, so swapped positions would show.
  const Expect table[] = {
      {"kestrun_b", "kestrun/Control law/V_s/M[1,1]", 16.79},
      {"kestrun_b", "kestrun/Control law/V_s/M[2,3]", 0.554625},
      {"kestrun_b", "kestrun/Control law/V_s/M[3,3]", 2.76},
      {"kestrun_b", "kestrun/Observers /Derivative filter/Memory3/X0[2]", 0.0},
      {"kestrun_b", "kestrun/Saturation2/LowerLimit", 0.8},
      {"velmora_b", "velmora/Guidance velocity/omega_n2/Gain@2", 0.6},
      {"velmora_b", "velmora/Guidance velocity/omega_n2/Gain@3", 1.0},
      {"engine", "engine/idle speed (RPM)", 900.0},
  };
  for (const auto &e : table) {
    Unpacked up(fmu_path(e.module, 2));
    const XmlVariable *v = up.md.by_name(e.name);
    ASSERT_NE(v, nullptr) << e.module << ": " << e.name;
    EXPECT_EQ(v->causality, "parameter");
    EXPECT_NEAR(*v->start, e.start, 1e-12) << e.name;
  }
}

// The model description is written from the file, the wrapper numbers the
// variables from the loaded module's API: both must give the same table.
TEST(ValueReferences, FileAndApiGiveTheSameTableForEveryModule) {
  // A plain TEST has no FmuCase fixture, so it makes its own temporary working directory before a
  // module is loaded.
  TempCwd cwd;
  for (const auto &m : all_modules()) {
    const auto fromFile = vqfmi::make_variables(tables_of(m));
    vq::Module mod;
    ASSERT_TRUE(mod.load_private_copy(module_file(m))) << mod.error();
    double base;
    int32_t a, b, c;
    // The description is taken between initialize and finalize. The four output arguments are
    // needed for the call alone and are not looked at.
    ASSERT_EQ(mod.VQRT_InitializeModel(-1.0, &base, &a, &b, &c), 0);
    const auto fromApi = vqfmi::make_variables(vqhost::describe_from_api(mod));
    mod.VQRT_FinalizeModel();
    ASSERT_EQ(fromFile.size(), fromApi.size()) << m;
    for (size_t k = 0; k < fromFile.size(); ++k) {
      EXPECT_EQ(fromFile[k].vr, fromApi[k].vr) << m;
      EXPECT_EQ(fromFile[k].name, fromApi[k].name) << m;
      EXPECT_EQ(fromFile[k].kind, fromApi[k].kind) << m;
    }
    EXPECT_EQ(vqfmi::variables_token(fromFile), vqfmi::variables_token(fromApi)) << m;
  }
}

// ---------------------------------------------------------------------------
// Closed loop with the vessel, the same run as vqhost sim

struct CsvRun {
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;
};

// A file that can't be opened gives an empty header and no rows, which the caller notices by the
// row count. Cells that aren't numbers become 0.0 through strtod.
CsvRun read_csv_file(const std::string &path) {
  CsvRun r;
  std::ifstream in(path);
  std::string line;
  auto split = [](const std::string &l) {
    std::vector<std::string> f;
    std::string cur;
    bool quoted = false;
    for (char ch : l) {
      // Quotes are dropped and only switch the state, so a comma within them stays in the field:
      // "tau(1,2)",5 splits into tau(1,2) and 5.
      if (ch == '"') quoted = !quoted;
      else if (ch == ',' && !quoted) f.push_back(cur), cur.clear();
      else cur += ch;
    }
    // The last field has no comma after it and must be added here. An empty line therefore gives
    // one empty field.
    f.push_back(cur);
    return f;
  };
  if (std::getline(in, line)) r.header = split(line);
  while (std::getline(in, line)) {
    std::vector<double> row;
    for (const auto &f : split(line)) row.push_back(std::strtod(f.c_str(), nullptr));
    r.rows.push_back(row);
  }
  return r;
}

class ClosedLoop : public FmuCase {};

TEST_P(ClosedLoop, EqualsVqhostSimBitForBit) {
  const std::string m = GetParam().module;
  // At 0.01 s a step this is 15 s. The duration below is an integer division, so the count must be
  // a multiple of 100: 1550 would also ask for 15 s and the row count would not match.
  const int steps = 1500;
  // vqhost sim on the same settings.
  const char *vqhost = std::getenv("VQHOST");
  ASSERT_NE(vqhost, nullptr);
  const std::string csv = cwd.dir + "/sim.csv";
  const std::string cmd = std::string(vqhost) + " sim " + module_file(m) + " --duration " +
                          std::to_string(steps / 100) + " --csv " + csv + " --workdir " + cwd.dir + "/sim --quiet";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const CsvRun sim = read_csv_file(csv);
  ASSERT_EQ(sim.rows.size(), static_cast<size_t>(steps));

  Importer imp(m, GetParam().version);
  auto fmu = imp.instantiate();
  ASSERT_TRUE(fmu) << log_text();
  const auto &md = imp.up.md;
  // A prefix match, so variants such as kestrun_b count as well. Every other name is handled as
  // velmora.
  const bool kestrun = m.rfind("kestrun", 0) == 0;
  const std::string modelName = kestrun ? "kestrun" : "velmora";
  // A scenario input for which the module has no port is skipped. The values are set before
  // start(), and the loop later overwrites only the pose.
  for (const auto &[port, value] : vqhost::sim_scenario_inputs(modelName))
    if (md.by_name(port)) {
      ASSERT_EQ(fmu->set(md.vr(port), value), 0);
    }
  // The order x, y, psi must follow the indices of eta in the loop.
  const std::vector<std::string> pose =
      kestrun ? std::vector<std::string>{"Input/Position and velocities/ x", "Input/Position and velocities/ y",
                                         "Input/Position and velocities/ psi"}
              : std::vector<std::string>{"Input/x", "Input/y", "Input/psi"};
  // The force command comes from three elements of tau for kestrun, but from two variables for
  // velmora; the loop turns both into a Vec3.
  std::vector<uint32_t> outVrs, cmdVrs;
  for (const auto *o : md.with_causality("output")) outVrs.push_back(o->vr);
  if (kestrun)
    for (int k = 1; k <= 3; ++k) cmdVrs.push_back(md.vr("kestrun/Control law/controller:1/tau(1," + std::to_string(k) + ")"));
  else
    cmdVrs = {md.vr("u_VSP1"), md.vr("alpha_VSP1")};
  ASSERT_EQ(fmu->start(), 0) << log_text();

  // The CSV's columns by name: each output, and the vessel's.
  auto column = [&](const std::string &name) {
    // A fatal assertion can't be used in a lambda that returns a value. A missing column is
    // recorded as a failure with index 0 returned, and the HasFailure check below stops the test
    // before that index is used.
    for (size_t c = 0; c < sim.header.size(); ++c)
      if (sim.header[c] == name) return c;
    ADD_FAILURE() << "no column \"" << name << "\" in the CSV of vqhost sim";
    return size_t{0};
  };
  std::vector<size_t> outCol, plantCol;
  for (const auto *o : md.with_causality("output")) outCol.push_back(column(o->name));
  // The order here must equal that of plantValues in the loop, as both are indexed by p.
  for (const char *c : {"plant/x", "plant/y", "plant/psi", "plant/u", "plant/v", "plant/r", "plant/X_cmd",
                        "plant/Y_cmd", "plant/N_cmd", "plant/X", "plant/Y", "plant/N"})
    plantCol.push_back(column(c));
  ASSERT_FALSE(HasFailure());

  vqhost::Plant plant(vqhost::sim_default_plant(modelName));
  vqhost::Vec3 cmdForce{0, 0, 0};
  std::vector<double> out, c;
  for (int k = 0; k < steps; ++k) {
    // The vessel moves first, under the command of the step before, and then the controller sees
    // the new pose. At k = 0 it sees the initial pose, so 1500 controller steps go with 1499
    // vessel steps.
    if (k > 0) plant.step(cmdForce, 0.01);
    const auto &eta = plant.eta();
    fmu->set(md.vr(pose[0]), eta[0]);
    fmu->set(md.vr(pose[1]), eta[1]);
    // The heading is wrapped for the controller and for the plant/psi column, while the plant
    // keeps its own value.
    fmu->set(md.vr(pose[2]), vqhost::wrap_angle(eta[2]));
    ASSERT_EQ(fmu->step(0.01), 0) << log_text();
    ASSERT_EQ(fmu->get_many(outVrs, out), 0);
    ASSERT_EQ(fmu->get_many(cmdVrs, c), 0);
    // For velmora the first value acts along X, the second is negated into N, and Y stays zero:
    // {2, 0.5} becomes {2, 0, -0.5}.
    cmdForce = kestrun ? vqhost::Vec3{c[0], c[1], c[2]} : vqhost::Vec3{c[0], 0.0, -c[1]};
    const auto &row = sim.rows[static_cast<size_t>(k)];
    // out and outCol were both filled in the order of the output variables, so one index serves
    // both.
    for (size_t o = 0; o < out.size(); ++o)
      ASSERT_TRUE(same_bits(row[outCol[o]], out[o])) << "step " << k << " output " << sim.header[outCol[o]]
                                                    << ": sim " << row[outCol[o]] << ", FMU " << out[o];
    // The limited force is computed just for comparison with the plant/X, plant/Y and plant/N
    // columns; plant.step gets the command as it is.
    const vqhost::Vec3 applied = plant.limit(cmdForce);
    const double plantValues[12] = {eta[0], eta[1], vqhost::wrap_angle(eta[2]), plant.nu()[0], plant.nu()[1],
                                    plant.nu()[2], cmdForce[0], cmdForce[1], cmdForce[2], applied[0], applied[1],
                                    applied[2]};
    for (size_t p = 0; p < 12; ++p)
      ASSERT_TRUE(same_bits(row[plantCol[p]], plantValues[p])) << "step " << k << " " << sim.header[plantCol[p]];
  }
  // The vessel moved: the loop was closed.
  EXPECT_GT(std::hypot(plant.eta()[0] - vqhost::sim_default_plant(modelName).eta0[0],
                       plant.eta()[1] - vqhost::sim_default_plant(modelName).eta0[1]), 0.05);
}

// The test body knows the ports and force mapping of two families only, so a controller of another
// family needs its own branch there before it is added to this list.
INSTANTIATE_TEST_SUITE_P(Controllers, ClosedLoop, testing::ValuesIn(cases_of(controllers())), case_name);

}  // namespace

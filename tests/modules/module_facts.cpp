/*
 * Holds the expected values of five controller modules as constant rows and hands them to the
 * tests as one list. Each row is filled by position, so its values must keep the field order of
 * ModuleFacts; a field added or moved there needs the same change in every row. The numbers of a
 * row depend on one another: the last parameter, signal and discrete item have the index count
 * minus one, and an output's position in the external list is the input count plus its own index.
 * For kFixture that gives last parameter 6 of 7 and last output position 3 + 3 = 6.
 */
#include "tests/modules/module_facts.h"

namespace vqt {
namespace {

// The tests' own small model (tests/modules/fixture_model).
const ModuleFacts kFixture = {
    "vqfixture", "vqfixture", "0.1", "Mon Jan 05 10:00:00 2015",
    3, 4, 7, 9, 4, 12, 136, 7,
    {0, "vqfixture/Mat/Value", 0, 30, 9, {3, 3}},
    {6, "vqfixture/Gain/Gain", 120, 31, 1, {1, 1}},
    {0, "vqfixture/In/a:1", "vqfixture/In/a", 0, "", 0},
    {4, "vqfixture/Vec:2/v(1,2)", "vqfixture/Vec", 1, "v(1,2)", 17},
    {8, "vqfixture/Copy:3/n8_out", "vqfixture/Copy", 2, "n8_out", 2},
    {0, 0, "In/a", 0, 0},
    {3, 0, "Out/sum", 0, 1},
    {6, 3, "Out/n8", 0, 1},
    {0, "Integrator_CSTATE"}, {3, "Integrator_CSTATE_a"},
    {0, "&vqfixture_DW.Delay_DSTATE"}, {3, "&vqfixture_DW.ToFile_PWORK"},
    {11, "&vqfixture_DW.Bytes"},
    3, 3,
    1,
    0,
    {1, 6}, {4.0, -2.5},
    {1, 2},
    3,
    {0.5, 2.0, 3.0},
};

// Maneuvering controller, revision A.
const ModuleFacts kKestrunA = {
    "kestrun_a", "kestrun", "1.54", "Sat May 23 20:17:32 2015",
    21, 15, 26, 59, 4, 761, 2032, 242,
    {0, "kestrun/Control law/V_s/M", 0, 30, 9, {3, 3}},
    {25, "kestrun/Observers /Derivative filter/Delay/DelayLength", 2024, 34, 1, {1, 1}},
    {0, "kestrun/Input/Position and velocities/ x:1", "kestrun/Input/Position and velocities/ x",
     0, "", 0},
    {38, "kestrun/s_generator/Tracking update law:3/u_d_t", "kestrun/s_generator/Tracking update law",
     2, "u_d_t", 0},
    {58, "kestrun/Control law/controller:2/z_2(1,3)", "kestrun/Control law/controller", 1,
     "z_2(1,3)", 17},
    {0, 0, "Input/Position and velocities/ x", 0, 0},
    {21, 0, "Output/ Thruster forces/omega_VSP1", 1, 1},
    {35, 14, "Output/Navigation /v_hat", 0, 1},
    {0, "Integrator_CSTATE"}, {3, "Integrator_CSTATE_a"},
    {0, "&kestrun_DW.Delay_DSTATE"}, {3, "&kestrun_DW.x_DWORK1"},
    {760, "&kestrun_DW.VQCorvaneSignalProbe1_DWORK3"},
    42, 50,
    9,
    0,
    {2, 24}, {5.0, -0.5},
    {-1, -1},
    -1,
    // x, y, psi, VSP_on, u_d, reset, x_c, y_c, r_x, r_y, 10 gains, Delta
    {1.0, 0.5, 0.1, 1.0, 0.2, 0.0, 0.0, 0.0, 5.0, 3.0,
     1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.5, 0.1, 0.1, 0.1, 1.0},
};

// Maneuvering controller, revision B: two more parameters, signals 36 to 40 moved.
const ModuleFacts kKestrunB = {
    "kestrun_b", "kestrun", "1.65", "Wed Jun 03 16:18:39 2015",
    21, 15, 28, 59, 4, 761, 2048, 244,
    {0, "kestrun/Control law/V_s/M", 0, 30, 9, {3, 3}},
    {27, "kestrun/Observers /Derivative filter/Delay/DelayLength", 2040, 34, 1, {1, 1}},
    {0, "kestrun/Input/Position and velocities/ x:1", "kestrun/Input/Position and velocities/ x",
     0, "", 0},
    {39, "kestrun/s_generator/Tracking update law:3/u_d_t", "kestrun/s_generator/Tracking update law",
     2, "u_d_t", 0},
    {58, "kestrun/Control law/controller:2/z_2(1,3)", "kestrun/Control law/controller", 1,
     "z_2(1,3)", 17},
    {0, 0, "Input/Position and velocities/ x", 0, 0},
    {21, 0, "Output/ Thruster forces/omega_VSP1", 1, 1},
    {35, 14, "Output/Navigation /v_hat", 0, 1},
    {0, "Integrator_CSTATE"}, {3, "Integrator_CSTATE_a"},
    {0, "&kestrun_DW.Delay_DSTATE"}, {3, "&kestrun_DW.x_DWORK1"},
    {760, "&kestrun_DW.VQCorvaneSignalProbe1_DWORK3"},
    42, 50,
    9,
    0,
    {2, 24}, {5.0, -0.5},
    {-1, -1},
    -1,
    {1.0, 0.5, 0.1, 1.0, 0.2, 0.0, 0.0, 0.0, 5.0, 3.0,
     1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.5, 0.1, 0.1, 0.1, 1.0},
};

// Heading path controller, revision B (line-of-sight guidance).
const ModuleFacts kVelmoraB = {
    "velmora_b", "velmora", "1.65", "Thu Apr 23 22:00:29 2015",
    12, 24, 29, 50, 4, 606, 2056, 246,
    {0, "velmora/Path controller/Heading controller/R_lim", 0, 31, 1, {1, 1}},
    {28, "velmora/Observers /Derivative filter/Delay/DelayLength", 2048, 33, 1, {1, 1}},
    {0, "velmora/Input/Path controller gains/Kp_u:1", "velmora/Input/Path controller gains/Kp_u", 0,
     "", 0},
    {36, "velmora/Path controller/Heading controller:2/psi_d",
     "velmora/Path controller/Heading controller", 1, "psi_d", 0},
    {49, "velmora/Observers /Derivative filter/MATLAB Function:1/eta_filtered(1,3)",
     "velmora/Observers /Derivative filter/MATLAB Function", 0, "eta_filtered(1,3)", 17},
    {0, 0, "Input/Path controller gains/Kp_u", 0, 0},
    {12, 0, "Input/pos_x", 0, 1},
    {35, 23, "Output/Path controller/error_Y", 0, 1},
    {0, "Integrator_CSTATE"}, {3, "Integrator_vel_gui_CSTATE"},
    {0, "&velmora_DW.Delay_DSTATE"}, {3, "&velmora_DW.Kp_u_DWORK1"},
    {605, "&velmora_DW.VQCorvaneSignalProbe_DWORK3"},
    43, 49,
    7,
    0,
    {24, 17}, {0.5, 0.25},
    {20, 7},
    -1,
    // Kp_u, Kp_psi, Ki_psi, Ki_u, Kd_psi, Delta, reset, u_r, x, y, psi, VSP_on
    {1.0, 1.0, 0.1, 0.1, 0.5, 2.0, 0.0, 0.5, 0.0, 0.0, 0.1, 1.0},
};

// Heading path controller, revision A (waypoint pursuit, no Delta input).
const ModuleFacts kVelmoraA = {
    "velmora_a", "velmora", "1.48", "Thu Apr 23 15:47:43 2015",
    11, 24, 29, 49, 4, 592, 2008, 240,
    {0, "velmora/Path controller/Heading controller/R_lim", 0, 31, 1, {1, 1}},
    {28, "velmora/Observers /Derivative filter/Delay/DelayLength", 2000, 33, 1, {1, 1}},
    {0, "velmora/Input/Path controller gains/Kp_u:1", "velmora/Input/Path controller gains/Kp_u", 0,
     "", 0},
    {35, "velmora/Path controller/Heading controller:2/psi_d",
     "velmora/Path controller/Heading controller", 1, "psi_d", 0},
    {48, "velmora/Observers /Derivative filter/MATLAB Function:1/eta_filtered(1,3)",
     "velmora/Observers /Derivative filter/MATLAB Function", 0, "eta_filtered(1,3)", 17},
    {0, 0, "Input/Path controller gains/Kp_u", 0, 0},
    {11, 0, "Input/pos_x", 0, 1},
    {34, 23, "Output/Path controller/WP_y1", 0, 1},
    {0, "Integrator_CSTATE"}, {3, "Integrator_vel_gui_CSTATE"},
    {0, "&velmora_DW.Delay_DSTATE"}, {3, "&velmora_DW.Kp_u_DWORK1"},
    {591, "&velmora_DW.VQCorvaneSignalProbe_DWORK3"},
    42, 48,
    7,
    0,
    {24, 17}, {0.5, 0.25},
    {20, 7},
    -1,
    // Kp_u, Kp_psi, Ki_psi, Ki_u, Kd_psi, reset, u_r, x, y, psi, VSP_on
    {1.0, 1.0, 0.1, 0.1, 0.5, 0.0, 0.5, 0.0, 0.0, 0.1, 1.0},
};

}  // namespace

// Feeds the parameterised suites, which run their cases once per pointer. A new row takes part
// only when its address is added to the list. Its module string must be unique and made of
// letters, digits and underscores, because module_name() turns it into the test name and gtest
// refuses repeated names or other characters. Its inputs should hold numInputs values, as the 12
// of kVelmoraB do; ModuleCase::inputs() fills a shorter row with zeros and cuts a longer one.
const std::vector<const ModuleFacts *> &all_modules() {
  // Built on the first call, so the list is ready whichever source file's static objects are set
  // up first. Only addresses are stored here. The rows contain a std::vector and are initialised
  // at program start, so a caller may take the pointers early but must not read through them
  // before that is done. The order of the list is the order of the instantiated tests, with
  // kVelmoraB ahead of kVelmoraA.
  static const std::vector<const ModuleFacts *> kAll = {&kFixture, &kKestrunA, &kKestrunB, &kVelmoraB,
                                                        &kVelmoraA};
  // The reference and the pointers behind it stay valid until the program ends, because the list
  // and the rows have static storage. Callers have nothing to free.
  return kAll;
}

}  // namespace vqt

// Descriptor tables of kestrun: parameter, signal and external-I/O lists with
// their dimension lists, identity texts, the type-code table, the port
// entries, the simulation-state item lists and the binding record.
#include <cstddef>
#include <iterator>

#include "framework/vq_model.h"
#include "models/kestrun/kestrun.h"

// ---------------------------------------------------------------------------
// Identity.
extern const char *const VQ_CompiledModelName VQ_SECTION(".VQCO.compiledmodelname") = "kestrun";
#ifdef VQ_KESTRUN_REVISION_B
// Revision switch for the identity texts. The same macro decides the number of parameters and the
// order of signals 36 to 40 further down, so these texts change together with the tables they
// describe. The extern matters because a const at namespace scope has internal linkage by default
// and could not be found from other translation units.
extern const char *const VQ_CompiledModelVersion = "1.65";
extern const char *const VQ_CompiledModelDateTime = "Wed Jun 03 16:18:39 2015";
#else
extern const char *const VQ_CompiledModelVersion = "1.54";
extern const char *const VQ_CompiledModelDateTime = "Sat May 23 20:17:32 2015";
#endif

// ---------------------------------------------------------------------------
// The one task, at the base step.
extern const VQ_TaskRecord VQ_TaskList[1] VQ_SECTION(".VQCO.tasklist")
    __attribute__((aligned(8))) = {{0, 0, KESTRUN_BASE_STEP, 0.0, 0.0}};
// Written by hand to equal the array bound of VQ_TaskList. A second task needs a second record
// there, a larger bound and a new value here.
extern const int32_t VQ_NumTasks VQ_SECTION(".VQCO.numtasks") = 1;

// ---------------------------------------------------------------------------
// Parameters. Entries 0 and 1 name the same matrix.
#define KESTRUN_PRM(...) VQ_PARAM_ROW(P_kestrun_T, __VA_ARGS__)
// Expands to four consecutive records for one angle-wrap block, numbered from the index given. The
// row after it must therefore skip four: 2 covers 2 to 5, so s_generator/Constant is 6, and 7
// covers 7 to 10, so the next wrap starts at 11.
#define KESTRUN_WRAP_PRMS(...) VQ_WRAP_PARAM_ROWS(P_kestrun_T, __VA_ARGS__)

#ifdef VQ_KESTRUN_REVISION_B
// Two more than the other branch, for the upper and lower limit of Saturation2. They take indexes
// 25 and 26 and push DelayLength from 25 to 27, so an index above 24 does not mean the same
// parameter in both builds.
#define KESTRUN_NUM_PARAMS 28
#else
#define KESTRUN_NUM_PARAMS 26
#endif

// Each row carries its own index, which also fixes where its dimensions sit in VQ_ParamDimList, so
// a row inserted in the middle means renumbering all later rows and adding a dimension pair at the
// same place. The blank in "Observers /" belongs to the path text. This list has no terminator
// row, unlike the signal and external-I/O lists. constexpr lets the checks below read the records
// during compilation.
extern constexpr VQ_ParamRecord VQ_ParamList[] VQ_SECTION(".VQCO.paramlist") = {
    KESTRUN_PRM(0, "kestrun/Control law/V_s/M", M, KESTRUN_TC_MATRIX_3X3, 9),
    KESTRUN_PRM(1, "kestrun/Control law/controller/M", M, KESTRUN_TC_MATRIX_3X3, 9),
    KESTRUN_WRAP_PRMS(2, "kestrun/Input/Position and velocities/[-inf inf] to [-pi pi]",
                      HeadingWrap),
    KESTRUN_PRM(6, "kestrun/s_generator/Constant/Value", s_Constant_Value, KESTRUN_TC_SCALAR, 1),
    KESTRUN_WRAP_PRMS(7, "kestrun/Path generation/[-inf inf] to [-pi pi]", DesiredWrap),
    KESTRUN_WRAP_PRMS(11, "kestrun/Control law/[-inf inf] to [-pi pi]", ErrorWrap),
    KESTRUN_PRM(15, "kestrun/Input/Position and velocities/Constant2/Value", ObsRateWeight_b,
                KESTRUN_TC_SCALAR, 1),
    KESTRUN_PRM(16, "kestrun/Input/Position and velocities/Constant1/Value", ObsDiffStep_h,
                KESTRUN_TC_SCALAR, 1),
    KESTRUN_PRM(17, "kestrun/Input/Position and velocities/Constant/Value", ObsPoseWeight_a,
                KESTRUN_TC_SCALAR, 1),
    KESTRUN_PRM(18, "kestrun/Observers /Derivative filter/Delay/InitialCondition",
                Delay_InitialCondition, KESTRUN_TC_SCALAR, 1),
    KESTRUN_PRM(19, "kestrun/Observers /Derivative filter/Memory3/X0", Memory3_X0, KESTRUN_TC_ROW_3,
                3),
    KESTRUN_PRM(20, "kestrun/Control law/Constant/Value", ControlLaw_Constant_Value,
                KESTRUN_TC_COLUMN_3, 3),
    KESTRUN_PRM(21, "kestrun/Saturation/UpperLimit", Saturation_UpperSat, KESTRUN_TC_SCALAR, 1),
    KESTRUN_PRM(22, "kestrun/Saturation/LowerLimit", Saturation_LowerSat, KESTRUN_TC_SCALAR, 1),
    KESTRUN_PRM(23, "kestrun/Saturation1/UpperLimit", Saturation1_UpperSat, KESTRUN_TC_SCALAR, 1),
    KESTRUN_PRM(24, "kestrun/Saturation1/LowerLimit", Saturation1_LowerSat, KESTRUN_TC_SCALAR, 1),
#ifdef VQ_KESTRUN_REVISION_B
    KESTRUN_PRM(25, "kestrun/Saturation2/UpperLimit", Saturation2_UpperSat, KESTRUN_TC_SCALAR, 1),
    KESTRUN_PRM(26, "kestrun/Saturation2/LowerLimit", Saturation2_LowerSat, KESTRUN_TC_SCALAR, 1),
    KESTRUN_PRM(27, "kestrun/Observers /Derivative filter/Delay/DelayLength", Delay_DelayLength,
                KESTRUN_TC_DELAY_LENGTH, 1),
#else
    KESTRUN_PRM(25, "kestrun/Observers /Derivative filter/Delay/DelayLength", Delay_DelayLength,
                KESTRUN_TC_DELAY_LENGTH, 1),
#endif
};

// Taken from the macro and not from the array. The size assertions below keep the macro, the
// records and the dimension pairs in agreement.
extern const int32_t VQ_ParamListSize VQ_SECTION(".VQCO.paramlistsize") = KESTRUN_NUM_PARAMS;

// Rows then columns, two entries per parameter in list order.
extern constexpr int32_t VQ_ParamDimList[] VQ_SECTION(".VQCO.paramdimlist") = {
    3, 3,  // 0  V_s/M
    3, 3,  // 1  controller/M
    1, 1, 1, 1, 1, 1, 1, 1,  // 2-5   heading wrap
    1, 1,                    // 6     s_generator/Constant
    1, 1, 1, 1, 1, 1, 1, 1,  // 7-10  desired-heading wrap
    1, 1, 1, 1, 1, 1, 1, 1,  // 11-14 heading-error wrap
    1, 1, 1, 1, 1, 1, 1, 1,  // 15-18 observer weights, step, delay initial condition
    1, 3,                    // 19    Memory3/X0
    3, 1,                    // 20    Control law/Constant/Value
    1, 1, 1, 1, 1, 1, 1, 1,  // 21-24 Saturation, Saturation1
#ifdef VQ_KESTRUN_REVISION_B
    1, 1, 1, 1,  // 25-26 Saturation2
#endif
    1, 1,  // DelayLength
};

// The wrap macros hide four rows each, so the true length shows only after expansion: 26 rows, or
// 28 with VQ_KESTRUN_REVISION_B. A row added to just one branch of the conditional is caught when
// that branch is built.
static_assert(std::size(VQ_ParamList) == KESTRUN_NUM_PARAMS);
// Gives 52 values, or 56 with VQ_KESTRUN_REVISION_B. Only the count is compared, so whether a
// vector is entered as 1, 3 or as 3, 1 rests on the table itself.
static_assert(std::size(VQ_ParamDimList) == 2 * KESTRUN_NUM_PARAMS);

// Runs in the compiler and leaves no code in the model. Should the list be shorter than the loop
// bound, the read past its end is not a constant expression, and the build stops there too.
consteval bool kestrun_param_list_ok() {
  for (int k = 0; k < KESTRUN_NUM_PARAMS; k++) {
    const VQ_ParamRecord &r = VQ_ParamList[k];
    // Catches a skipped or doubled number, for instance after a wrap group whose four indexes were
    // not all counted.
    if (r.index != k) return false;
    // Two dimension values per parameter: record 20, the 3x1 constant of the control law, must
    // point to offset 40, where the pair 3, 1 stands.
    if (r.dimListOffset != 2 * k) return false;
  }
  return true;
}
static_assert(kestrun_param_list_ok(), "parameter records numbered in order");

// ---------------------------------------------------------------------------
// Signals. Signal n is double n of the block-output record.
#define KESTRUN_SIG(idx, block, port, name, field, elem, type)                                  \
  {idx,                                                                                          \
   "kestrun/" block,                                                                             \
   port,                                                                                         \
   name,                                                                                         \
   static_cast<int32_t>(offsetof(B_kestrun_T, field) + 8 * (elem)),                              \
   0,                                                                                            \
   type,                                                                                         \
   1,                                                                                            \
   2,                                                                                            \
   2 * (idx),                                                                                    \
   0}
// Spreads a three-element field over three scalar signals, so the next row must continue at idx +
// 3. The element label is joined by literal concatenation, which means name has to be a string
// literal; an empty one gives plain "(1,1)". For Delay at 25 the rows are 25, 26 and 27, at bytes
// 200, 208 and 216. The last row has no comma, as the place of use supplies it.
#define KESTRUN_SIG3(idx, block, port, name, field)                                         \
  KESTRUN_SIG(idx, block, port, name "(1,1)", field, 0, KESTRUN_TC_DOUBLE_ELEMENT),         \
      KESTRUN_SIG(idx + 1, block, port, name "(1,2)", field, 1, KESTRUN_TC_DOUBLE_ELEMENT), \
      KESTRUN_SIG(idx + 2, block, port, name "(1,3)", field, 2, KESTRUN_TC_DOUBLE_ELEMENT)

// Rows follow the field order of B_kestrun_T, which depends on the revision. With
// VQ_KESTRUN_REVISION_B, u_VSP is the output of Saturation2 and stands at 36; otherwise it comes
// from the thrust allocation and stands at 40, with s_dot, v_s, u_d_t and omega_VSP each one place
// earlier. From 41 on both orders agree. The closing row with index -1 ends the list.
extern constexpr VQ_SignalRecord VQ_SigList[] VQ_SECTION(".VQCO.siglist") = {
    KESTRUN_SIG(0, "Input/Position and velocities/ x", 0, "", x, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(1, "Input/Position and velocities/ y", 0, "", y, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(2, "Input/Position and velocities/ psi", 0, "", psi, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(3, "Input/Position and velocities/[-inf inf] to [-pi pi]/Sum", 0, "", psi_m, 0,
                KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(4, "Input/Position and velocities/ VSP_on", 0, "", VSP_on, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(5, "Input/Position and velocities/ u_d", 0, "", u_d, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(6, "Input/Position and velocities/reset", 0, "", reset, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(7, "Input/Path generation/x_c", 0, "", x_c, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(8, "Input/Path generation/y_c", 0, "", y_c, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(9, "Input/Path generation/r_x", 0, "", r_x, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(10, "Input/Path generation/r_y", 0, "", r_y, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(11, "s_generator/Constant", 0, "", s_Constant, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(12, "s_generator/Integrator", 0, "", s, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(13, "Input/Controller gains/K_d_r", 0, "", K_d_r, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(14, "Input/Controller gains/K_d_u", 0, "", K_d_u, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(15, "Input/Controller gains/K_d_v", 0, "", K_d_v, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(16, "Input/Controller gains/K_p_psi", 0, "", K_p_psi, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(17, "Input/Controller gains/K_p_x", 0, "", K_p_x, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(18, "Input/Controller gains/K_p_y", 0, "", K_p_y, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(19, "Input/Controller gains/my", 0, "", my, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(20, "Input/Controller gains/K_b_r", 0, "", K_b_r, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(21, "Input/Controller gains/K_b_u", 0, "", K_b_u, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(22, "Input/Controller gains/K_b_v", 0, "", K_b_v, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(23, "Input/Controller gains/Delta", 0, "", Delta, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(24, "Path generation/[-inf inf] to [-pi pi]/Sum", 0, "", psi_d_wrapped, 0,
                KESTRUN_TC_DOUBLE),
    KESTRUN_SIG3(25, "Observers /Derivative filter/Delay", 0, "", Delay),
    KESTRUN_SIG3(28, "Observers /Derivative filter/Memory3", 0, "", Memory3),
    KESTRUN_SIG3(31, "Control law/Constant", 0, "", xi0),
    KESTRUN_SIG(34, "Saturation", 0, "", alpha_VSP, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(35, "Saturation1", 0, "", u_BT, 0, KESTRUN_TC_DOUBLE),
#ifdef VQ_KESTRUN_REVISION_B
    KESTRUN_SIG(36, "Saturation2", 0, "", u_VSP, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(37, "s_generator/Sum", 0, "", s_dot, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(38, "s_generator/Tracking update law", 0, "v_s", v_s, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(39, "s_generator/Tracking update law", 2, "u_d_t", u_d_t, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(40, "Thrust allocation1/Thrust allocation", 0, "omega_VSP", omega_VSP, 0,
                KESTRUN_TC_DOUBLE),
#else
    KESTRUN_SIG(36, "s_generator/Sum", 0, "", s_dot, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(37, "s_generator/Tracking update law", 0, "v_s", v_s, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(38, "s_generator/Tracking update law", 2, "u_d_t", u_d_t, 0, KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(39, "Thrust allocation1/Thrust allocation", 0, "omega_VSP", omega_VSP, 0,
                KESTRUN_TC_DOUBLE),
    KESTRUN_SIG(40, "Thrust allocation", 1, "u_VSP", u_VSP, 0, KESTRUN_TC_DOUBLE),
#endif
    KESTRUN_SIG3(41, "Path generation/MATLAB Function", 0, "eta_d", eta_d),
    KESTRUN_SIG3(44, "Observers /Derivative filter/MATLAB Function3", 0, "nu", nu),
    KESTRUN_SIG3(47, "Observers /Derivative filter/MATLAB Function2", 0, "eta_dot_filtered",
                 eta_dot_filtered),
    KESTRUN_SIG3(50, "Observers /Derivative filter/MATLAB Function", 0, "eta_filtered",
                 eta_filtered),
    KESTRUN_SIG3(53, "Control law/controller", 0, "tau", tau),
    KESTRUN_SIG3(56, "Control law/controller", 1, "z_2", z_2),
    {-1, "", -1, "", 0, 0, 0, 0, 0, 0, 0},
};

// Counts the signals without the terminator: 59, although the array holds 60 rows.
extern const int32_t VQ_SigListSize VQ_SECTION(".VQCO.siglistsize") = KESTRUN_NUM_SIGNALS;

// Every signal is 1 x 1.
#define KESTRUN_DIM1x1_10 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1
// The helper macro stands for ten signals, which is twenty values. Five uses give 100 and the last
// row adds 18, making 118 for 59 signals.
extern constexpr int32_t VQ_SigDimList[] VQ_SECTION(".VQCO.sigdimlist") = {
    KESTRUN_DIM1x1_10, KESTRUN_DIM1x1_10, KESTRUN_DIM1x1_10, KESTRUN_DIM1x1_10, KESTRUN_DIM1x1_10,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
#undef KESTRUN_DIM1x1_10

// The last group starts at 56 and fills 56, 57 and 58, so the terminator lands in slot 59.
static_assert(std::size(VQ_SigList) == KESTRUN_NUM_SIGNALS + 1, "59 signals and the terminator");
static_assert(std::size(VQ_SigDimList) == 2 * KESTRUN_NUM_SIGNALS);

// Compares the table with the real memory layout, since the byte offsets come from offsetof.
// Moving, inserting or resizing a field of B_kestrun_T without the matching change in the list
// stops the build.
consteval bool kestrun_signal_list_ok() {
  for (int k = 0; k < KESTRUN_NUM_SIGNALS; k++) {
    const VQ_SignalRecord &r = VQ_SigList[k];
    // For signal 41, the first element of eta_d, this asks for byte offset 328 and dimension
    // offset 82.
    if (r.index != k || r.byteOffset != 8 * k || r.dimListOffset != 2 * k) return false;
  }
  // The terminator is tested apart from the loop because its index is -1 and its offsets are 0,
  // which would fail the numbering rule.
  return VQ_SigList[KESTRUN_NUM_SIGNALS].index == -1;
}
// A build checks only the branch of the conditional it compiles, so a change to signals 36 to 40
// needs a build with and one without VQ_KESTRUN_REVISION_B.
static_assert(kestrun_signal_list_ok(), "signal n is double n of the block outputs");

// ---------------------------------------------------------------------------
// External inputs and outputs, with their port entries.
#define KESTRUN_EXT(idx, name, rate, kind) {idx, name, rate, kind, 1, 1, 1}

// Inputs come first and outputs follow, with the index starting again at 0, so a row is identified
// by index and kind together. The third value is the rate, 1 for VSP_on and the two omega_VSP
// outputs and 0 for the others. The port tables below repeat these rates and must be changed along
// with them.
extern constexpr VQ_ExtIORecord VQ_ExtList[]
    VQ_SECTION(".VQCO.extlist") = {
        KESTRUN_EXT(0, "Input/Position and velocities/ x", 0, 0),
        KESTRUN_EXT(1, "Input/Position and velocities/ y", 0, 0),
        KESTRUN_EXT(2, "Input/Position and velocities/ psi", 0, 0),
        KESTRUN_EXT(3, "Input/Position and velocities/ VSP_on", 1, 0),
        KESTRUN_EXT(4, "Input/Position and velocities/ u_d", 0, 0),
        KESTRUN_EXT(5, "Input/Position and velocities/reset", 0, 0),
        KESTRUN_EXT(6, "Input/Path generation/x_c", 0, 0),
        KESTRUN_EXT(7, "Input/Path generation/y_c", 0, 0),
        KESTRUN_EXT(8, "Input/Path generation/r_x", 0, 0),
        KESTRUN_EXT(9, "Input/Path generation/r_y", 0, 0),
        KESTRUN_EXT(10, "Input/Controller gains/K_d_r", 0, 0),
        KESTRUN_EXT(11, "Input/Controller gains/K_d_u", 0, 0),
        KESTRUN_EXT(12, "Input/Controller gains/K_d_v", 0, 0),
        KESTRUN_EXT(13, "Input/Controller gains/K_p_psi", 0, 0),
        KESTRUN_EXT(14, "Input/Controller gains/K_p_x", 0, 0),
        KESTRUN_EXT(15, "Input/Controller gains/K_p_y", 0, 0),
        KESTRUN_EXT(16, "Input/Controller gains/my", 0, 0),
        KESTRUN_EXT(17, "Input/Controller gains/K_b_r", 0, 0),
        KESTRUN_EXT(18, "Input/Controller gains/K_b_u", 0, 0),
        KESTRUN_EXT(19, "Input/Controller gains/K_b_v", 0, 0),
        KESTRUN_EXT(20, "Input/Controller gains/Delta", 0, 0),
        KESTRUN_EXT(0, "Output/ Thruster forces/omega_VSP1", 1, 1),
        KESTRUN_EXT(1, "Output/ Thruster forces/omega_VSP2", 1, 1),
        KESTRUN_EXT(2, "Output/ Thruster forces/u_VSP1", 0, 1),
        KESTRUN_EXT(3, "Output/ Thruster forces/u_VSP2", 0, 1),
        KESTRUN_EXT(4, "Output/ Thruster forces/alpha_VSP1", 0, 1),
        KESTRUN_EXT(5, "Output/ Thruster forces/alpha_VSP2", 0, 1),
        KESTRUN_EXT(6, "Output/ Thruster forces/u_BT", 0, 1),
        KESTRUN_EXT(7, "Output/Maneuvering/s_dot", 0, 1),
        KESTRUN_EXT(8, "Output/Maneuvering/ x_d", 0, 1),
        KESTRUN_EXT(9, "Output/Maneuvering/ y_d", 0, 1),
        KESTRUN_EXT(10, "Output/Maneuvering/ psi_d", 0, 1),
        KESTRUN_EXT(11, "Output/Maneuvering/ s", 0, 1),
        KESTRUN_EXT(12, "Output/Navigation /r_hat", 0, 1),
        KESTRUN_EXT(13, "Output/Navigation /u_hat", 0, 1),
        KESTRUN_EXT(14, "Output/Navigation /v_hat", 0, 1),
        {-1, "", 0, 0, 0, 0, 0},
};

static_assert(std::size(VQ_ExtList) == KESTRUN_NUM_INPUTS + KESTRUN_NUM_OUTPUTS + 1,
              "21 inputs, 15 outputs and the terminator");

// Stops before the terminator, whose index of -1 fits neither numbering.
consteval bool kestrun_ext_list_ok() {
  for (int k = 0; k < KESTRUN_NUM_INPUTS + KESTRUN_NUM_OUTPUTS; k++) {
    const VQ_ExtIORecord &r = VQ_ExtList[k];
    const bool input = k < KESTRUN_NUM_INPUTS;
    // Row 20 must be input 20, Delta. Row 21 must be output 0, omega_VSP1, and row 35 output 14,
    // v_hat. An input placed among the outputs fails on its kind even if its number happens to
    // fit.
    if (r.index != (input ? k : k - KESTRUN_NUM_INPUTS) || r.kind != (input ? 0 : 1)) return false;
  }
  return true;
}
static_assert(kestrun_ext_list_ok(), "inputs numbered from 0, then outputs again from 0");

// Comes to 36, the terminator left out, in the same way as the signal count.
extern const int32_t VQ_ExtListSize VQ_SECTION(".VQCO.extlistsize") =
    KESTRUN_NUM_INPUTS + KESTRUN_NUM_OUTPUTS;

#define KESTRUN_IN(field, rate) {static_cast<int32_t>(offsetof(B_kestrun_T, field)), 0, 0, rate}
// Entry n belongs to input n of VQ_ExtList. A port number is not a signal number, because computed
// signals lie between the inputs in the block outputs: port 3, VSP_on, is signal 4 at byte 32, and
// port 10, K_d_r, is signal 13 at byte 104.
extern constexpr VQ_InputPort kestrun_InputPorts[] = {
    KESTRUN_IN(x, 0),       KESTRUN_IN(y, 0),     KESTRUN_IN(psi, 0),   KESTRUN_IN(VSP_on, 1),
    KESTRUN_IN(u_d, 0),     KESTRUN_IN(reset, 0), KESTRUN_IN(x_c, 0),   KESTRUN_IN(y_c, 0),
    KESTRUN_IN(r_x, 0),     KESTRUN_IN(r_y, 0),   KESTRUN_IN(K_d_r, 0), KESTRUN_IN(K_d_u, 0),
    KESTRUN_IN(K_d_v, 0),   KESTRUN_IN(K_p_psi, 0), KESTRUN_IN(K_p_x, 0), KESTRUN_IN(K_p_y, 0),
    KESTRUN_IN(my, 0),      KESTRUN_IN(K_b_r, 0), KESTRUN_IN(K_b_u, 0), KESTRUN_IN(K_b_v, 0),
    KESTRUN_IN(Delta, 0),
};

// The offset is that of the whole field and elem is kept beside it, not added in. For y_d the
// record holds the start of eta_d, byte 328, and element 1.
#define KESTRUN_OUT(field, elem, type, rate)                                                    \
  {VQ_SRC_BLOCK_OUTPUTS, static_cast<int32_t>(offsetof(B_kestrun_T, field)), elem, type, rate}
// Entry n belongs to output n of VQ_ExtList. The paired thruster outputs read one shared signal
// each, so both units get equal values. The velocity outputs are listed as r, u, v and therefore
// pick elements 2, 0 and 1 of nu. The heading output uses psi_d_wrapped, not the third element of
// eta_d.
extern constexpr VQ_OutputPort kestrun_OutputPorts[] = {
    KESTRUN_OUT(omega_VSP, 0, KESTRUN_TC_DOUBLE, 1),      // omega_VSP1
    KESTRUN_OUT(omega_VSP, 0, KESTRUN_TC_DOUBLE, 1),      // omega_VSP2
    KESTRUN_OUT(u_VSP, 0, KESTRUN_TC_DOUBLE, 0),          // u_VSP1
    KESTRUN_OUT(u_VSP, 0, KESTRUN_TC_DOUBLE, 0),          // u_VSP2
    KESTRUN_OUT(alpha_VSP, 0, KESTRUN_TC_DOUBLE, 0),      // alpha_VSP1
    KESTRUN_OUT(alpha_VSP, 0, KESTRUN_TC_DOUBLE, 0),      // alpha_VSP2
    KESTRUN_OUT(u_BT, 0, KESTRUN_TC_DOUBLE, 0),           // u_BT
    KESTRUN_OUT(s_dot, 0, KESTRUN_TC_DOUBLE, 0),          // s_dot
    KESTRUN_OUT(eta_d, 0, KESTRUN_TC_DOUBLE_ELEMENT, 0),  // x_d
    KESTRUN_OUT(eta_d, 1, KESTRUN_TC_DOUBLE_ELEMENT, 0),  // y_d
    KESTRUN_OUT(psi_d_wrapped, 0, KESTRUN_TC_DOUBLE, 0),  // psi_d
    KESTRUN_OUT(s, 0, KESTRUN_TC_DOUBLE, 0),              // s
    KESTRUN_OUT(nu, 2, KESTRUN_TC_DOUBLE_ELEMENT, 0),     // r_hat
    KESTRUN_OUT(nu, 0, KESTRUN_TC_DOUBLE_ELEMENT, 0),     // u_hat
    KESTRUN_OUT(nu, 1, KESTRUN_TC_DOUBLE_ELEMENT, 0),     // v_hat
};

static_assert(std::size(kestrun_InputPorts) == KESTRUN_NUM_INPUTS);
// This and the line before compare lengths only. Two ports exchanged in a table would still
// compile, so their order has to be checked by eye against VQ_ExtList.
static_assert(std::size(kestrun_OutputPorts) == KESTRUN_NUM_OUTPUTS);

// Output staging record.
extern "C" {
// One double per output port, in port order, handed to the framework through VQ_Model. Static
// storage makes it zero until something is written.
double vq_extout[KESTRUN_NUM_OUTPUTS];
}

// ---------------------------------------------------------------------------
// Storage type of each type code of this model.
extern constexpr VQ_StorageType kestrun_TypeCodes[] = {
    VQ_COMMON_TYPE_CODES,  // 0 to 21
    VQ_ST_BOOLEAN,  // 22
    VQ_ST_NONE,     // 23
    VQ_ST_NONE,     // 24
    VQ_ST_NONE,     // 25
    VQ_ST_NONE,     // 26
    VQ_ST_NONE,     // 27
    VQ_ST_NONE,     // 28
    VQ_ST_NONE,     // 29
    VQ_ST_DOUBLE,   // 30 3x3 matrix M
    VQ_ST_DOUBLE,   // 31 scalar double
    VQ_ST_DOUBLE,   // 32 1x3 double
    VQ_ST_DOUBLE,   // 33 3x1 double
    VQ_ST_UINT32,   // 34 DelayLength
    VQ_ST_DOUBLE,   // 35
    VQ_ST_UINT32,   // 36
};

// The type code is the position in the array: 22 common entries and the 15 listed here give codes
// 0 to 36. The VQ_ST_NONE rows hold their places, and removing one would shift each code after it.
static_assert(std::size(kestrun_TypeCodes) == VQ_TYPE_CODE_COUNT);

// ---------------------------------------------------------------------------
// Simulation-state item lists.
#define KESTRUN_DW_ROW(name, ...) VQ_SNAPSHOT_ROW(DW_kestrun_T, "&kestrun_DW." name, __VA_ARGS__)
// Builds both the item name and the field name from the port name p. The comma at the end is part
// of the macro because the port lists expand it repeatedly with nothing in between; adding one at
// the place of use would break the initializer.
#define KESTRUN_DWORK1_ROW(p) KESTRUN_DW_ROW(#p "_DWORK1", p##_DWORK1, 1, KESTRUN_TC_DOUBLE),
// Same scheme as the row above, but with 17 items per port.
#define KESTRUN_DWORK2_ROW(p) KESTRUN_DW_ROW(#p "_DWORK2", p##_DWORK2, 17, KESTRUN_TC_PORT_BYTES),
// Expands to the rows of one ToFile work record. It carries no closing comma, so each use in the
// list below needs its own.
#define KESTRUN_IWORK_ROWS(f) VQ_TOFILE_IWORK_ROWS(DW_kestrun_T, "&kestrun_DW.", f)

// These rows refer to X_kestrun_T and carry bare names, without the "&kestrun_DW." prefix of the
// discrete rows. The counts 1 and 3 add up to the four continuous states.
extern constexpr VQ_SnapshotRow kestrun_ContRows[] = {
    VQ_SNAPSHOT_ROW(X_kestrun_T, "Integrator_CSTATE", Integrator_CSTATE, 1, KESTRUN_TC_DOUBLE),
    VQ_SNAPSHOT_ROW(X_kestrun_T, "Integrator_CSTATE_a", Integrator_CSTATE_a, 3, KESTRUN_TC_DOUBLE),
};

// The port lists are walked twice, so a port's DWORK1 row stands among the double rows and its
// DWORK2 row far below, among the byte rows. A new port added to those lists enlarges this table
// by two rows and 18 items without an edit here.
extern constexpr VQ_SnapshotRow kestrun_DiscRows[] = {
    KESTRUN_DW_ROW("Delay_DSTATE", Delay_DSTATE, 3, KESTRUN_TC_DOUBLE_ELEMENT),
    KESTRUN_INPUT_PORTS(KESTRUN_DWORK1_ROW)
    KESTRUN_DW_ROW("Memory3_PreviousInput", Memory3_PreviousInput, 3, KESTRUN_TC_DOUBLE_ELEMENT),
    KESTRUN_OUTPUT_PORTS(KESTRUN_DWORK1_ROW)
    KESTRUN_DW_ROW("ToFile_PWORK", ToFile_PWORK, 1, KESTRUN_TC_POINTER),
    KESTRUN_DW_ROW("ToFile_PWORK_a", ToFile_PWORK_a, 1, KESTRUN_TC_POINTER),
    KESTRUN_DW_ROW("ToFile1_PWORK", ToFile1_PWORK, 1, KESTRUN_TC_POINTER),
    KESTRUN_DW_ROW("ToFile2_PWORK", ToFile2_PWORK, 1, KESTRUN_TC_POINTER),
    KESTRUN_DW_ROW("ToFile_PWORK_b", ToFile_PWORK_b, 1, KESTRUN_TC_POINTER),
    KESTRUN_DW_ROW("ToFile3_PWORK", ToFile3_PWORK, 1, KESTRUN_TC_POINTER),
    KESTRUN_DW_ROW("ToFile1_PWORK_b", ToFile1_PWORK_b, 1, KESTRUN_TC_POINTER),
    KESTRUN_DW_ROW("ToFile4_PWORK", ToFile4_PWORK, 1, KESTRUN_TC_POINTER),
    KESTRUN_DW_ROW("nu_hat_PWORK", nu_hat_PWORK, 1, KESTRUN_TC_POINTER),
    KESTRUN_DW_ROW("VQCorvaneSignalProbe1_DWORK2", VQCorvaneSignalProbe1_DWORK2,
                   1, KESTRUN_TC_PROBE_INT32),
    KESTRUN_DW_ROW("Integrator_IWORK.IcNeedsLoading", Integrator_IWORK.IcNeedsLoading,
                   1, KESTRUN_TC_IC_FLAG),
    KESTRUN_DW_ROW("Integrator_IWORK_p.IcNeedsLoading", Integrator_IWORK_p.IcNeedsLoading,
                   1, KESTRUN_TC_IC_FLAG),
    KESTRUN_IWORK_ROWS(ToFile_IWORK),
    KESTRUN_IWORK_ROWS(ToFile_IWORK_d),
    KESTRUN_IWORK_ROWS(ToFile1_IWORK),
    KESTRUN_IWORK_ROWS(ToFile2_IWORK),
    KESTRUN_IWORK_ROWS(ToFile_IWORK_g),
    KESTRUN_IWORK_ROWS(ToFile3_IWORK),
    KESTRUN_IWORK_ROWS(ToFile1_IWORK_c),
    KESTRUN_IWORK_ROWS(ToFile4_IWORK),
    KESTRUN_IWORK_ROWS(nu_hat_IWORK),
    KESTRUN_INPUT_PORTS(KESTRUN_DWORK2_ROW)
    KESTRUN_OUTPUT_PORTS(KESTRUN_DWORK2_ROW)
    KESTRUN_DW_ROW("VQCorvaneSignalProbe1_DWORK1", VQCorvaneSignalProbe1_DWORK1,
                   17, KESTRUN_TC_PORT_BYTES),
    KESTRUN_DW_ROW("VQCorvaneSignalProbe1_DWORK3", VQCorvaneSignalProbe1_DWORK3,
                   60, KESTRUN_TC_PROBE_BYTES),
};

// Number of rows, not of items. VQ_Model receives both figures, and they differ because a single
// row can cover many items.
enum { KESTRUN_NUM_DISC_ROWS = sizeof(kestrun_DiscRows) / sizeof(kestrun_DiscRows[0]) };

// Adds up the counts of the rows. Being consteval, it can serve both the assertion below and the
// initializer of VQ_Model, so the two cannot disagree.
consteval int32_t kestrun_cont_items() {
  int32_t n = 0;
  for (const VQ_SnapshotRow &r : kestrun_ContRows) n += r.count;
  return n;
}
// Ties the snapshot list to the number of integrated states: a state added to the model but not to
// kestrun_ContRows stops the build.
static_assert(kestrun_cont_items() == KESTRUN_NUM_CONT_STATES, "4 continuous snapshot items");

// Same sum for the discrete rows, here over the rows that the port and ToFile macros produce as
// well.
consteval int32_t kestrun_disc_items() {
  int32_t n = 0;
  for (const VQ_SnapshotRow &r : kestrun_DiscRows) n += r.count;
  return n;
}
// The 36 ports give 36 * (1 + 17) = 648 items and the nine ToFile blocks 9 * (1 + 2) = 27. Delay
// and Memory3 add 6, the signal probe 1 + 17 + 60 = 78 and the two integrator flags 2, which makes
// 761. The number is a literal, so any intended change of the discrete state has to be worked out
// and entered here.
static_assert(kestrun_disc_items() == 761, "761 discrete snapshot items");

// ---------------------------------------------------------------------------
// Binding.
extern const VQ_ModelBinding VQ_Model = {
    "kestrun",
    "kestrun.mat",
    kestrun,
    kestrun_initialize,
    kestrun_output,
    kestrun_update,
    kestrun_terminate,
    reinterpret_cast<uint8_t *>(rtParameter),
    reinterpret_cast<const uint8_t *>(&kestrun_P),
    static_cast<uint32_t>(sizeof(P_kestrun_T)),
    kestrun_TypeCodes,
    kestrun_InputPorts,
    KESTRUN_NUM_INPUTS,
    kestrun_OutputPorts,
    KESTRUN_NUM_OUTPUTS,
    vq_extout,
    kestrun_ContRows,
    static_cast<int32_t>(std::size(kestrun_ContRows)),
    kestrun_cont_items(),
    kestrun_DiscRows,
    KESTRUN_NUM_DISC_ROWS,
    kestrun_disc_items(),
};

// Descriptor tables of velmora: parameter, signal and external-I/O lists with
// their dimension lists, identity texts, the type-code table, the port
// entries, the simulation-state item lists and the binding record.
#include <cstddef>

#include "framework/vq_model.h"
#include "models/velmora/velmora.h"

// ---------------------------------------------------------------------------
// Identity.
extern const char *const VQ_CompiledModelName VQ_SECTION(".VQCO.compiledmodelname") = "velmora";
#ifdef VQ_VELMORA_REVISION_A
// The macro that picks this version pair also removes the Delta signal and input, renames the last
// two outputs and changes the expected snapshot total, so the identity text and the tables switch
// together. The list sizes are asserted against the header's counts, which therefore have to
// follow the same macro.
extern const char *const VQ_CompiledModelVersion = "1.48";
extern const char *const VQ_CompiledModelDateTime = "Thu Apr 23 15:47:43 2015";
#else
extern const char *const VQ_CompiledModelVersion = "1.65";
extern const char *const VQ_CompiledModelDateTime = "Thu Apr 23 22:00:29 2015";
#endif

// ---------------------------------------------------------------------------
// The one task, at the base step.
extern const VQ_TaskRecord VQ_TaskList[1] VQ_SECTION(".VQCO.tasklist")
    __attribute__((aligned(8))) = {{0, 0, VELMORA_BASE_STEP, 0.0, 0.0}};
// A const at namespace scope has internal linkage unless it is declared extern, hence the extern
// on an initialised definition here and on the other tables. This count is written by hand and
// nothing ties it to the array bound above, so a second task means changing both.
extern const int32_t VQ_NumTasks VQ_SECTION(".VQCO.numtasks") = 1;

// ---------------------------------------------------------------------------
// Parameters. Entries 2 and 3 carry the same name: the two factors of the
// reference model's rate-feedback gain.
#define VELMORA_PRM(...) VQ_PARAM_ROW(P_velmora_T, __VA_ARGS__)
// Takes the index of the first row and expands to several consecutive rows. The list calls it at 9
// and 13 and goes on by hand at 13 and 17, so one call has to fill exactly four indices; any other
// number fails the numbering check below.
#define VELMORA_WRAP_PRMS(...) VQ_WRAP_PARAM_ROWS(P_velmora_T, __VA_ARGS__)

// constexpr rather than plain const, because velmora_param_list_ok reads the records during
// compilation. The bound is left open so that the number of rows comes from the initialisers and
// can be compared with the expected count; with a fixed bound, a forgotten row would silently
// become a zero-filled one at the end.
extern constexpr VQ_ParamRecord VQ_ParamList[] VQ_SECTION(".VQCO.paramlist") = {
    VELMORA_PRM(0, "velmora/Path controller/Heading controller/R_lim", R_lim, VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(1, "velmora/Waypoint generator/WP data/Value", WPdata_Value, VELMORA_TC_WAYPOINTS,
                10),
    VELMORA_PRM(2, "velmora/Guidance velocity/omega_n2/Gain", omega_n2_Gain, VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(3, "velmora/Guidance velocity/omega_n2/Gain", omega_n2_Gain_b, VELMORA_TC_SCALAR,
                1),
    VELMORA_PRM(4, "velmora/Input/Observer gains/Constant2/Value", ObsRateWeight_b,
                VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(5, "velmora/Input/Observer gains/Constant1/Value", ObsDiffStep_h, VELMORA_TC_SCALAR,
                1),
    VELMORA_PRM(6, "velmora/Input/Observer gains/Constant/Value", ObsPoseWeight_a,
                VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(7, "velmora/Observers /Derivative filter/Delay/InitialCondition",
                Delay_InitialCondition, VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(8, "velmora/Observers /Derivative filter/Memory3/X0", Memory3_X0, VELMORA_TC_ROW_3,
                3),
    VELMORA_WRAP_PRMS(9, "velmora/Path controller/[-inf inf] to [-pi pi]1", HeadingWrap),
    VELMORA_WRAP_PRMS(13, "velmora/Path controller/[-inf inf] to [-pi pi]", ErrorWrap),
    VELMORA_PRM(17, "velmora/Path controller/Constant2/Value", HeadingReset_Value,
                VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(18, "velmora/Path controller/Saturation/UpperLimit", Saturation_UpperSat,
                VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(19, "velmora/Path controller/Saturation/LowerLimit", Saturation_LowerSat,
                VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(20, "velmora/Constant1/Value", u_BT_Value, VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(21, "velmora/Guidance velocity/Constant1/Value", SpeedReset_Value,
                VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(22, "velmora/Path controller/Constant/Value", SurgeReset_Value, VELMORA_TC_SCALAR,
                1),
    VELMORA_PRM(23, "velmora/Guidance velocity/Constant/Value", RateReset_Value, VELMORA_TC_SCALAR,
                1),
    VELMORA_PRM(24, "velmora/Guidance velocity/omega_n1/Gain", omega_n1_Gain, VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(25, "velmora/Guidance velocity/omega_n3/Gain", omega_n3_Gain, VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(26, "velmora/Output/Path controller/Gain1/Gain", Gain1_Gain, VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(27, "velmora/Output/Path controller/Gain/Gain", Gain_Gain, VELMORA_TC_SCALAR, 1),
    VELMORA_PRM(28, "velmora/Observers /Derivative filter/Delay/DelayLength", Delay_DelayLength,
                VELMORA_TC_DELAY_LENGTH, 1),
};

// The last row is numbered 28 and numbering starts at 0, so this holds with a count of 29. Adding
// a parameter means adding its row, its pair in VQ_ParamDimList and one to the constant.
static_assert(sizeof(VQ_ParamList) / sizeof(VQ_ParamList[0]) == VELMORA_NUM_PARAMS);

// The parameter list has no closing record, unlike the signal and external-I/O lists, so a walk
// over it has to be bounded by this count.
extern const int32_t VQ_ParamListSize VQ_SECTION(".VQCO.paramlistsize") = VELMORA_NUM_PARAMS;

// Rows then columns, two entries per parameter in list order.
extern constexpr int32_t VQ_ParamDimList[2 * VELMORA_NUM_PARAMS] VQ_SECTION(".VQCO.paramdimlist") = {
    1, 1,                                // 0      R_lim
    2, 5,                                // 1      WP data
    1, 1, 1, 1,                          // 2-3    omega_n2
    1, 1, 1, 1, 1, 1, 1, 1,              // 4-7    observer weights, step, delay initial value
    1, 3,                                // 8      Memory3/X0
    1, 1, 1, 1, 1, 1, 1, 1,              // 9-12   heading wrap
    1, 1, 1, 1, 1, 1, 1, 1,              // 13-16  heading-error wrap
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 17-22
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,        // 23-27
    1, 1,                                // 28     DelayLength
};

// Evaluated by the compiler alone, so the check costs nothing at run time and a bad table stops
// the build. It also covers a dimension list that is too short: the missing entries are zero,
// their product is 0, and that differs from the width of a row that has elements.
consteval bool velmora_param_list_ok() {
  for (int k = 0; k < VELMORA_NUM_PARAMS; k++) {
    const VQ_ParamRecord &r = VQ_ParamList[k];
    // The offset counts int32 entries, not bytes or pairs. Parameter 8 (Memory3/X0) has to carry
    // offset 16, where entries 16 and 17 hold its 1 and 3. Inserting a row in the middle therefore
    // means renumbering the rows after it as well as inserting the pair at the same place.
    if (r.index != k || r.dimListOffset != 2 * k) return false;
    // Rows times columns must give the element count: 2 x 5 = 10 for the waypoint data, 1 x 3 = 3
    // for Memory3/X0. The product is the same for 5 x 2, so the order of the two numbers within a
    // pair rests on the table itself.
    if (VQ_ParamDimList[2 * k] * VQ_ParamDimList[2 * k + 1] != r.width) return false;
  }
  return true;
}
static_assert(velmora_param_list_ok(), "parameter records numbered in order, dims match widths");

// ---------------------------------------------------------------------------
// Signals. Signal n is double n of the block-output record.
#define VELMORA_SIG(idx, block, port, name, field, elem, type)                                  \
  {idx,                                                                                          \
   "velmora/" block,                                                                             \
   port,                                                                                         \
   name,                                                                                         \
   static_cast<int32_t>(offsetof(B_velmora_T, field) + 8 * (elem)),                              \
   0,                                                                                            \
   type,                                                                                         \
   1,                                                                                            \
   2,                                                                                            \
   2 * (idx),                                                                                    \
   0}
// Lists a three-element field as three scalar signals with consecutive numbers. They share the
// block path and port 0, and literal concatenation adds the element suffix to the name. Delay at
// signal 12 gives signals 12, 13 and 14 at byte offsets 96, 104 and 112, with dimension offsets
// 24, 26 and 28. The next row in the list must therefore start three higher. The last row has no
// comma, so the caller supplies it.
#define VELMORA_SIG3(idx, block, name, field)                                            \
  VELMORA_SIG(idx, block, 0, name "(1,1)", field, 0, VELMORA_TC_DOUBLE_ELEMENT),         \
      VELMORA_SIG(idx + 1, block, 0, name "(1,2)", field, 1, VELMORA_TC_DOUBLE_ELEMENT), \
      VELMORA_SIG(idx + 2, block, 0, name "(1,3)", field, 2, VELMORA_TC_DOUBLE_ELEMENT)

// Signal numbers from the reset input on are one lower in revision A.
#ifdef VQ_VELMORA_REVISION_A
#define VS(n) ((n) - 1)
#else
// Rows are written with the numbers that apply when Delta is present as signal 5. In revision A,
// where that row drops out, VS(6) becomes 5 and the numbering stays without a gap. Signals 0 to 4
// come before Delta and use plain numbers.
#define VS(n) (n)
#endif

// The order of rows is the order of the doubles in B_velmora_T, which the check below enforces, so
// a field moved in that struct has to move here too. A field with several elements takes one row
// per element: Gain1 takes two, Delay, Memory3, nu and the two filtered vectors three each. The
// closing record with index -1 marks the end for a reader that walks the rows without the count.
extern constexpr VQ_SignalRecord VQ_SigList[] VQ_SECTION(".VQCO.siglist") = {
    VELMORA_SIG(0, "Input/Path controller gains/Kp_u", 0, "", Kp_u, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(1, "Input/Path controller gains/Kp_psi", 0, "", Kp_psi, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(2, "Input/Path controller gains/Ki_psi", 0, "", Ki_psi, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(3, "Input/Path controller gains/Ki_u", 0, "", Ki_u, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(4, "Input/Path controller gains/Kd_psi", 0, "", Kd_psi, 0, VELMORA_TC_DOUBLE),
#ifndef VQ_VELMORA_REVISION_A
    VELMORA_SIG(5, "Input/Path controller gains/Delta", 0, "", Delta, 0, VELMORA_TC_DOUBLE),
#endif
    VELMORA_SIG(VS(6), "Input/reset", 0, "", reset, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(7), "Input/Guidance system/u_r", 0, "", u_r, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(8), "Input/x", 0, "", x, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(9), "Input/y", 0, "", y, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(10), "Input/psi", 0, "", psi, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(11), "Input/VSP_on", 0, "", VSP_on, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG3(VS(12), "Observers /Derivative filter/Delay", "", Delay),
    VELMORA_SIG3(VS(15), "Observers /Derivative filter/Memory3", "", Memory3),
    VELMORA_SIG(VS(18), "Path controller/[-inf inf] to [-pi pi]/Sum", 0, "", e_psi, 0,
                VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(19), "Path controller/Constant2", 0, "", HeadingReset, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(20), "Path controller/Saturation", 0, "", Saturation, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(21), "Guidance velocity/Constant1", 0, "", SpeedReset, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(22), "Guidance velocity/Integrator_pos_gui", 0, "", Integrator_pos_gui, 0,
                VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(23), "Path controller/Sum4", 0, "", e_u, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(24), "Path controller/Constant", 0, "", SurgeReset, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(25), "Path controller/Sum2", 0, "", u_vsp, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(26), "Guidance velocity/Constant", 0, "", RateReset, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(27), "Guidance velocity/Integrator_vel_gui", 0, "", Integrator_vel_gui, 0,
                VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(28), "Guidance velocity/Sum2", 0, "", accel, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(29), "Path controller/Product1", 0, "", Product1, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(30), "Path controller/Product6", 0, "", Product6, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(31), "Output/Path controller/Gain1", 0, "(1,1)", Gain1, 0,
                VELMORA_TC_PAIR_ELEMENT),
    VELMORA_SIG(VS(32), "Output/Path controller/Gain1", 0, "(1,2)", Gain1, 1,
                VELMORA_TC_PAIR_ELEMENT),
    VELMORA_SIG(VS(33), "Output/Path controller/Gain", 0, "", Gain, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(34), "Thrust allocation1/Thrust allocation", 0, "omega_VSP", omega_VSP, 0,
                VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(35), "Path controller/Heading controller", 0, "k", k, 0, VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(36), "Path controller/Heading controller", 1, "psi_d", psi_d, 0,
                VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(37), "Path controller/Heading controller", 2, "WP_x", WP_x, 0,
                VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(38), "Path controller/Heading controller", 3, "WP_y", WP_y, 0,
                VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(39), "Path controller/Heading controller", 4, "error_X", error_X, 0,
                VELMORA_TC_DOUBLE),
    VELMORA_SIG(VS(40), "Path controller/Heading controller", 5, "error_Y", error_Y, 0,
                VELMORA_TC_DOUBLE),
    VELMORA_SIG3(VS(41), "Observers /Derivative filter/MATLAB Function3", "nu", nu),
    VELMORA_SIG3(VS(44), "Observers /Derivative filter/MATLAB Function2", "eta_dot_filtered",
                 eta_dot_filtered),
    VELMORA_SIG3(VS(47), "Observers /Derivative filter/MATLAB Function", "eta_filtered",
                 eta_filtered),
    {-1, "", -1, "", 0, 0, 0, 0, 0, 0, 0},
};

// The extra one is the closing record. The highest row is 47 + 2 = 49, so there are 50 signals and
// 51 records, or 49 and 50 in revision A.
static_assert(sizeof(VQ_SigList) / sizeof(VQ_SigList[0]) == VELMORA_NUM_SIGNALS + 1);

// Leaves out the closing record, so an index below this value is a real signal.
extern const int32_t VQ_SigListSize VQ_SECTION(".VQCO.siglistsize") = VELMORA_NUM_SIGNALS;

// Every signal is 1 x 1.
#define VELMORA_DIMS_10 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1
// The macro holds ten pairs, that is twenty ones. Five uses give 100 entries for 50 signals; in
// revision A four uses and 18 written-out ones give 98 for 49. The bound is fixed, so too many
// entries do not compile, while too few leave zeros that the check below rejects.
extern constexpr int32_t VQ_SigDimList[2 * VELMORA_NUM_SIGNALS] VQ_SECTION(".VQCO.sigdimlist") = {
    VELMORA_DIMS_10, VELMORA_DIMS_10, VELMORA_DIMS_10, VELMORA_DIMS_10,
#ifdef VQ_VELMORA_REVISION_A
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
#else
    VELMORA_DIMS_10,
#endif
};
#undef VELMORA_DIMS_10

// Ties three things together at compile time: the row numbers, the layout of the block-output
// record and the dimension list. It can index one past the last signal because the closing record
// is part of the array.
consteval bool velmora_signal_list_ok() {
  for (int k = 0; k < VELMORA_NUM_SIGNALS; k++) {
    const VQ_SignalRecord &r = VQ_SigList[k];
    // The byte offset comes from offsetof, so this tests the struct and not just the table. With
    // Delta present, reset must be signal 6 at byte 48 with dimension offset 12. A field that is
    // not a double, or padding ahead of a listed field, would push later offsets away from 8 * k
    // and stop the build.
    if (r.index != k || r.byteOffset != 8 * k || r.dimListOffset != 2 * k) return false;
    if (VQ_SigDimList[2 * k] != 1 || VQ_SigDimList[2 * k + 1] != 1) return false;
  }
  // Confirms that the record after the last signal is the closing one, so a row placed behind it
  // by mistake is caught.
  return VQ_SigList[VELMORA_NUM_SIGNALS].index == -1;
}
static_assert(velmora_signal_list_ok(), "signal n is double n of the block outputs");

// ---------------------------------------------------------------------------
// External inputs and outputs, with their port entries.
#define VELMORA_EXT(idx, name, rate, kind) {idx, name, rate, kind, 1, 1, 1}

// Input numbers from the reset input on are one lower in revision A.
#ifdef VQ_VELMORA_REVISION_A
#define VI(n) ((n) - 1)
#else
// The same shift as VS, kept as a separate macro for the input numbering. VSP_on is input 11 with
// Delta present and input 10 without it. Outputs do not use it, because their numbering is the
// same in both revisions.
#define VI(n) (n)
#endif

// Inputs come first, then outputs, and the numbering starts again at 0 for the outputs. An index
// is therefore unique only together with the last macro argument, 0 for an input and 1 for an
// output. The path text does not tell the direction: Input/pos_x is an output that passes the
// input x on. The third argument, the rate, is given again in the port tables below and has to be
// kept equal there by hand.
extern const VQ_ExtIORecord VQ_ExtList[] VQ_SECTION(".VQCO.extlist") = {
        VELMORA_EXT(0, "Input/Path controller gains/Kp_u", 0, 0),
        VELMORA_EXT(1, "Input/Path controller gains/Kp_psi", 0, 0),
        VELMORA_EXT(2, "Input/Path controller gains/Ki_psi", 0, 0),
        VELMORA_EXT(3, "Input/Path controller gains/Ki_u", 0, 0),
        VELMORA_EXT(4, "Input/Path controller gains/Kd_psi", 0, 0),
#ifndef VQ_VELMORA_REVISION_A
        VELMORA_EXT(5, "Input/Path controller gains/Delta", 0, 0),
#endif
        VELMORA_EXT(VI(6), "Input/reset", 0, 0),
        VELMORA_EXT(VI(7), "Input/Guidance system/u_r", 0, 0),
        VELMORA_EXT(VI(8), "Input/x", 0, 0),
        VELMORA_EXT(VI(9), "Input/y", 0, 0),
        VELMORA_EXT(VI(10), "Input/psi", 0, 0),
        VELMORA_EXT(VI(11), "Input/VSP_on", 1, 0),
        VELMORA_EXT(0, "Input/pos_x", 0, 1),
        VELMORA_EXT(1, "Input/pos_y", 0, 1),
        VELMORA_EXT(2, "Input/pos_psi", 0, 1),
        VELMORA_EXT(3, "alpha_VSP1", 0, 1),
        VELMORA_EXT(4, "alpha_VSP2", 0, 1),
        VELMORA_EXT(5, "omega_VSP1", 1, 1),
        VELMORA_EXT(6, "omega_VSP2", 1, 1),
        VELMORA_EXT(7, "u_BT", 1, 1),
        VELMORA_EXT(8, "u_VSP1", 0, 1),
        VELMORA_EXT(9, "u_VSP2", 0, 1),
        VELMORA_EXT(10, "Output/Guidance system/u_d", 0, 1),
        VELMORA_EXT(11, "Output/Navigation output/r_hat", 0, 1),
        VELMORA_EXT(12, "Output/Navigation output/u_hat", 0, 1),
        VELMORA_EXT(13, "Output/Navigation output/v_hat", 0, 1),
        VELMORA_EXT(14, "Output/Path controller/u_vsp", 0, 1),
        VELMORA_EXT(15, "Output/Path controller/delta", 0, 1),
        VELMORA_EXT(16, "Output/Path controller/i_path", 0, 1),
        VELMORA_EXT(17, "Output/Path controller/error_u", 0, 1),
        VELMORA_EXT(18, "Output/Path controller/error_psi", 0, 1),
        VELMORA_EXT(19, "Output/Path controller/psi_d", 0, 1),
        VELMORA_EXT(20, "Output/Path controller/WP_x", 0, 1),
        VELMORA_EXT(21, "Output/Path controller/WP_y", 0, 1),
#ifdef VQ_VELMORA_REVISION_A
        VELMORA_EXT(22, "Output/Path controller/WP_x1", 0, 1),
        VELMORA_EXT(23, "Output/Path controller/WP_y1", 0, 1),
#else
        VELMORA_EXT(22, "Output/Path controller/error_X", 0, 1),
        VELMORA_EXT(23, "Output/Path controller/error_Y", 0, 1),
#endif
        {-1, "", 0, 0, 0, 0, 0},
};

// With Delta present this is 12 inputs, 24 outputs and the closing record, 37 in total; revision A
// has 36. It tests the sum alone, while the port-table asserts below test the two counts
// separately.
static_assert(sizeof(VQ_ExtList) / sizeof(VQ_ExtList[0]) ==
              VELMORA_NUM_INPUTS + VELMORA_NUM_OUTPUTS + 1);

// One total for both directions, without the closing record. The split between inputs and outputs
// has to be read from the kind in the rows.
extern const int32_t VQ_ExtListSize VQ_SECTION(".VQCO.extlistsize") =
    VELMORA_NUM_INPUTS + VELMORA_NUM_OUTPUTS;

// Input k writes signal k.
#define VELMORA_IN(field, rate) {static_cast<int32_t>(offsetof(B_velmora_T, field)), 0, 0, rate}
// The position in this table is the input number, since an entry holds no index of its own. The
// order must therefore follow both the input rows of VQ_ExtList and the first signals of
// VQ_SigList. The compiler checks just the length, so two swapped entries would build and send
// values to the wrong signals. VSP_on is the one input at rate 1.
extern const VQ_InputPort velmora_InputPorts[] = {
    VELMORA_IN(Kp_u, 0),   VELMORA_IN(Kp_psi, 0), VELMORA_IN(Ki_psi, 0), VELMORA_IN(Ki_u, 0),
    VELMORA_IN(Kd_psi, 0),
#ifndef VQ_VELMORA_REVISION_A
    VELMORA_IN(Delta, 0),
#endif
    VELMORA_IN(reset, 0),  VELMORA_IN(u_r, 0),    VELMORA_IN(x, 0),      VELMORA_IN(y, 0),
    VELMORA_IN(psi, 0),    VELMORA_IN(VSP_on, 1),
};

// Keeps the start of the field and the element number apart, whereas VELMORA_SIG folds 8 * elem
// into the byte offset. r_hat is thus the offset of nu with element 2, not an offset 16 bytes
// further on. The source tag is fixed to the block outputs, so an output read from elsewhere has
// to be written out in full, as u_BT is.
#define VELMORA_OUT(field, elem, type, rate)                                                    \
  {VQ_SRC_BLOCK_OUTPUTS, static_cast<int32_t>(offsetof(B_velmora_T, field)), elem, type, rate}
// The position is the output number used in VQ_ExtList. Several outputs may read one field:
// Saturation feeds outputs 3 and 4, omega_VSP feeds 5 and 6, and u_vsp feeds 8, 9 and 14. The
// three velocity estimates take nu in the order 2, 0, 1, because the outputs are listed as r_hat,
// u_hat, v_hat. u_BT has no signal and is read from the parameter record, so it follows the
// parameter value.
extern const VQ_OutputPort velmora_OutputPorts[] = {
    VELMORA_OUT(x, 0, VELMORA_TC_DOUBLE, 0),           // pos_x
    VELMORA_OUT(y, 0, VELMORA_TC_DOUBLE, 0),           // pos_y
    VELMORA_OUT(psi, 0, VELMORA_TC_DOUBLE, 0),         // pos_psi
    VELMORA_OUT(Saturation, 0, VELMORA_TC_DOUBLE, 0),  // alpha_VSP1
    VELMORA_OUT(Saturation, 0, VELMORA_TC_DOUBLE, 0),  // alpha_VSP2
    VELMORA_OUT(omega_VSP, 0, VELMORA_TC_DOUBLE, 1),   // omega_VSP1
    VELMORA_OUT(omega_VSP, 0, VELMORA_TC_DOUBLE, 1),   // omega_VSP2
    {VQ_SRC_READ_PARAMS, static_cast<int32_t>(offsetof(P_velmora_T, u_BT_Value)), 0,
     VELMORA_TC_DOUBLE, 1},                                    // u_BT
    VELMORA_OUT(u_vsp, 0, VELMORA_TC_DOUBLE, 0),               // u_VSP1
    VELMORA_OUT(u_vsp, 0, VELMORA_TC_DOUBLE, 0),               // u_VSP2
    VELMORA_OUT(Integrator_pos_gui, 0, VELMORA_TC_DOUBLE, 0),  // u_d
    VELMORA_OUT(nu, 2, VELMORA_TC_DOUBLE_ELEMENT, 0),          // r_hat
    VELMORA_OUT(nu, 0, VELMORA_TC_DOUBLE_ELEMENT, 0),          // u_hat
    VELMORA_OUT(nu, 1, VELMORA_TC_DOUBLE_ELEMENT, 0),          // v_hat
    VELMORA_OUT(u_vsp, 0, VELMORA_TC_DOUBLE, 0),               // u_vsp
    VELMORA_OUT(Gain, 0, VELMORA_TC_DOUBLE, 0),                // delta
    VELMORA_OUT(k, 0, VELMORA_TC_DOUBLE, 0),                   // i_path
    VELMORA_OUT(e_u, 0, VELMORA_TC_DOUBLE, 0),                 // error_u
    VELMORA_OUT(e_psi, 0, VELMORA_TC_DOUBLE, 0),               // error_psi
    VELMORA_OUT(psi_d, 0, VELMORA_TC_DOUBLE, 0),               // psi_d
    VELMORA_OUT(WP_x, 0, VELMORA_TC_DOUBLE, 0),                // WP_x
    VELMORA_OUT(WP_y, 0, VELMORA_TC_DOUBLE, 0),                // WP_y
    VELMORA_OUT(error_X, 0, VELMORA_TC_DOUBLE, 0),             // error_X (WP_x1 in revision A)
    VELMORA_OUT(error_Y, 0, VELMORA_TC_DOUBLE, 0),             // error_Y (WP_y1 in revision A)
};

// The binding passes this table as a bare pointer with VELMORA_NUM_INPUTS beside it, so a length
// that differed from the constant would leave ports out or read past the end.
static_assert(sizeof(velmora_InputPorts) / sizeof(velmora_InputPorts[0]) == VELMORA_NUM_INPUTS);
// Covers the staging array too: vq_extout is sized by the same constant, which gives it one double
// per output entry.
static_assert(sizeof(velmora_OutputPorts) / sizeof(velmora_OutputPorts[0]) == VELMORA_NUM_OUTPUTS);

// Output staging record (the initialiser makes this a definition).
double vq_extout[VELMORA_NUM_OUTPUTS] = {};

// ---------------------------------------------------------------------------
// Storage type of each type code of this model.
extern const VQ_StorageType velmora_TypeCodes[] = {
    VQ_COMMON_TYPE_CODES,  // 0 to 21
    VQ_ST_DOUBLE,   // 22 WP data
    VQ_ST_DOUBLE,   // 23
    VQ_ST_NONE,     // 24
    VQ_ST_NONE,     // 25
    VQ_ST_NONE,     // 26
    VQ_ST_NONE,     // 27
    VQ_ST_NONE,     // 28
    VQ_ST_NONE,     // 29
    VQ_ST_NONE,     // 30
    VQ_ST_DOUBLE,   // 31 scalar double parameter
    VQ_ST_DOUBLE,   // 32 Memory3/X0
    VQ_ST_UINT32,   // 33 DelayLength
    VQ_ST_DOUBLE,   // 34
    VQ_ST_UINT32,   // 35
    VQ_ST_NONE,     // 36
};

// A type code is an index into this table, so the unused codes need their VQ_ST_NONE entries.
// Dropping the one at 30 would move each later entry down by one, and code 33, the delay length,
// would then be read as a double instead of a uint32. The 22 common codes and the 15 entries from
// 22 to 36 make 37.
static_assert(sizeof(velmora_TypeCodes) / sizeof(velmora_TypeCodes[0]) == VQ_TYPE_CODE_COUNT);

// ---------------------------------------------------------------------------
// Simulation-state item lists.
#define VELMORA_DW_ROW(name, ...) VQ_SNAPSHOT_ROW(DW_velmora_T, "&velmora_DW." name, __VA_ARGS__)
// Builds the row for a port's single double, using the port name both as text and as the start of
// the member name: port p gives the text p_DWORK1 and the member p_DWORK1. The comma is part of
// the macro because the port lists apply it port after port, and the table puts no comma after
// them.
#define VELMORA_DWORK1_ROW(p) VELMORA_DW_ROW(#p "_DWORK1", p##_DWORK1, 1, VELMORA_TC_DOUBLE),
// The second row of the same port, 13 items instead of one. Together the two macros add 14 items
// per port to the total checked below.
#define VELMORA_DWORK2_ROW(p) VELMORA_DW_ROW(#p "_DWORK2", p##_DWORK2, 13, VELMORA_TC_PORT_BYTES),
// Has no comma of its own, unlike the two port macros, so the table writes one after each use. The
// name prefix goes in as a separate argument, while VELMORA_DW_ROW joins it to the name itself.
#define VELMORA_IWORK_ROWS(f) VQ_TOFILE_IWORK_ROWS(DW_velmora_T, "&velmora_DW.", f)
// Continuous states are named by the bare field name, without the &velmora_DW. prefix that the
// discrete rows carry.
#define VELMORA_X_ROW(field) VQ_SNAPSHOT_ROW(X_velmora_T, #field, field, 1, VELMORA_TC_DOUBLE)

extern const VQ_SnapshotRow velmora_ContRows[] = {
    VELMORA_X_ROW(Integrator_CSTATE),
    VELMORA_X_ROW(Integrator_pos_gui_CSTATE),
    VELMORA_X_ROW(Integrator2_CSTATE),
    VELMORA_X_ROW(Integrator_vel_gui_CSTATE),
};

// The binding passes VELMORA_NUM_CONT_STATES for two adjacent counts. One constant can serve for
// both because each row here holds a single double, so rows and items are equal in number; a state
// with several elements would need the two kept apart, as is done for the discrete rows.
static_assert(sizeof(velmora_ContRows) / sizeof(velmora_ContRows[0]) == VELMORA_NUM_CONT_STATES);

// The port lists are run twice, first for the DWORK1 doubles and later for the 13-item DWORK2
// rows, so the two rows of one port lie far apart. Memory3_PreviousInput stands between the two
// port groups in the first run. Moving a row leaves the item total unchanged, so the asserts below
// do not notice a changed order. constexpr is needed because velmora_disc_items walks the table
// during compilation.
extern constexpr VQ_SnapshotRow velmora_DiscRows[] = {
    VELMORA_DW_ROW("Delay_DSTATE", Delay_DSTATE, 3, VELMORA_TC_DOUBLE_ELEMENT),
    VELMORA_FIRST_PORTS(VELMORA_DWORK1_ROW)
    VELMORA_DW_ROW("Memory3_PreviousInput", Memory3_PreviousInput, 3, VELMORA_TC_DOUBLE_ELEMENT),
    VELMORA_SECOND_PORTS(VELMORA_DWORK1_ROW)
    VELMORA_DW_ROW("i", i, 1, VELMORA_TC_DOUBLE),
    VELMORA_DW_ROW("ToFile_PWORK", ToFile_PWORK, 1, VELMORA_TC_POINTER),
    VELMORA_DW_ROW("nu_hat_PWORK", nu_hat_PWORK, 1, VELMORA_TC_POINTER),
    VELMORA_DW_ROW("ToFile1_PWORK", ToFile1_PWORK, 1, VELMORA_TC_POINTER),
    VELMORA_DW_ROW("ToFile3_PWORK", ToFile3_PWORK, 1, VELMORA_TC_POINTER),
    VELMORA_DW_ROW("ToFile2_PWORK", ToFile2_PWORK, 1, VELMORA_TC_POINTER),
    VELMORA_DW_ROW("ToFile5_PWORK", ToFile5_PWORK, 1, VELMORA_TC_POINTER),
    VELMORA_DW_ROW("ToFile4_PWORK", ToFile4_PWORK, 1, VELMORA_TC_POINTER),
    VELMORA_DW_ROW("VQCorvaneSignalProbe_DWORK2", VQCorvaneSignalProbe_DWORK2,
                   1, VELMORA_TC_PROBE_INT32),
    VELMORA_DW_ROW("Integrator_IWORK.IcNeedsLoading", Integrator_IWORK.IcNeedsLoading,
                   1, VELMORA_TC_IC_FLAG),
    VELMORA_DW_ROW("Integrator_pos_gui_IWORK.IcNeedsLoading",
                   Integrator_pos_gui_IWORK.IcNeedsLoading, 1, VELMORA_TC_IC_FLAG),
    VELMORA_DW_ROW("Integrator2_IWORK.IcNeedsLoading", Integrator2_IWORK.IcNeedsLoading,
                   1, VELMORA_TC_IC_FLAG),
    VELMORA_DW_ROW("Integrator_vel_gui_IWORK.IcNeedsLoading",
                   Integrator_vel_gui_IWORK.IcNeedsLoading, 1, VELMORA_TC_IC_FLAG),
    VELMORA_IWORK_ROWS(ToFile_IWORK),
    VELMORA_IWORK_ROWS(nu_hat_IWORK),
    VELMORA_IWORK_ROWS(ToFile1_IWORK),
    VELMORA_IWORK_ROWS(ToFile3_IWORK),
    VELMORA_IWORK_ROWS(ToFile2_IWORK),
    VELMORA_IWORK_ROWS(ToFile5_IWORK),
    VELMORA_IWORK_ROWS(ToFile4_IWORK),
    VELMORA_FIRST_PORTS(VELMORA_DWORK2_ROW)
    VELMORA_SECOND_PORTS(VELMORA_DWORK2_ROW)
    VELMORA_DW_ROW("VQCorvaneSignalProbe_DWORK1", VQCorvaneSignalProbe_DWORK1,
                   13, VELMORA_TC_PORT_BYTES),
    VELMORA_DW_ROW("VQCorvaneSignalProbe_DWORK3", VQCorvaneSignalProbe_DWORK3,
                   56, VELMORA_TC_PROBE_BYTES),
};

// Counts rows, not items, and follows the table by itself when a row is added. Being an
// enumerator, it is a constant without storage that the binding can use directly.
enum { VELMORA_NUM_DISC_ROWS = sizeof(velmora_DiscRows) / sizeof(velmora_DiscRows[0]) };

// Adds up the elements behind the rows: Delay_DSTATE counts 3 and the last probe row 56, though
// each is one row. The binding carries this total next to the row count, so the two must not be
// swapped.
consteval int32_t velmora_disc_items() {
  int32_t n = 0;
  for (const VQ_SnapshotRow &r : velmora_DiscRows) n += r.count;
  return n;
}
#ifdef VQ_VELMORA_REVISION_A
// Exactly 14 below the other total, which is what one port contributes: 1 item from its DWORK1 row
// and 13 from its DWORK2 row. That fits the Delta input, which this revision does not have.
static_assert(velmora_disc_items() == 592, "592 discrete snapshot items");
#else
// The total is written out as a number so that a change in the port lists or in an item count
// stops the build instead of quietly changing the size of the snapshot. Adding one more port with
// both rows would make it 620.
static_assert(velmora_disc_items() == 606, "606 discrete snapshot items");
#endif

// ---------------------------------------------------------------------------
// Binding.
extern const VQ_ModelBinding VQ_Model = {
    "velmora",
    "velmora.mat",
    velmora,
    velmora_initialize,
    velmora_output,
    velmora_update,
    velmora_terminate,
    reinterpret_cast<uint8_t *>(rtParameter),
    reinterpret_cast<const uint8_t *>(&velmora_P),
    static_cast<uint32_t>(sizeof(P_velmora_T)),
    velmora_TypeCodes,
    velmora_InputPorts,
    VELMORA_NUM_INPUTS,
    velmora_OutputPorts,
    VELMORA_NUM_OUTPUTS,
    vq_extout,
    velmora_ContRows,
    VELMORA_NUM_CONT_STATES,
    VELMORA_NUM_CONT_STATES,
    velmora_DiscRows,
    VELMORA_NUM_DISC_ROWS,
    velmora_disc_items(),
};

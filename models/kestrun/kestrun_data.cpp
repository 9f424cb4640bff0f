// Default parameter image of kestrun, its layout table and the two run-time
// parameter copies.
#include "framework/vq_tables.h"
#include "models/kestrun/kestrun.h"

// The image as the model code reads it, every field at its default value.
VQ_EXPORT const P_kestrun_T kestrun_P VQ_SECTION(".VQCO.defaultparams") __attribute__((aligned(8))) = {
#define KESTRUN_INIT_D(name, value) value,
#define KESTRUN_INIT_V(name, count, ...) {__VA_ARGS__},
#define KESTRUN_INIT_U(name, value) value,
    KESTRUN_PARAM_FIELDS(KESTRUN_INIT_D, KESTRUN_INIT_V, KESTRUN_INIT_U)
#undef KESTRUN_INIT_D
#undef KESTRUN_INIT_V
#undef KESTRUN_INIT_U
};

// Layout table: {record size, 1, 0}, then {element size, element count,
// storage code} per field in record order (storage code 0 double, 7 uint32).
VQ_EXPORT const int32_t P_kestrun_T_sizes[KESTRUN_NUM_PARAM_FIELDS + 1][3]
    VQ_SECTION(".VQCO.defaultparamsizes") = {
        {static_cast<int32_t>(sizeof(P_kestrun_T)), 1, 0},
        KESTRUN_PARAM_FIELDS(VQ_LAYOUT_DOUBLE, VQ_LAYOUT_VECTOR, VQ_LAYOUT_UINT32)
};

// Copy 0 and copy 1; the model reads rtParameter[READSIDE].
extern "C" {
P_kestrun_T rtParameter[2] __attribute__((aligned(8)));
}

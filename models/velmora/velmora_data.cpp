// Default parameter image of velmora, its layout table and the two run-time
// parameter copies.
#include "framework/vq_tables.h"
#include "models/velmora/velmora.h"

// The image as the model code reads it, every field at its default value.
const P_velmora_T velmora_P VQ_SECTION(".VQCO.defaultparams") __attribute__((aligned(8))) = {
#define VELMORA_INIT_D(name, value) value,
#define VELMORA_INIT_V(name, count, ...) {__VA_ARGS__},
#define VELMORA_INIT_U(name, value) value,
    VELMORA_PARAM_FIELDS(VELMORA_INIT_D, VELMORA_INIT_V, VELMORA_INIT_U)
#undef VELMORA_INIT_D
#undef VELMORA_INIT_V
#undef VELMORA_INIT_U
};

// Layout table: {record size, 1, 0}, then {element size, element count,
// storage code} per field in record order (storage code 0 double, 7 uint32).
const int32_t P_velmora_T_sizes[VELMORA_NUM_PARAM_FIELDS + 1][3]
    VQ_SECTION(".VQCO.defaultparamsizes") = {
        {static_cast<int32_t>(sizeof(P_velmora_T)), 1, 0},
        VELMORA_PARAM_FIELDS(VQ_LAYOUT_DOUBLE, VQ_LAYOUT_VECTOR, VQ_LAYOUT_UINT32)
};

// Copy 0 and copy 1; the model reads rtParameter[READSIDE].
P_velmora_T rtParameter[2] __attribute__((aligned(8)));

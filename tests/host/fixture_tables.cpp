// A program that carries descriptor tables like a module's, linked as a
// position-dependent executable: its text pointers are plain addresses in
// the file's data with no relocations, the form the reader must resolve by
// the pointer values alone.
#include "framework/vq_tables.h"

extern "C" {
// Three equal records, so a reader that takes any one of them reports the same version.
VQ_SECTION(".VQCO.APIVersion") const VQ_APIVersionRecord VQCO_APIversion[3] = {
    {2014, 0, 0, 0}, {2014, 0, 0, 0}, {2014, 0, 0, 0}};
VQ_SECTION(".VQCO.compiledmodelname") const char *const VQ_CompiledModelName = "fixture";
VQ_SECTION(".VQCO.builder") const char *const VQ_builder = "fixture builder";
VQ_SECTION(".VQCO.builderversion") const char *const VQ_BuilderVersion = "0.1";
// Nothing in this program refers to the constant, so the attribute keeps the compiler from
// dropping it. It names no section, unlike its neighbours.
__attribute__((used)) const char *const VQ_CompiledModelVersion = "9.87";

// The members sit at offsets 0, 8 and 32. VQ_ParamList repeats these by hand, so moving or
// resizing a member means editing that list and the sizes table too.
struct FixtureParams {
  double gain;
  double vec[3];
  uint32_t count;
};
VQ_SECTION(".VQCO.defaultparams") const FixtureParams fixture_P = {2.5, {-1.0, 0.125, 1e300}, 7};
// Row 0 covers the whole struct; the others follow its members as element size and count, so vec
// is 8 and 3.
VQ_SECTION(".VQCO.defaultparamsizes") const int32_t P_fixture_T_sizes[4][3] = {
    {static_cast<int32_t>(sizeof(FixtureParams)), 1, 0}, {8, 1, 0}, {8, 3, 0}, {4, 1, 7}};

// X0 has its dimensions at index 2 of VQ_ParamDimList, which gives 1 by 3.
VQ_SECTION(".VQCO.paramlist") const VQ_ParamRecord VQ_ParamList[3] = {
    {0, "fixture/Gain/Gain", 0, 31, 1, 2, 0, 0},
    {1, "fixture/Memory/X0", 8, 32, 3, 2, 2, 0},
    {2, "fixture/Delay/DelayLength", 32, 34, 1, 2, 4, 0}};
VQ_SECTION(".VQCO.paramlistsize") const int32_t VQ_ParamListSize = 3;
VQ_SECTION(".VQCO.paramdimlist") const int32_t VQ_ParamDimList[6] = {1, 1, 1, 3, 1, 1};

// The entry starting with -1 ends the list and is not counted in VQ_SigListSize.
VQ_SECTION(".VQCO.siglist") const VQ_SignalRecord VQ_SigList[2] = {
    {0, "fixture/Integrator", 1, "s(1,2)", 8, 0, 17, 1, 2, 0, 0},
    {-1, "", -1, "", 0, 0, 0, 0, 0, 0, 0}};
VQ_SECTION(".VQCO.siglistsize") const int32_t VQ_SigListSize = 1;
VQ_SECTION(".VQCO.sigdimlist") const int32_t VQ_SigDimList[2] = {1, 1};

VQ_SECTION(".VQCO.extlist") const VQ_ExtIORecord VQ_ExtList[3] = {
    {0, "Input/u", 0, 0, 1, 1, 1}, {0, "Output/y", 1, 1, 1, 1, 1}, {-1, "", 0, 0, 0, 0, 0}};
VQ_SECTION(".VQCO.extlistsize") const int32_t VQ_ExtListSize = 2;

VQ_SECTION(".VQCO.tasklist") const VQ_TaskRecord VQ_TaskList[1] = {{0, 0, 0.01, 0.0, 0.0}};
VQ_SECTION(".VQCO.numtasks") const int32_t VQ_NumTasks = 1;
}

// The tables are read from the linked file, so nothing has to run.
int main() { return 0; }

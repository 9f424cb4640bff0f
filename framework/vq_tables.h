// Record layouts of the descriptor tables that a controller module places in its
// .VQCO. sections, and of the model-side tables the framework walks (port
// entries, snapshot items). All integers are int32 and all texts pointers to
// constant zero-terminated text; on the 32-bit target the records are exactly
// 32, 44, 28 and 32 bytes.
#ifndef VQ_FRAMEWORK_TABLES_H
#define VQ_FRAMEWORK_TABLES_H

#include <cstddef>
#include <cstdint>

// Exported by name from the module (the rest of the module is hidden).
#define VQ_EXPORT extern "C" __attribute__((visibility("default")))
// Places a table in its named section and keeps it even when nothing refers to it.
#define VQ_SECTION(name) __attribute__((section(name), used))

struct VQ_ParamRecord {
  int32_t index;
  const char *name;
  int32_t byteOffset;
  int32_t dataType;
  int32_t width;
  int32_t numDims;
  int32_t dimListOffset;
  int32_t isComplex;
};

struct VQ_SignalRecord {
  int32_t index;
  const char *blockName;
  int32_t portNumber;
  const char *signalName;
  int32_t byteOffset;
  int32_t baseKind;
  int32_t dataType;
  int32_t width;
  int32_t numDims;
  int32_t dimListOffset;
  int32_t isComplex;
};

struct VQ_ExtIORecord {
  int32_t index;
  const char *name;
  int32_t sampleTimeIndex;
  int32_t kind;   // 0 input, 1 output
  int32_t width;
  int32_t dim0;
  int32_t dim1;
};

struct VQ_TaskRecord {
  int32_t taskId;
  int32_t reserved0;
  double stepSize;
  double offset;
  double reserved1;
};

struct VQ_APIVersionRecord {
  int32_t major;
  int32_t minor;
  int32_t fix;
  int32_t build;
};

#if defined(__powerpc__) && !defined(__powerpc64__)
static_assert(sizeof(VQ_ParamRecord) == 32, "parameter record is 32 bytes on the target");
static_assert(sizeof(VQ_SignalRecord) == 44, "signal record is 44 bytes on the target");
static_assert(sizeof(VQ_ExtIORecord) == 28, "external I/O record is 28 bytes on the target");
#endif
static_assert(sizeof(VQ_TaskRecord) == 32, "task record is 32 bytes");
static_assert(sizeof(VQ_APIVersionRecord) == 16, "API version record is 16 bytes");

// One parameter-list row of a model whose records all have two dimensions
// listed in record order (row k's dimensions start at entry 2k of the list).
#define VQ_PARAM_ROW(Record, idx, name, field, type, width)                                   \
  {idx, name, static_cast<int32_t>(offsetof(Record, field)), type, width, 2, 2 * (idx), 0}

// The four tunable parameters of one angle-wrap instance at `path`, whose
// fields in the parameter record are prefix_UpperSat, _LowerSat, _Gain, _Period.
#define VQ_WRAP_PARAM_ROWS(Record, first, path, prefix)                                       \
  VQ_PARAM_ROW(Record, first, path "/Saturation/UpperLimit", prefix##_UpperSat, 31, 1),       \
  VQ_PARAM_ROW(Record, first + 1, path "/Saturation/LowerLimit", prefix##_LowerSat, 31, 1),   \
  VQ_PARAM_ROW(Record, first + 2, path "/Gain/Gain", prefix##_Gain, 31, 1),                   \
  VQ_PARAM_ROW(Record, first + 3, path "/Constant/Value", prefix##_Period, 31, 1)

// External input port entry: where the host's input value k is written.
struct VQ_InputPort {
  int32_t blockOutputOffset;   // byte offset of the target field in the block-output record
  int32_t elementIndex;
  int32_t typeCode;
  int32_t sampleTimeIndex;
};

enum VQ_OutputSource : int32_t {
  VQ_SRC_BLOCK_OUTPUTS = 0,    // a field of the block-output record
  VQ_SRC_READ_PARAMS = 1,      // a field of the read-side parameter copy
};

// External output port entry: where the staged output value k comes from.
struct VQ_OutputPort {
  int32_t source;              // VQ_OutputSource
  int32_t byteOffset;          // of the field within its record
  int32_t elementIndex;
  int32_t typeCode;
  int32_t sampleTimeIndex;
};

// One row of a snapshot item list: `count` consecutive items sharing one name,
// item i being element i of the field at byteOffset in the work record (or in
// the continuous-state vector for the continuous group). The work record is the
// model's DW_<model>_T (its instance <model>_DW); its field names keep the
// block-work suffixes the items are named by: _DSTATE discrete states,
// _DWORK1/_DWORK2 a block's first and second work vectors, _IWORK integer work
// (ToFile counters, integrator load flags) and _PWORK pointer work (a ToFile
// block's open file, which a snapshot reads as NaN and never writes).
struct VQ_SnapshotRow {
  const char *name;
  int32_t byteOffset;
  int32_t count;
  int32_t typeCode;
};

// One snapshot row over field `field` of `Record` (the work record or the
// continuous-state vector), named `name`.
#define VQ_SNAPSHOT_ROW(Record, name, field, count, type)                                     \
  {name, static_cast<int32_t>(offsetof(Record, field)), count, type}

// The Count and Decimation items of one ToFile block's work field f, named
// prefix + "f.Count" and prefix + "f.Decimation" (int32, type code 20).
#define VQ_TOFILE_IWORK_ROWS(Record, prefix, f)                                                \
  VQ_SNAPSHOT_ROW(Record, prefix #f ".Count", f.Count, 1, 20),                                 \
      VQ_SNAPSHOT_ROW(Record, prefix #f ".Decimation", f.Decimation, 1, 20)

// Layout-table triples of the parameter record's field kinds: a scalar double,
// a double vector, a scalar uint32 ({element size, element count, storage code}).
#define VQ_LAYOUT_DOUBLE(name, value) {8, 1, 0},
#define VQ_LAYOUT_VECTOR(name, count, ...) {8, count, 0},
#define VQ_LAYOUT_UINT32(name, value) {4, 1, 7},

#endif

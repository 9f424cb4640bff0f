// The engine module's model-interface calls: lifecycle and stepping with the
// step semaphore, the error store, double-buffered parameters, signal probing,
// the external I/O description and the clock-tick snapshot.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define ENGINE_API extern "C"
#else
#include "engine/win_sem_posix.h"
// Default visibility keeps these calls exported from the shared library even when the build hides
// symbols by default.
#define ENGINE_API extern "C" __attribute__((visibility("default")))
#endif

#include "engine/engine_api.h"
#include "engine/engine_model.h"

namespace {

// Data type codes of the engine's tables.
enum : int32_t { kTypeDouble = 0, kTypeInt32 = 1 };

// A parameter is located by its byte offset inside EngineParams, not by an address, so one record
// serves both parameter copies.
struct ParamRecord {
  int32_t index;  // not used
  const char *name;
  int32_t byteOffset;
  int32_t dataType;
  int32_t width;
  int32_t numDims;
  int32_t dimListOffset;
  int32_t isComplex;
};

// A signal has a single storage place, so its record holds an absolute address. The table is not
// const because initialisation writes the addresses again.
struct SignalRecord {
  int32_t index;  // not used
  const char *blockPath;
  int32_t portNumber;
  const char *signalName;
  void *address;
  int32_t baseSelector;  // not used
  int32_t dataType;
  int32_t width;
  int32_t numDims;
  int32_t dimListOffset;
  int32_t isComplex;
};

struct ExtIORecord {
  int32_t index;  // not used; -1 ends the table
  const char *name;
  int32_t taskId;
  int32_t kind;  // 0 input, 1 output
  int32_t width;
  int32_t dimX;
  int32_t dimY;
};

constexpr int32_t kNumParams = 11;
constexpr int32_t kNumSignals = 3;
constexpr int32_t kNumExtIO = 4;
constexpr int32_t kNumInputs = 2;
constexpr int32_t kNumOutputs = 2;
constexpr int32_t kNumTasks = 1;

// The position in this table is the parameter index that the interface calls use, so reordering
// the rows renumbers the parameters for the host. The second to last number of each row is the
// offset into paramDimList, two entries per row: row 3 (b11) starts at 6.
const ParamRecord paramTable[kNumParams] = {
    {0, "engine/a11", offsetof(EngineParams, a11), kTypeDouble, 1, 2, 0, 0},
    {0, "engine/a12", offsetof(EngineParams, a12), kTypeDouble, 1, 2, 2, 0},
    {0, "engine/a21", offsetof(EngineParams, a21), kTypeDouble, 1, 2, 4, 0},
    {0, "engine/b11", offsetof(EngineParams, b11), kTypeDouble, 1, 2, 6, 0},
    {0, "engine/c12", offsetof(EngineParams, c12), kTypeDouble, 1, 2, 8, 0},
    {0, "engine/idle speed (RPM)", offsetof(EngineParams, idleSpeed), kTypeDouble, 1, 2, 10, 0},
    {0, "engine/red line speed (RPM)", offsetof(EngineParams, redLineSpeed), kTypeDouble, 1, 2, 12,
     0},
    {0, "engine/temperature time constant (s)", offsetof(EngineParams, temperatureTimeConstant),
     kTypeDouble, 1, 2, 14, 0},
    {0, "engine/environment temperature (C)", offsetof(EngineParams, environmentTemperature),
     kTypeDouble, 1, 2, 16, 0},
    {0, "engine/operating temperature delta (C)",
     offsetof(EngineParams, operatingTemperatureDelta), kTypeDouble, 1, 2, 18, 0},
    {0, "engine/redline temperature delta (C)", offsetof(EngineParams, redlineTemperatureDelta),
     kTypeDouble, 1, 2, 20, 0},
};

// 11 parameters with 2 dimensions each give 22 entries. A parameter with another shape needs its
// width, numDims and the offsets of the later rows kept in step.
const int32_t paramDimList[22] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// The addresses are set again at every initialisation; the initial values
// only keep a probe before initialisation from reading through null.
SignalRecord signalTable[kNumSignals] = {
    {0, "engine/rpm", 0, "RPM", &rpmSignal, 0, kTypeDouble, 1, 2, 0, 0},
    {0, "engine/temperature", 0, "Temperature", &temperatureState, 0, kTypeDouble, 1, 2, 2, 0},
    {0, "engine/engineOn", 0, "EngineOn", &commandOn, 0, kTypeInt32, 1, 2, 4, 0},
};

const int32_t signalDimList[6] = {1, 1, 1, 1, 1, 1};

// The inputs come before the outputs, and the extra last row is the end marker. VQRT_GetExtIOSpec
// stops at kNumExtIO and so never delivers the marker.
const ExtIORecord extIOTable[kNumExtIO + 1] = {
    {0, "command_RPM", 0, 0, 1, 1, 1},
    {0, "command_EngineOn", 0, 0, 1, 1, 1},
    {0, "RPM", 0, 1, 1, 1, 1},
    {0, "EngineTemp", 0, 1, 1, 1, 1},
    {-1, "", 0, 0, 0, 0, 0},
};

const char kModelName[] = "engine";
const char kBuildText[] = "Custom Engine Model";
const char kClockTickName[] = "clockTick0";

const char kMsgSemaphore[] = "Failed to create semaphore.";
const char kMsgSchedule[] =
    "Each call to Schedule() MUST be followed by a call to ModelUpdate() before Schedule() is "
    "called again.";
const char kMsgUpdate[] = "Model Update Failed";
const char kMsgProbe[] = "SignalProbe should only be called between ScheduleTasks and PostOutputs";

// Module state.
EngineParams paramCopies[2];
// Index, 0 or 1, of the copy that a step and VQRT_GetParameter read; 1 - readSide is the copy that
// VQRT_SetParameter fills. It changes only in a commit, while the semaphore is held.
int32_t readSide;
// Set by a refused VQRT_SetParameter and kept until the next commit or initialisation, so one bad
// write marks the whole transaction as failed.
int32_t paramSetFailed;
double simTime;
// 1 between a VQRT_Schedule that ran a step and the VQRT_ModelUpdate that completes it, otherwise
// 0.
int32_t stepPending;
// Has one permit, held from VQRT_Schedule until VQRT_ModelUpdate. A commit takes the same permit,
// so the copies cannot switch while a step is pending.
HANDLE stepSemaphore;
const char *firstError;

// Keeps the first error recorded since the module was loaded.
void recordError(const char *text) {
  // Only the pointer is stored, so the text must outlive the call; the callers pass constant
  // arrays. Later errors are dropped.
  if (firstError == nullptr) firstError = text;
}

int32_t textLength(const char *text) { return static_cast<int32_t>(std::strlen(text)); }

// Delivers `source` into a host buffer: min(space, length) characters, no
// terminator; a space of 0 or less copies nothing and stays unchanged.
void copyText(char *buffer, int32_t *length, const char *source) {
  if (buffer == nullptr || length == nullptr || *length <= 0) return;
  const int32_t n = textLength(source);
  // On entry length is the space, on return the number of characters delivered. For "engine", a
  // space of 10 becomes 6, while a space of 4 stays 4 and the buffer receives "engi".
  if (n < *length) *length = n;
  std::memcpy(buffer, source, static_cast<size_t>(*length));
}

// Writes the dimensions of a table record when asked for: a count given with
// room for every dimension (and an array) becomes the number of dimensions and
// the array receives them; any other given count becomes 0.
void copyDims(int32_t *dims, int32_t *numDims, const int32_t *dimList, int32_t offset,
              int32_t count) {
  if (numDims == nullptr) return;
  // With a count of 2, a given 2 or more delivers both dimensions and becomes 2; a given 1 becomes
  // 0 and leaves the array untouched.
  if (dims != nullptr && *numDims >= count) {
    *numDims = count;
    for (int32_t i = 0; i < count; ++i) dims[i] = dimList[offset + i];
  } else {
    *numDims = 0;
  }
}

double notANumber() {
  // A double with all bits set is a quiet NaN in the IEEE 754 format.
  const uint64_t bits = ~static_cast<uint64_t>(0);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double readValue(const void *address, int32_t element, int32_t dataType) {
  const unsigned char *p = static_cast<const unsigned char *>(address);
  if (dataType == kTypeDouble) {
    double value;
    // Copying the bytes avoids any demand on the alignment or declared type of the source. The
    // element counts in units of the data type, here 8 bytes.
    std::memcpy(&value, p + element * 8, sizeof value);
    return value;
  }
  if (dataType == kTypeInt32) {
    int32_t value;
    std::memcpy(&value, p + element * 4, sizeof value);
    return static_cast<double>(value);
  }
  return notANumber();
}

// Counterpart of readValue: returns 0 after a write and 1, with nothing written, for an unknown
// data type. Neither function checks the element, so the caller must compare it with the record's
// width first.
int32_t writeValue(void *address, int32_t element, double value, int32_t dataType) {
  unsigned char *p = static_cast<unsigned char *>(address);
  if (dataType == kTypeDouble) {
    std::memcpy(p + element * 8, &value, sizeof value);
    return 0;
  }
  if (dataType == kTypeInt32) {
    const int32_t converted = engine_toInt32(value);
    std::memcpy(p + element * 4, &converted, sizeof converted);
    return 0;
  }
  return 1;
}

// A signal's identifier, block path ":" port + 1, into `out` (terminated).
void formatSignalIdentifier(const SignalRecord &record, char *out, size_t space) {
  // Each append tests n + 1 < space, which reserves the last byte for the terminator; a long path
  // is cut instead of overrunning. space must be at least 1. Path "engine/rpm" with port 0 gives
  // "engine/rpm:1".
  size_t n = 0;
  for (const char *c = record.blockPath; *c != '\0' && n + 1 < space; ++c) out[n++] = *c;
  if (n + 1 < space) out[n++] = ':';
  char digits[12];
  int32_t d = 0;
  // Unsigned arithmetic keeps the + 1 defined even for the largest port number. The digits come
  // out lowest first and are then appended in reverse; a 32-bit number has at most 10, so 12
  // places suffice.
  uint32_t number = static_cast<uint32_t>(record.portNumber) + 1u;
  do {
    digits[d++] = static_cast<char>('0' + number % 10u);
    number /= 10u;
  } while (number != 0u && d < 12);
  while (d > 0 && n + 1 < space) out[n++] = digits[--d];
  out[n] = '\0';
}

// The decimal number at the start of `text` as atoi reads it (leading blanks,
// an optional sign, digits up to the first non-digit), without overflow.
int64_t readNumber(const char *text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = (*text++ == '-');
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Further digits are skipped once the value reaches 2^40, so the product cannot overflow 64
    // bits. The capped value is no longer the number written, but it is still far above any 32-bit
    // port number + 1 and so matches no signal.
    if (value < (static_cast<int64_t>(1) << 40)) value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle, stepping and errors.

ENGINE_API int32_t VQRT_InitializeModel(double, double *baseStep, int32_t *numInputPorts,
                                        int32_t *numOutputPorts, int32_t *numTasks) {
  paramSetFailed = 0;
  simTime = 0.0;
  // Both copies start from the defaults, so the model starts correctly whichever side readSide
  // selects, and a first commit that changes one parameter leaves the others at their defaults.
  paramCopies[0] = engine_defaultParams;
  paramCopies[1] = engine_defaultParams;
  // Initial count 1 and maximum 1: the permit is free, so the first VQRT_Schedule does not block.
  stepSemaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
  if (stepSemaphore == nullptr) recordError(kMsgSemaphore);
  VQRT_GetModelSpec(nullptr, nullptr, baseStep, numInputPorts, numOutputPorts, numTasks);
  signalTable[0].address = &rpmSignal;
  signalTable[1].address = &temperatureState;
  signalTable[2].address = &commandOn;
  engine_initialize(&paramCopies[readSide]);
  return 0;
}

ENGINE_API int32_t VQRT_FinalizeModel(void) {
  if (stepSemaphore != nullptr) CloseHandle(stepSemaphore);
  // A closed handle is never used again (a later call must not reach an object
  // that has since been given the same handle value).
  stepSemaphore = nullptr;
  return 0;
}

ENGINE_API int32_t VQRT_Schedule(const double *inputs, double *outputs, double *time) {
  // The time reported belongs to the step about to run; it advances only in VQRT_ModelUpdate. It
  // is delivered even when the call is refused.
  if (time != nullptr) *time = simTime;
  if (stepPending != 0) {
    // Refused before any wait: the caller holds the semaphore itself.
    recordError(kMsgSchedule);
    return 1;
  }
  // Blocks while a commit is switching the copies. readSide is read only after this wait, so the
  // whole step works on one consistent parameter set.
  WaitForSingleObject(stepSemaphore, INFINITE);
  engine_step(inputs, outputs, &paramCopies[readSide]);
  // The permit is deliberately still held on return; VQRT_ModelUpdate releases it. Until then the
  // signals can be probed and a commit waits.
  stepPending += 1;
  return 0;
}

// Completes the step that VQRT_Schedule started. The result is the number of steps still pending,
// which is 0 on both branches, so a call without a pending step shows only in the error store.
ENGINE_API int32_t VQRT_ModelUpdate(void) {
  if (stepPending != 0) {
    stepPending -= 1;
    // Time moves on before the permit is released, so it is already up to date when a waiting
    // commit continues.
    simTime = simTime + engine_stepSize;
    ReleaseSemaphore(stepSemaphore, 1, nullptr);
  } else {
    recordError(kMsgUpdate);
  }
  return stepPending;
}

// Returns 1 whenever an error is stored, even if the buffer cannot take the text, and 0 otherwise.
// Reading does not clear the error, so every later call reports it again.
ENGINE_API int32_t VQRT_ModelError(char *buffer, int32_t *length) {
  if (firstError == nullptr) {
    if (length != nullptr) *length = 0;
    return 0;
  }
  if (buffer == nullptr || length == nullptr || *length <= 0) return 1;
  copyText(buffer, length, firstError);
  return 1;
}

ENGINE_API int32_t VQRT_GetModelSpec(char *name, int32_t *nameLength, double *baseStep,
                                     int32_t *numInputPorts, int32_t *numOutputPorts,
                                     int32_t *numTasks) {
  if (name != nullptr && nameLength != nullptr && *nameLength > 0) {
    copyText(name, nameLength, kModelName);
    // copyText has reduced nameLength to the characters delivered, so the loop changes only those
    // and never reads the unset rest of the buffer.
    for (int32_t i = 0; i < *nameLength; ++i) {
      if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
    }
  }
  if (baseStep != nullptr) *baseStep = engine_stepSize;
  if (numInputPorts != nullptr) *numInputPorts = kNumInputs;
  if (numOutputPorts != nullptr) *numOutputPorts = kNumOutputs;
  if (numTasks != nullptr) *numTasks = kNumTasks;
  return 0;
}

ENGINE_API int32_t VQRT_GetBuildInfo(char *detail, int32_t *length) {
  if (detail == nullptr || length == nullptr) return 1;
  const int32_t withTerminator = textLength(kBuildText) + 1;
  // Unlike copyText, this counts the terminator. The text has 19 characters, so a space of 20 or
  // more returns 20 and a terminated string; a space of 10 keeps 10 and receives the first 10
  // characters without a terminator.
  if (*length >= withTerminator) {
    *length = withTerminator;
    std::memcpy(detail, kBuildText, static_cast<size_t>(withTerminator));
  } else if (*length > 0) {
    std::memcpy(detail, kBuildText, static_cast<size_t>(*length));
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Parameters.

ENGINE_API int32_t VQRT_GetParameterIndices(int32_t *indices, int32_t *count) {
  if (indices == nullptr || count == nullptr) return 0;
  int32_t n = 0;
  // Delivers as many indices as fit, in ascending order: a count of 4 gives 0 to 3, a count above
  // 11 becomes 11, and a count of 0 or less becomes 0.
  while (n < kNumParams && n < *count) {
    indices[n] = n;
    ++n;
  }
  *count = n;
  return 0;
}

// Describes one parameter. An index from 0 up selects it directly; a negative index looks it up by
// the name in identifier and writes the index found back. Returns 0 on success; a null index, an
// unknown name or an index past the end returns the number of parameters.
ENGINE_API int32_t VQRT_GetParameterSpec(int32_t *index, char *identifier,
                                         int32_t *identifierLength, char *name,
                                         int32_t *nameLength, int32_t *dataType, int32_t *dims,
                                         int32_t *numDims) {
  if (index == nullptr) return kNumParams;
  int32_t i = *index;
  if (i < 0) {
    if (identifier == nullptr || identifierLength == nullptr || *identifierLength < 1) {
      return kNumParams;
    }
    int32_t found = -1;
    for (int32_t r = 0; r < kNumParams && found < 0; ++r) {
      // The comparison runs to the terminator, so the caller's identifier must be terminated;
      // identifierLength does not limit it.
      if (std::strcmp(identifier, paramTable[r].name) == 0) found = r;
    }
    if (found < 0) return kNumParams;
    *index = found;
    i = found;
  }
  if (i >= kNumParams) return kNumParams;
  const ParamRecord &record = paramTable[i];
  // The name also serves as the identifier, so both buffers receive the same text, each cut to its
  // own space. After a lookup this overwrites the caller's search text.
  copyText(identifier, identifierLength, record.name);
  copyText(name, nameLength, record.name);
  if (dataType != nullptr) *dataType = record.dataType;
  copyDims(dims, numDims, paramDimList, record.dimListOffset, record.numDims);
  return 0;
}

// Reads the copy that the steps use, so a value passed to VQRT_SetParameter is not visible here
// before its commit. A bad index or element returns 1 and leaves value unchanged.
ENGINE_API int32_t VQRT_GetParameter(int32_t index, int32_t element, double *value) {
  if (index < 0 || index >= kNumParams) return 1;
  const ParamRecord &record = paramTable[index];
  if (element < 0 || element >= record.width) return 1;
  const unsigned char *live = reinterpret_cast<const unsigned char *>(&paramCopies[readSide]);
  const double v = readValue(live + record.byteOffset, element, record.dataType);
  if (value != nullptr) *value = v;
  return 0;
}

// Parameters change in transactions: calls with an index from 0 up collect values, then a call
// with a negative index commits them together. Element and value are ignored in the commit.
ENGINE_API int32_t VQRT_SetParameter(int32_t index, int32_t element, double value) {
  if (index >= kNumParams) {
    paramSetFailed = 1;
    return 1;
  }
  if (index >= 0) {
    const ParamRecord &record = paramTable[index];
    if (element < 0 || element >= record.width) {
      paramSetFailed = 1;
      return 1;
    }
    // The write goes to the copy that no step reads, so it needs no semaphore and may happen while
    // a step is pending.
    unsigned char *write = reinterpret_cast<unsigned char *>(&paramCopies[1 - readSide]);
    return writeValue(write + record.byteOffset, element, value, record.dataType);
  }

  // Commit.
  if (paramSetFailed != 0) {
    // The accepted writes of the failed transaction take effect, without a
    // switch of copies; the caller is told that the transaction failed.
    WaitForSingleObject(stepSemaphore, INFINITE);
    // readSide stays as it is, so the live copy itself is overwritten; the permit must be held
    // here, or a running step could see a mixture of old and new values.
    paramCopies[readSide] = paramCopies[1 - readSide];
    ReleaseSemaphore(stepSemaphore, 1, nullptr);
    paramSetFailed = 0;
    return 1;
  }
  // Waits for a step in progress to be updated before switching copies.
  WaitForSingleObject(stepSemaphore, INFINITE);
  // The switch puts all the collected values into effect at once, for the next step.
  readSide = 1 - readSide;
  ReleaseSemaphore(stepSemaphore, 1, nullptr);
  // Brings the write side up to date, so that the next transaction starts from the current values.
  // Without it, setting a11 in one transaction and only a12 in the next would bring back the old
  // a11. It can follow the release because a step is handed only the read side.
  paramCopies[1 - readSide] = paramCopies[readSide];
  return 0;
}

// ---------------------------------------------------------------------------
// Signals.

ENGINE_API int32_t VQRT_GetSignalSpec(int32_t *index, char *identifier, int32_t *identifierLength,
                                      char *blockPath, int32_t *blockPathLength, int32_t *port,
                                      char *signalName, int32_t *signalNameLength,
                                      int32_t *dataType, int32_t *dims, int32_t *numDims) {
  // Follows the index rules of VQRT_GetParameterSpec: negative means lookup, and the number of
  // signals is returned on failure.
  if (index == nullptr) return kNumSignals;
  int32_t i = *index;
  if (i < 0) {
    // Lookup by identifier: block path, the last colon, port number + 1. The
    // caller's text is only read, never cut.
    if (identifier == nullptr || identifierLength == nullptr || *identifierLength < 1) {
      return kNumSignals;
    }
    // The last colon is used so that a block path may itself contain colons. An empty path, with
    // the colon in first place, is refused.
    const char *colon = std::strrchr(identifier, ':');
    if (colon == nullptr || colon == identifier) return kNumSignals;
    const size_t pathLength = static_cast<size_t>(colon - identifier);
    const int64_t number = readNumber(colon + 1);
    int32_t found = -1;
    for (int32_t r = 0; r < kNumSignals && found < 0; ++r) {
      const SignalRecord &record = signalTable[r];
      // The lengths are compared first because the path in the caller's text ends at a colon, not
      // at a terminator; a mere prefix such as "engine/r:1" does not match "engine/rpm".
      if (std::strlen(record.blockPath) == pathLength &&
          std::memcmp(record.blockPath, identifier, pathLength) == 0 &&
          static_cast<int64_t>(record.portNumber) + 1 == number) {
        found = r;
      }
    }
    if (found < 0) return kNumSignals;
    *index = found;
    i = found;
  }
  if (i >= kNumSignals) return kNumSignals;
  const SignalRecord &record = signalTable[i];
  // The longest identifier of the table, "engine/temperature:1", takes 21 bytes with its
  // terminator. A longer path would be cut by the formatting.
  char formatted[64];
  formatSignalIdentifier(record, formatted, sizeof formatted);
  copyText(identifier, identifierLength, formatted);
  copyText(blockPath, blockPathLength, record.blockPath);
  if (port != nullptr) *port = record.portNumber;
  copyText(signalName, signalNameLength, record.signalName);
  if (dataType != nullptr) *dataType = record.dataType;
  copyDims(dims, numDims, signalDimList, record.dimListOffset, record.numDims);
  return 0;
}

ENGINE_API int32_t VQRT_ProbeSignals(const int32_t *indices, int32_t count, double *values,
                                     int32_t *length) {
  // The error is only recorded; the values are still read and delivered, as they stand at that
  // moment.
  if (stepPending == 0) recordError(kMsgProbe);
  if (length == nullptr) return 0;
  const int32_t space = values != nullptr ? *length : 0;
  if (indices == nullptr) count = 0;
  int32_t written = 0;
  // The first index is not looked up as a signal: it is echoed in values[0], followed by 0.0.
  // Signals start at the second index, so indices {0, 0, 2} with enough space give 0, 0.0, the rpm
  // and the engine-on value, 4 in all. With a space below 2 nothing is written.
  if (space > 1 && count > 0) {
    values[0] = static_cast<double>(indices[0]);
    values[1] = 0.0;
    written = 2;
  }
  for (int32_t k = 1; k < count && written < space; ++k) {
    const int32_t s = indices[k];
    // A negative index ends the list early, while one past the table is skipped without leaving a
    // gap, so the values after it move forward.
    if (s < 0) break;
    if (s >= kNumSignals) continue;
    const SignalRecord &record = signalTable[s];
    for (int32_t e = 0; e < record.width && written < space; ++e) {
      values[written++] = readValue(record.address, e, record.dataType);
    }
  }
  *length = written;
  return written;
}

// ---------------------------------------------------------------------------
// External I/O.

ENGINE_API int32_t VQRT_GetExtIOSpec(int32_t index, int32_t *outIndex, char *name,
                                     int32_t *taskId, int32_t *kind, int32_t *dims,
                                     int32_t *numDims) {
  // -1 asks for the number of entries; any index outside the entries is
  // refused the same way, with nothing written.
  if (index < 0 || index >= kNumExtIO) return kNumExtIO;
  const ExtIORecord &record = extIOTable[index];
  if (outIndex != nullptr) *outIndex = record.index;
  if (name != nullptr) {
    // The text already in the buffer gives its space; an empty text leaves
    // the buffer as it is.
    const size_t space = std::strlen(name);
    if (space >= 1) {
      // One place is kept for the terminator, because strncpy adds none when it cuts: a buffer
      // holding 5 characters receives "comm" for "command_RPM". A shorter name is padded with
      // zeros.
      std::strncpy(name, record.name, space - 1);
      name[space - 1] = '\0';
    }
  }
  if (taskId != nullptr) *taskId = record.taskId;
  if (kind != nullptr) *kind = record.kind;
  if (dims != nullptr && numDims != nullptr) {
    if (*numDims >= 2) {
      *numDims = 2;
      dims[0] = record.dimX;
      dims[1] = record.dimY;
    } else {
      *numDims = 0;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Simulation state: the snapshot carries the clock tick only.

ENGINE_API int32_t VQRT_GetSimState(int32_t *numContStates, char *, double *,
                                    int32_t *numDiscStates, char *, double *,
                                    int32_t *numClockTicks, char *clockNames,
                                    int32_t *clockValues) {
  // One negative count is enough to make this a size query: the three counts are set to 0
  // continuous states, 0 discrete states and 1 clock tick, and no data is written.
  if (numContStates != nullptr && numDiscStates != nullptr && numClockTicks != nullptr &&
      (*numContStates < 0 || *numDiscStates < 0 || *numClockTicks < 0)) {
    *numContStates = 0;
    *numDiscStates = 0;
    *numClockTicks = 1;
    return 0;
  }
  if (clockValues != nullptr && clockNames != nullptr) {
    // The tick is the simulation time converted to an integer, not a count of steps.
    clockValues[0] = engine_toInt32(simTime);
    // The copy includes the terminator, so clockNames needs room for at least 11 bytes.
    std::memcpy(clockNames, kClockTickName, sizeof kClockTickName);
  }
  return 0;
}

// Restores the simulation time alone; the engine's own states and the parameters keep their
// present values. The next VQRT_Schedule reports the restored time.
ENGINE_API int32_t VQRT_SetSimState(const double *, const double *, const int32_t *clockValues) {
  if (clockValues != nullptr) simTime = static_cast<double>(clockValues[0]);
  return 0;
}

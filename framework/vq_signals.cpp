// Signal service: the signal list queries (by position or by identifier
// "<block>:<port>" or "<block>:<port>/<signal name>") and probing of signal
// values between the two halves of a step.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/vq_errors.h"
#include "framework/vq_framework.h"
#include "framework/vq_model.h"
#include "framework/vq_sync.h"

// This unit's copy of the API version record.
__attribute__((section(".VQCO.APIVersion"), used)) static const VQ_APIVersionRecord
    kAPIVersionSignals = VQ_API_VERSION_INIT;

namespace {

// Segment tables of virtual signals (a signal made of pieces of other signals,
// base kind 2): source signal, first element and length of each piece. No model
// here has a virtual signal; the one entry is a zero placeholder.
enum { kNumVirtualEntries = 1 };
const int32_t kVirtualSources[kNumVirtualEntries] = {0};
const int32_t kVirtualOffsets[kNumVirtualEntries] = {0};
const int32_t kVirtualLengths[kNumVirtualEntries] = {0};

const char kMsgProbeTiming[] =
    "SignalProbe should only be called between ScheduleTasks and PostOutputs";

// The identifier of a signal record, formed without any heap text: the block
// name, ":", the 1-based port number and, when the signal has a name, "/" and
// the name. The parts are kept apart so that an identifier of any length can be
// compared and copied.
struct Identifier {
  const char *part[4];
  size_t length[4];
  char port[16];

  explicit Identifier(const VQ_SignalRecord &s) {
    std::snprintf(port, sizeof port, ":%d", static_cast<int>(s.portNumber + 1));
    const bool named = s.signalName != nullptr && s.signalName[0] != '\0';
    part[0] = s.blockName != nullptr ? s.blockName : "";
    part[1] = port;
    part[2] = named ? "/" : "";
    part[3] = named ? s.signalName : "";
    for (int i = 0; i < 4; ++i) length[i] = std::strlen(part[i]);
  }

  size_t total() const { return length[0] + length[1] + length[2] + length[3]; }

  bool equals(const char *text) const {
    for (int i = 0; i < 4; ++i) {
      if (std::strncmp(text, part[i], length[i]) != 0) return false;
      text += length[i];
    }
    return *text == '\0';
  }

  // Copies the first n characters (n at most total()).
  void copy_to(char *buffer, size_t n) const {
    for (int i = 0; i < 4 && n > 0; ++i) {
      const size_t k = length[i] < n ? length[i] : n;
      std::memcpy(buffer, part[i], k);
      buffer += k;
      n -= k;
    }
  }
};

// The decimal number after the last colon, read as atoi reads it.
int32_t port_after_colon(const char *colon) {
  const long v = std::strtol(colon + 1, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(v);
}

// Appends elements of one signal to values (elementCount -1: all of them)
// while there is space; returns the running count.
int32_t append_signal_values(int32_t signalIndex, double *values, int32_t space,
                             int32_t *written, int32_t elementOffset, int32_t elementCount) {
  const VQ_SignalRecord &s = VQ_SigList[signalIndex];
  const uint8_t *base = static_cast<const uint8_t *>(s.baseKind == 0 ? S->blockOutputs
                                                                     : S->extInputs) +
                        s.byteOffset;
  int32_t first = 0;
  int32_t end = s.width;
  if (elementCount != -1) {
    first = elementOffset;
    end = elementOffset + elementCount;
  }
  for (int32_t e = first; e < end && *written < space; ++e) {
    values[*written] = VQRT_GetValueByDataType(base, e, s.dataType, s.isComplex);
    *written += 1;
  }
  return *written;
}

}  // namespace

int32_t VQRT_GetSignalSpec(int32_t *index, char *identifier, int32_t *identifierLength,
                           char *blockName, int32_t *blockNameLength, int32_t *portNumber,
                           char *signalName, int32_t *signalNameLength, int32_t *dataType,
                           int32_t *dims, int32_t *numDims) {
  if (*index < 0) {
    if (identifier == nullptr || identifierLength == nullptr || *identifierLength <= 0) {
      return VQ_SigListSize;
    }
    const char *colon = std::strrchr(identifier, ':');
    if (colon == nullptr || colon == identifier) return VQ_SigListSize;
    const int32_t port = port_after_colon(colon);
    int32_t found = -1;
    for (int32_t i = 0; i < VQ_SigListSize; ++i) {
      const VQ_SignalRecord &s = VQ_SigList[i];
      if (Identifier(s).equals(identifier) && s.portNumber + 1 == port) {
        found = i;
        break;
      }
    }
    if (found < 0) return VQ_SigListSize;
    *index = found;
  }
  if (*index < 0 || *index >= VQ_SigListSize) return VQ_SigListSize;

  const VQ_SignalRecord &s = VQ_SigList[*index];
  if (identifier != nullptr && identifierLength != nullptr && *identifierLength > 0) {
    const Identifier id(s);
    const int32_t length = static_cast<int32_t>(id.total());
    if (*identifierLength > length) *identifierLength = length;
    id.copy_to(identifier, static_cast<size_t>(*identifierLength));
  }
  VQ_CopyText(blockName, blockNameLength, s.blockName);
  VQ_CopyText(signalName, signalNameLength, s.signalName);
  if (portNumber != nullptr) *portNumber = s.portNumber;
  if (dataType != nullptr) *dataType = s.dataType;
  if (dims != nullptr && numDims != nullptr) {
    if (*numDims >= s.numDims) {
      *numDims = s.numDims;
      for (int32_t d = 0; d < s.numDims; ++d) dims[d] = VQ_SigDimList[s.dimListOffset + d];
    } else {
      *numDims = 0;
    }
  }
  return 0;
}

int32_t VQRT_ProbeSignals(const int32_t *indices, int32_t count, double *values, int32_t *length) {
  if (PELexportglobals.pendingUpdate == 0) SetPELErrorMessage(kMsgProbeTiming, 1);

  const int32_t space = *length;
  int32_t written = 0;
  if (space > 1 && count > 0) {
    values[0] = static_cast<double>(indices[0]);
    values[1] = 0.0;
    written = 2;
  }
  for (int32_t i = 1; i < count && written < space; ++i) {
    const int32_t s = indices[i];
    if (s < 0) break;
    if (s >= VQ_SigListSize) continue;
    const VQ_SignalRecord &rec = VQ_SigList[s];
    if (rec.baseKind == 2) {
      for (int32_t p = rec.byteOffset; p <= rec.byteOffset + 1; ++p) {
        if (p < 0 || p >= kNumVirtualEntries) break;
        const int32_t source = kVirtualSources[p];
        if (source == -1) break;
        append_signal_values(source, values, space, &written, kVirtualOffsets[p],
                             kVirtualLengths[p]);
      }
    } else {
      append_signal_values(s, values, space, &written, 0, -1);
    }
  }
  *length = written;
  return written;
}

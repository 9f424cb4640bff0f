// External I/O exchange: the host's input and output arrays (one double per
// port, in list order) against the model's port entries, the output staging
// record vq_extout, and the external I/O list query.
#include "framework/vq_extio.h"

#include <cstring>

#include "framework/vq_convert.h"
#include "framework/vq_framework.h"
#include "framework/vq_model.h"
#include "framework/vq_params.h"

namespace {

const uint8_t *output_source(const VQ_OutputPort &port) {
  const uint8_t *base = port.source == VQ_SRC_READ_PARAMS
                            ? VQ_ReadSideParams()
                            : static_cast<const uint8_t *>(S->blockOutputs);
  return base + port.byteOffset;
}

double output_value(const VQ_OutputPort &port) {
  return VQRT_GetValueByDataType(output_source(port), port.elementIndex, port.typeCode, 0);
}

// The ports' type codes resolved once for the block-output record in use: the
// address of every double port that lives in that record (null for the
// others, which go through the type-code conversion at each step). Resolved
// again whenever the record is another one (a new registration). Each port's
// sample-time index is kept beside its address, so that the step reads the
// port table only for the ports of other types.
constexpr int32_t kMaxResolvedPorts = 64;
struct ResolvedPorts {
  const void *blockOutputs = nullptr;
  double *input[kMaxResolvedPorts];
  const double *output[kMaxResolvedPorts];
  int32_t inputHit[kMaxResolvedPorts];
  int32_t outputHit[kMaxResolvedPorts];
};
ResolvedPorts g_ports;

bool is_double_port(int32_t typeCode) {
  const uint32_t code = static_cast<uint32_t>(typeCode);
  return code < static_cast<uint32_t>(VQ_TYPE_CODE_COUNT) && VQ_Model.typeTable[code] == VQ_ST_DOUBLE;
}

const ResolvedPorts &resolved_ports() {
  if (g_ports.blockOutputs == S->blockOutputs) return g_ports;
  uint8_t *base = static_cast<uint8_t *>(S->blockOutputs);
  for (int32_t k = 0; k < VQ_Model.numInputs && k < kMaxResolvedPorts; ++k) {
    const VQ_InputPort &port = VQ_Model.inputs[k];
    g_ports.inputHit[k] = port.sampleTimeIndex;
    g_ports.input[k] = is_double_port(port.typeCode)
                           ? reinterpret_cast<double *>(base + port.blockOutputOffset) +
                                 port.elementIndex
                           : nullptr;
  }
  for (int32_t k = 0; k < VQ_Model.numOutputs && k < kMaxResolvedPorts; ++k) {
    const VQ_OutputPort &port = VQ_Model.outputs[k];
    g_ports.outputHit[k] = port.sampleTimeIndex;
    g_ports.output[k] = port.source == VQ_SRC_BLOCK_OUTPUTS && is_double_port(port.typeCode)
                            ? reinterpret_cast<const double *>(base + port.byteOffset) +
                                  port.elementIndex
                            : nullptr;
  }
  g_ports.blockOutputs = S->blockOutputs;
  return g_ports;
}

}  // namespace

int32_t VQ_NumInputPorts(void) { return VQ_Model.numInputs; }
int32_t VQ_NumOutputPorts(void) { return VQ_Model.numOutputs; }

void VQ_WriteExternalInputs(const double *inputValues, const int32_t *sampleHits) {
  uint8_t *blockOutputs = static_cast<uint8_t *>(S->blockOutputs);
  const ResolvedPorts &ports = resolved_ports();
  const int32_t n = VQ_Model.numInputs;
  const int32_t resolved = n < kMaxResolvedPorts ? n : kMaxResolvedPorts;
  for (int32_t k = 0; k < resolved; ++k) {
    if (sampleHits[ports.inputHit[k]] == 0) continue;
    double *target = ports.input[k];
    if (target != nullptr) {
      std::memcpy(target, &inputValues[k], sizeof(double));
    } else {
      const VQ_InputPort &port = VQ_Model.inputs[k];
      VQRT_SetValueByDataType(blockOutputs + port.blockOutputOffset, port.elementIndex,
                              inputValues[k], port.typeCode, 0);
    }
  }
  for (int32_t k = resolved; k < n; ++k) {
    const VQ_InputPort &port = VQ_Model.inputs[k];
    if (sampleHits[port.sampleTimeIndex] == 0) continue;
    VQRT_SetValueByDataType(blockOutputs + port.blockOutputOffset, port.elementIndex,
                            inputValues[k], port.typeCode, 0);
  }
}

void VQ_ReadExternalOutputs(double *outputValues, const int32_t *sampleHits) {
  const ResolvedPorts &ports = resolved_ports();
  const int32_t n = VQ_Model.numOutputs;
  const int32_t resolved = n < kMaxResolvedPorts ? n : kMaxResolvedPorts;
  for (int32_t k = 0; k < resolved; ++k) {
    if (sampleHits[ports.outputHit[k]] == 0) continue;
    const double *source = ports.output[k];
    if (source != nullptr) {
      std::memcpy(&VQ_Model.extout[k], source, sizeof(double));
    } else {
      VQ_Model.extout[k] = output_value(VQ_Model.outputs[k]);
    }
  }
  for (int32_t k = resolved; k < n; ++k) {
    const VQ_OutputPort &port = VQ_Model.outputs[k];
    if (sampleHits[port.sampleTimeIndex] == 0) continue;
    VQ_Model.extout[k] = output_value(port);
  }
  if (outputValues != nullptr) {
    std::memcpy(outputValues, VQ_Model.extout,
                static_cast<size_t>(VQ_Model.numOutputs) * sizeof(double));
  }
}

void VQ_StageAllOutputs(void) {
  for (int32_t k = 0; k < VQ_Model.numOutputs; ++k) {
    VQ_Model.extout[k] = output_value(VQ_Model.outputs[k]);
  }
}

int32_t VQRT_GetExtIOSpec(int32_t index, int32_t *outIndex, char *name,
                          int32_t *sampleTimeIndex, int32_t *kind, int32_t *dims,
                          int32_t *numDims) {
  // -1 asks for the count; positions run from 0 to the count (the terminator).
  // Anything else is refused the same way, without touching the outputs.
  if (index < 0 || index > VQ_ExtListSize) return VQ_ExtListSize;

  const VQ_ExtIORecord &rec = VQ_ExtList[index];
  if (outIndex != nullptr) *outIndex = rec.index;
  if (name != nullptr) {
    // The caller's text in the buffer tells the space: n characters receive at
    // most n - 1 characters of the name, zero-filled, with a zero at n - 1.
    const size_t space = std::strlen(name);
    if (space > 0) {
      std::strncpy(name, rec.name, space - 1);
      name[space - 1] = '\0';
    }
  }
  if (sampleTimeIndex != nullptr) *sampleTimeIndex = rec.sampleTimeIndex;
  if (kind != nullptr) *kind = rec.kind;
  if (dims != nullptr && numDims != nullptr) {
    if (*numDims > 1) {
      *numDims = 2;
      dims[0] = rec.dim0;
      dims[1] = rec.dim1;
    } else {
      *numDims = 0;
    }
  }
  return 0;
}

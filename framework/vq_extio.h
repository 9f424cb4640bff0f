// Service layer: the external I/O exchange between the host's input and output
// arrays (one double per port, in list order) and the model's port entries.
#ifndef VQ_FRAMEWORK_EXTIO_H
#define VQ_FRAMEWORK_EXTIO_H

#include <cstdint>

int32_t VQ_NumInputPorts(void);
int32_t VQ_NumOutputPorts(void);

// Writes each input that has a sample hit into its block-output field.
void VQ_WriteExternalInputs(const double *inputValues, const int32_t *sampleHits);
// Stages each output that has a sample hit in vq_extout, then copies all staged
// outputs to outputValues (when it is not null).
void VQ_ReadExternalOutputs(double *outputValues, const int32_t *sampleHits);
// Stages every output, hit or not (at model start).
void VQ_StageAllOutputs(void);

#endif

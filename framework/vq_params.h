// Service layer: the parameter copies.
//
// The model's rtParameter holds two copies of its parameter record. The model
// reads every parameter from rtParameter[READSIDE] (the read side) at the
// moment it uses it; background writes go to the other copy (the write side)
// and a commit switches READSIDE under the step semaphore, so a step never
// sees half a transaction. Inline writes go straight into the read side.
#ifndef VQ_FRAMEWORK_PARAMS_H
#define VQ_FRAMEWORK_PARAMS_H

#include <cstdint>

#include "framework/vq_tables.h"

// Exported so the host can watch the double buffer: whether the read side holds
// inline writes not yet copied to the write side, and whether the write side
// holds background writes not yet committed.
VQ_EXPORT uint8_t ReadSideDirtyFlag;
VQ_EXPORT uint8_t WriteSideDirtyFlag;

// Both copies from the default image: copy 0 before the model registers (the
// registration reads it), copy 1 from copy 0 once the model is set up.
void VQ_LoadDefaultParams(void);
void VQ_CopyDefaultsToSecondCopy(void);

// The copy the model reads now.
uint8_t *VQ_ReadSideParams(void);

#endif

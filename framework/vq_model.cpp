// The framework's end of the model binding.
#include "framework/vq_model.h"

#include "framework/vq_framework.h"

VQ_EXPORTED ModelObject *S = nullptr;

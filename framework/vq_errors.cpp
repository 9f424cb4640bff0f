// The error store, its two exported queries, and the text copy every query
// that hands a text to the host uses.
#include "framework/vq_errors.h"

#include <cstring>

#include "framework/vq_framework.h"
#include "framework/vq_model.h"

// Errors stored through SetPELErrorMessage stay in this record until VQRT_ModelError picks the
// pending text and hands it to the host through VQ_CopyText.
VQ_PrivateGlobals PELglobals;

namespace {

size_t text_length(const char *text) { return text != nullptr ? std::strlen(text) : 0; }

}  // namespace

void VQ_CopyText(char *buffer, int32_t *space, const char *text) {
  if (buffer == nullptr || space == nullptr) return;
  if (*space <= 0) return;
  const int32_t length = static_cast<int32_t>(text_length(text));
  // With space 10 and a text of 4, *space becomes 4; a null text makes it 0, which skips the
  // memcpy.
  if (*space > length) *space = length;
  if (*space > 0) std::memcpy(buffer, text, static_cast<size_t>(*space));
}

void SetPELErrorMessage(const char *message, int32_t isFatal) {
  // Set before the message test, so a later fatal error still stops the run though its text is
  // dropped.
  if (isFatal != 0) PELglobals.stopExecutionFlag = 1;
  if (PELglobals.errmsg == nullptr) PELglobals.errmsg = message;
}

const char *VQ_PendingError(void) {
  return PELglobals.errmsg != nullptr ? PELglobals.errmsg : S->errorText;
}

int32_t VQRT_GetErrorMessageLength(void) {
  // Leaves out S->errorText, so this can be 0 while VQRT_ModelError returns 1.
  return static_cast<int32_t>(text_length(PELglobals.errmsg));
}

int32_t VQRT_ModelError(char *buffer, int32_t *length) {
  const char *pending = VQ_PendingError();
  if (pending == nullptr) {
    *length = 0;
    return 0;
  }
  if (*length <= 0) return 1;
  VQ_CopyText(buffer, length, pending);
  return 1;
}

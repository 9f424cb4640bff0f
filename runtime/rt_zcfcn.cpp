// Zero-crossing detection over a one-byte state: bits 0-1 the sign class of
// the previous evaluation (0 zero, 1 positive, 2 negative, 3 not yet
// evaluated), bits 2-7 the events found then.
#include "runtime/rt_numeric.h"

namespace {

// Events by [previous class][current class]:
// 0x01 neg->pos, 0x02 neg->zero, 0x04 zero->pos (rising);
// 0x08 pos->neg, 0x10 pos->zero, 0x20 zero->neg (falling).
const uint8_t kEventTable[4][4] = {
    {0x00, 0x04, 0x20, 0x00},
    {0x10, 0x00, 0x08, 0x00},
    {0x02, 0x01, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00},
};

constexpr uint8_t kRising = 0x07;
constexpr uint8_t kFalling = 0x38;

uint8_t direction_mask(int32_t direction) {
  switch (direction) {
    case ANY_ZERO_CROSSING: return kRising | kFalling;
    case RISING_ZERO_CROSSING: return kRising;
    case FALLING_ZERO_CROSSING: return kFalling;
    default: return 0;
  }
}

}  // namespace

int32_t rt_ZCFcn(int32_t direction, ZCSigState *state, double value) {
  const uint8_t previousEvents = static_cast<uint8_t>(*state >> 2);
  const uint8_t previousClass = static_cast<uint8_t>(*state & 3);
  const uint8_t currentClass = value > 0.0 ? 1 : (value < 0.0 ? 2 : 0);  // NaN counts as zero
  uint8_t events = kEventTable[previousClass][currentClass];
  if ((events & direction_mask(direction)) == 0) {
    events = 0;
  } else if (((previousEvents & 0x02) && (events & 0x04)) ||
             ((previousEvents & 0x10) && (events & 0x20))) {
    // A crossing through an exact zero counts once, when it reaches zero.
    events = 0;
  }
  *state = static_cast<ZCSigState>(currentClass + (events << 2));
  if (events & kFalling) return -1;
  if (events & kRising) return 1;
  return 0;
}

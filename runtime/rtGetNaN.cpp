// Not-a-number with the pattern of the byte order found at run time: all bits
// but the sign on a big-endian processor, the default quiet NaN (sign set) on a
// little-endian one.
#include "runtime/rt_byteorder.h"
#include "runtime/rt_numeric.h"

using vq_rt::from_bits;
using vq_rt::from_words;
using vq_rt::little_endian;

double rtGetNaN(void) {
  return little_endian() ? from_words(0xFFF80000u, 0x00000000u)
                         : from_words(0x7FFFFFFFu, 0xFFFFFFFFu);
}

float rtGetNaNF(void) { return from_bits(little_endian() ? 0xFFC00000u : 0x7FFFFFFFu); }

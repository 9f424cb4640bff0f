// Positive and negative infinity from their bit patterns; the double's words
// are placed by the byte order found at run time (the patterns are the same for
// both orders).
#include "runtime/rt_byteorder.h"
#include "runtime/rt_numeric.h"

using vq_rt::from_bits;
using vq_rt::from_words;

double rtGetInf(void) { return from_words(0x7FF00000u, 0x00000000u); }
double rtGetMinusInf(void) { return from_words(0xFFF00000u, 0x00000000u); }
float rtGetInfF(void) { return from_bits(0x7F800000u); }
float rtGetMinusInfF(void) { return from_bits(0xFF800000u); }

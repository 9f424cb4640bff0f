// The six non-finite constants and the tests for infinity and not-a-number.
#include "platform/vxworks.h"
#include "runtime/rt_numeric.h"

double rtInf;
double rtMinusInf;
double rtNaN;
float rtInfF;
float rtMinusInfF;
float rtNaNF;

void rt_InitInfAndNaN(size_t realSize) {
  (void)realSize;
  rtNaN = rtGetNaN();
  rtNaNF = rtGetNaNF();
  rtInf = rtGetInf();
  rtInfF = rtGetInfF();
  rtMinusInf = rtGetMinusInf();
  rtMinusInfF = rtGetMinusInfF();
}

int32_t rtIsInf(double x) { return (x == rtInf || x == rtMinusInf) ? 1 : 0; }
int32_t rtIsInfF(float x) { return (x == rtInfF || x == rtMinusInfF) ? 1 : 0; }
int32_t rtIsNaN(double x) { return (x != x) ? 1 : 0; }
int32_t rtIsNaNF(float x) { return (x != x) ? 1 : 0; }

// For code that expects this name on the VxWorks target; asks the platform's
// floating-point classifier.
extern "C" __attribute__((visibility("default"))) int32_t _isnan(double x) {
  return fpTypeGet(x, nullptr) == FP_CLASS_NAN ? 1 : 0;
}

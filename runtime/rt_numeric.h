// Numeric support shared by the controller models: the non-finite constants,
// tests for infinity and not-a-number, the rounding, remainder, arc-tangent and
// power helpers with their fixed special cases, and the zero-crossing detector.
#ifndef VQ_RUNTIME_RT_NUMERIC_H
#define VQ_RUNTIME_RT_NUMERIC_H

#include <cstddef>
#include <cstdint>

extern double rtInf;
extern double rtMinusInf;
extern double rtNaN;
extern float rtInfF;
extern float rtMinusInfF;
extern float rtNaNF;

// Sets the six constants, in the order rtNaN, rtNaNF, rtInf, rtInfF, rtMinusInf,
// rtMinusInfF. realSize is not used. Harmless to call twice.
void rt_InitInfAndNaN(size_t realSize);

double rtGetInf(void);
double rtGetMinusInf(void);
double rtGetNaN(void);
float rtGetInfF(void);
float rtGetMinusInfF(void);
float rtGetNaNF(void);

int32_t rtIsInf(double x);
int32_t rtIsInfF(float x);
int32_t rtIsNaN(double x);
int32_t rtIsNaNF(float x);

double rt_roundd_snf(double u);
double rt_remd_snf(double u0, double u1);
double rt_atan2d_snf(double u0, double u1);
double rt_powd_snf(double u0, double u1);

// 1 if the platform's floating-point classifier (fpTypeGet) reports x as
// not-a-number. Exported from the module under this name.
extern "C" __attribute__((visibility("default"))) int32_t _isnan(double x);

// Zero-crossing directions.
enum { RISING_ZERO_CROSSING = 1, FALLING_ZERO_CROSSING = -1, ANY_ZERO_CROSSING = 0 };
// One-byte zero-crossing state; 3 = not yet evaluated (set by the model's start function).
typedef uint8_t ZCSigState;
enum { UNINITIALIZED_ZCSIG = 3 };

// Returns -1 (falling), 1 (rising) or 0 and updates *state.
int32_t rt_ZCFcn(int32_t direction, ZCSigState *state, double value);

#endif

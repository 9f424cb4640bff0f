/*
 * Stateless command limits: a clamp, and a two-level speed chosen by an enable input.
 */
#include "blocks/actuators.h"

double vq_saturation(double u, double upper, double lower) {
  if (u > upper) return upper;
  if (u < lower) return lower;
  return u;
}

double vq_vsp_speed(double vspOn) { return vspOn == 1.0 ? 0.3 : 0.0; }

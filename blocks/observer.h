// Derivative-filter observer ("Observers /Derivative filter") and the angle wrap
// ("[-inf inf] to [-pi pi]"), shared by both controller models. Each model keeps
// its own parameters, states and zero-crossing byte and calls these steps at
// the places its step structure gives; parameter values are passed in as read
// from the read-side parameter copy at the moment of the call.
//
// Quantities: eta = (x, y, psi), earth-fixed position in m and heading in rad;
// nu = (u, v, r), body-axis surge and sway speed in m/s and yaw rate in rad/s.
#ifndef VQ_BLOCKS_OBSERVER_H
#define VQ_BLOCKS_OBSERVER_H

#include "runtime/rt_numeric.h"

// Delay, major evaluations only: an event on the reset input (any direction)
// sets the three delay states to d0; then the states are copied to the Delay
// output. At minor evaluations nothing happens (the output keeps its values).
void vq_observer_delay(bool major, ZCSigState *zc, double reset, double d0, double delayState[3],
                       double delayOut[3]);

// Pose low-pass filter, every evaluation: etaF[k] = (1 - a) * delay[k] + a * etaM[k].
void vq_observer_filter(const double delay[3], const double etaM[3], double a, double etaF[3]);

// Memory, major evaluations only: copies the previous rate estimate to the output.
void vq_observer_memory(bool major, const double memoryState[3], double memoryOut[3]);

// Filtered backward difference, every evaluation:
// etaDotF[k] = ((etaF[k] - delay[k]) / h) * b + (1 - b) * memory[k].
void vq_observer_rate(const double etaF[3], const double delay[3], const double memory[3],
                      double h, double b, double etaDotF[3]);

// Rotation of the earth-fixed pose rate into body axes: nu = R(psi)^T * etaDotF,
// each element accumulated from 0.0 over the three columns in order.
void vq_observer_body(const double etaDotF[3], double psi, double nu[3]);

// The filter, rate and body velocity of one evaluation (vq_observer_filter,
// vq_observer_rate, vq_observer_body with psi = etaM[2]). Their arguments, the
// delay and memory outputs, the measured pose and the weights, do not change
// between the evaluations of a step's integrator stages: the result is kept
// with the arguments' bit patterns and computed only when one differs. One
// call site per module (the kept result is static).
void vq_observer_estimate(const double delay[3], const double etaM[3], const double memory[3],
                          double a, double h, double b, double etaF[3], double etaDotF[3],
                          double nu[3]);

// Update, major steps only, before the continuous states are integrated.
void vq_observer_update(const double etaF[3], const double etaDotF[3], double delayState[3],
                        double memoryState[3]);

// Angle wrap of one instance: clamp to [lower, upper], then
// y = rt_remd_snf(s + gain * sign(s), period) - gain * sign(s).
// With the defaults (1e10, -1e10, pi, 2 pi) a finite input lands in [-pi, pi].
double vq_angle_wrap(double u, double upper, double lower, double gain, double period);

#endif

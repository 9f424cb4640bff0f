// Thrust allocation of the maneuvering controller for two VSP propellers and a
// bow thruster (the command limits are in blocks/actuators.h).
//
// Frames and quantities: tau = (X, Y, N) is the commanded surge force, sway
// force and yaw moment in body axes, in the units of the control law. The VSP
// angle command is in radians; the VSP thrust, VSP speed and bow-thruster
// commands are dimensionless actuator commands. 3x3 matrices are stored column
// by column: element (i, j), 0-based, at index i + 3 * j.
#ifndef VQ_BLOCKS_THRUST_ALLOCATION_H
#define VQ_BLOCKS_THRUST_ALLOCATION_H

// Solves A * Y = B for a general 3x3 matrix by Gaussian elimination with
// partial pivoting, in a fixed operation order (first pivot by strict
// comparison of the first column's magnitudes, second pivot by strict
// comparison after elimination). A: 9 doubles, column by column; B: 3 doubles;
// Y: 3 doubles out, must not alias A or B. A and B are not modified. There is
// no singularity test: a zero pivot yields infinite or not-a-number elements.
void kestrun_mldivide(const double A[9], const double B[3], double Y[3]);

// Bow-thruster demand of the allocation, before its limit. Inputs: surge force
// X and yaw moment N of tau (the sway force is not used: the demand vector is
// (X, 0, N)). Output: u_3 of u = K \ (T \ (X, 0, N)), with the fixed thrust
// configuration T (actuator forces F_1 in surge, F_2 and F_3 in sway with yaw
// lever arms -0.4575 and 0.3875) and the force-per-command gains
// K = diag(1.165, 1.165, 2.629). Numerically u_3 = (N / 0.845) / 2.629.
double vq_bow_thruster_demand(double X, double N);

#endif

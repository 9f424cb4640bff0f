// Actuator command limits shared by the controller models: the saturation
// block and the VSP speed rule.
//
// Quantities: the VSP angle command is in radians; the VSP thrust, VSP speed,
// bow-thruster and surge commands are dimensionless actuator commands.
#ifndef VQ_BLOCKS_ACTUATORS_H
#define VQ_BLOCKS_ACTUATORS_H

// Saturation block: returns upper if u > upper, otherwise lower if u < lower,
// otherwise u. A not-a-number input fails both tests and passes unchanged; the
// bounds are not checked against each other (upper is tested first).
double vq_saturation(double u, double upper, double lower);

// VSP speed rule, major steps only (the caller's block runs only then). Input:
// the enable input VSP_on. Output: the speed command for both VSPs, 0.3 when
// VSP_on equals 1.0 exactly, else 0.0.
double vq_vsp_speed(double vspOn);

#endif

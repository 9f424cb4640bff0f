// The engine model: engine speed through a second-order linear state-space
// model that follows a speed target (never below idle while the engine is on,
// zero when it is off), and engine temperature through a first-order lag toward
// a target temperature. Both advance by explicit Euler steps of 0.01 s.
#ifndef ENGINE_ENGINE_MODEL_H
#define ENGINE_ENGINE_MODEL_H

#include <cstdint>

// The eleven tunable parameters, in the order the host sees them.
struct EngineParams {
  double a11;                        // "engine/a11"
  double a12;                        // "engine/a12"
  double a21;                        // "engine/a21"
  double b11;                        // "engine/b11"
  double c12;                        // "engine/c12"
  double idleSpeed;                  // "engine/idle speed (RPM)"
  double redLineSpeed;               // "engine/red line speed (RPM)"
  double temperatureTimeConstant;    // "engine/temperature time constant (s)"
  double environmentTemperature;     // "engine/environment temperature (C)"
  double operatingTemperatureDelta;  // "engine/operating temperature delta (C)"
  double redlineTemperatureDelta;    // "engine/redline temperature delta (C)"
};

// Default parameter values, loaded into both parameter copies at initialisation.
extern const EngineParams engine_defaultParams;

// Fixed step of both models, in seconds.
extern const double engine_stepSize;

// Model state, module-wide, alive from load to unload.
extern double speedState[2];     // x1, x2 of the speed model
extern double temperatureState;  // state of the temperature lag
extern double rpmOutput;         // speed output of the last step, never negative
extern double rpmSignal;         // the same speed value, as read by the probe signal
extern double temperatureOutput; // temperature output of the last step
extern double commandRpm;        // speed command latched at the last step
extern int32_t commandOn;        // on/off command latched at the last step, nonzero = on

// Truncation toward zero to a 32-bit signed integer, saturating at the range
// limits; not-a-number gives the smallest 32-bit integer.
int32_t engine_toInt32(double value);

// Resets the speed states, the probed speed, the temperature state (to the
// environment temperature of `params`) and the on command. The speed command
// and the last speed and temperature outputs keep their values.
void engine_initialize(const EngineParams *params);

// One step with the live parameter copy. `inputs` (speed command, on command)
// and `outputs` (speed, temperature) may each be null: without inputs the
// engine is off with a zero command; without outputs the model still advances.
void engine_step(const double *inputs, double *outputs, const EngineParams *params);

#endif

#include "engine/engine_model.h"

extern const EngineParams engine_defaultParams = {
    -7.0 / 9.0,  // a11
    -2.0 / 3.0,  // a12
    0.5,         // a21
    2.0,         // b11
    1.0 / 3.0,   // c12
    900.0,       // idle speed (RPM)
    7000.0,      // red line speed (RPM)
    10.0,        // temperature time constant (s)
    25.0,        // environment temperature (C)
    65.0,        // operating temperature delta (C)
    100.0,       // redline temperature delta (C)
};

extern const double engine_stepSize = 0.01;

double speedState[2];
double temperatureState;
double rpmOutput;
double rpmSignal;
double temperatureOutput;
double commandRpm;
int32_t commandOn;

int32_t engine_toInt32(double value) {
  if (value != value) return INT32_MIN;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void engine_initialize(const EngineParams *params) {
  speedState[0] = 0.0;
  speedState[1] = 0.0;
  rpmSignal = 0.0;
  temperatureState = params->environmentTemperature;
  commandOn = 0;
}

void engine_step(const double *inputs, double *outputs, const EngineParams *params) {
  const EngineParams &p = *params;
  const double dt = engine_stepSize;

  // Latch the commands.
  if (inputs != nullptr) {
    commandRpm = inputs[0];
    commandOn = engine_toInt32(inputs[1]);
  } else {
    commandRpm = 0.0;
    commandOn = 0;
  }

  // Targets. The red-line test uses the speed of the previous step; a speed
  // that does not compare (never the case, the output is clamped) counts as
  // being at the red line. A command that is not a number gives idle speed.
  double speedTarget;
  double temperatureTarget = p.environmentTemperature;
  if (commandOn != 0) {
    speedTarget = (p.idleSpeed < commandRpm) ? commandRpm : p.idleSpeed;
    if (p.redLineSpeed > rpmOutput) {
      temperatureTarget = temperatureTarget + p.operatingTemperatureDelta;
    } else {
      temperatureTarget = temperatureTarget + p.redlineTemperatureDelta;
    }
  } else {
    speedTarget = 0.0;
  }

  // Speed model, forward Euler; x2 uses the new x1.
  double x1 = speedState[0];
  double x2 = speedState[1];
  x1 = ((p.a11 * x1 + p.a12 * x2) + p.b11 * speedTarget) * dt + x1;
  x2 = (dt * p.a21) * x1 + x2;
  const double y = p.c12 * x2;
  if (commandOn == 0 && !(y > 0.0)) {
    // A stopped engine comes to rest instead of oscillating about zero.
    x1 = 0.0;
    x2 = 0.0;
  }
  speedState[0] = x1;
  speedState[1] = x2;
  rpmOutput = (y > 0.0) ? y : 0.0;
  rpmSignal = rpmOutput;

  // Temperature lag; a time constant of zero or less integrates the target
  // without decay and gives a zero output.
  const double k = (p.temperatureTimeConstant > 0.0) ? 1.0 / p.temperatureTimeConstant : 0.0;
  temperatureState = ((-k * temperatureState) + temperatureTarget) * dt + temperatureState;
  temperatureOutput = k * temperatureState;

  if (outputs != nullptr) {
    outputs[0] = rpmOutput;
    outputs[1] = temperatureOutput;
  }
}

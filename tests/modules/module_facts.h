// What the module tests know about each controller module, one row per module.
// Every shared test case is driven by these rows; a module whose file has not
// been built is skipped.
#ifndef VQ_TESTS_MODULES_FACTS_H
#define VQ_TESTS_MODULES_FACTS_H

#include <cstdint>
#include <vector>

namespace vqt {

struct ParamFact {
  int32_t index;
  const char *name;
  int32_t byteOffset;   // in the parameter record
  int32_t dataType;
  int32_t width;
  int32_t dims[2];
};

struct SignalFact {
  int32_t index;
  const char *identifier;
  const char *blockName;
  int32_t portNumber;   // 0-based
  const char *signalName;
  int32_t dataType;
};

struct ExtFact {
  int32_t position;     // record position in the external list
  int32_t index;        // index within its kind
  const char *name;
  int32_t sampleTimeIndex;
  int32_t kind;
};

struct SnapFact {
  int32_t item;
  const char *name;
};

struct ModuleFacts {
  const char *module;       // file stem under the module directory
  const char *model;        // model name as reported (lower case)
  const char *version;      // VQ_CompiledModelVersion
  const char *dateTime;     // VQ_CompiledModelDateTime
  int32_t numInputs;
  int32_t numOutputs;
  int32_t numParams;
  int32_t numSignals;
  int32_t numContItems;
  int32_t numDiscItems;
  int32_t paramRecordSize;  // bytes of one parameter record
  int32_t numParamFields;   // triples of the layout table after the first
  ParamFact firstParam, lastParam;
  SignalFact firstSignal, namedSignal, lastSignal;  // namedSignal: one with a name and port > 0
  ExtFact firstInput, firstOutput, lastOutput;
  SnapFact firstCont, lastCont;
  SnapFact firstDisc, disc3, lastDisc;
  int32_t fileHandleFirst, fileHandleLast;  // discrete items that always read NaN
  int32_t numMatFiles;      // MAT-files the model writes
  int32_t input0Signal;     // the signal that external input 0 writes
  int32_t scalarParams[2];  // two scalar double parameters that may be changed freely
  double scalarValues[2];   // values to give them
  int32_t paramOutput[2];   // {parameter, output port} where the port reads the parameter; -1 if none
  int32_t failParam;        // parameter that injects a model error at that time; -1 if none
  std::vector<double> inputs;  // nominal input values, one per input port
};

const std::vector<const ModuleFacts *> &all_modules();

}  // namespace vqt

#endif

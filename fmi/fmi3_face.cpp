// The FMI 3.0 co-simulation functions over Instance. The library exports
// these and nothing else (fmi3.map, hidden visibility, -Bsymbolic). Calls this
// FMU cannot serve (model exchange, scheduled execution, clocks, event mode,
// derivatives, other types than Float64) answer fmi3Error with a message.
#include <cctype>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "fmi/fmi3_types.h"
#include "fmi/instance.h"

#ifdef _WIN32
#define VQ_FMI_EXPORT  // the export list is fmi2.def
#else
// With symbols hidden by default, a function without this attribute would be missing from the
// library's exports even though it is compiled in.
#define VQ_FMI_EXPORT __attribute__((visibility("default")))
#endif
// Applied to each entry of the function list in fmi3_types.h. A definition below whose parameters
// drift from the list fails to compile, since two C functions cannot share a name.
#define VQ_FMI3_DECLARE_EXPORTED(ret, name, params) VQ_FMI_EXPORT ret name params;
extern "C" {
VQ_FMI3_FUNCTIONS(VQ_FMI3_DECLARE_EXPORTED)
}

namespace {

using vqfmi::Instance;
using vqfmi::Status;

// What an fmi3Instance handle points to, owned by the caller between fmi3InstantiateCoSimulation
// and fmi3FreeInstance. Unlike the FMI 2 counterpart it keeps no name, because the FMI 3 log
// callback does not take one.
struct Component {
  std::unique_ptr<Instance> inst;
  fmi3LogMessageCallback logger = nullptr;
  // Passed back unchanged as the first argument of the log callback; nothing here looks inside it.
  fmi3InstanceEnvironment env = nullptr;
  bool loggingOn = false;  // debug messages (category logAll) on
};

// What an fmi3FMUState points to: a copy of the saved bytes, owned by the caller and released by
// fmi3FreeFMUState.
struct StateBox {
  std::vector<uint8_t> bytes;
};

// Unchecked apart from null, which guarded() handles: another pointer must be one that
// fmi3InstantiateCoSimulation returned.
Component *comp(fmi3Instance c) { return static_cast<Component *>(c); }

// Common entry for calls on an instance: it resolves the handle, runs f and converts its Status to
// fmi3Status. An exception is logged under the function's name and becomes fmi3Fatal, as it must
// not unwind into a caller that may be written in C.
template <typename F>
fmi3Status guarded(fmi3Instance c, const char *fn, F &&f) {
  Component *k = comp(c);
  if (k == nullptr || !k->inst) return fmi3Error;
  try {
    // The cast relies on Status having the same numeric values as fmi3Status, just as the FMI 2
    // functions rely on it for fmi2Status.
    return static_cast<fmi3Status>(f(*k->inst));
  } catch (const std::exception &e) {
    k->inst->log(Status::Fatal, std::string(fn) + ": " + e.what());
  } catch (...) {
    k->inst->log(Status::Fatal, std::string(fn) + ": unexpected failure");
  }
  return fmi3Fatal;
}

// Short form for functions this FMU does not offer. Going through guarded() means that a null
// handle still gives fmi3Error, though without the message.
fmi3Status refused(fmi3Instance c, const char *fn, const char *why) {
  return guarded(c, fn, [&](Instance &in) { return in.refuse(fn, why); });
}

// For failures before a Component exists, when the caller's own arguments are the one way to its
// logger. The text is passed as it is: FMI 3 loggers take a finished message, not a format, so "%"
// needs no doubling.
void log_without_instance(fmi3LogMessageCallback logMessage, fmi3InstanceEnvironment env, const std::string &msg) {
  if (logMessage != nullptr) logMessage(env, fmi3Error, "logStatusError", msg.c_str());
}

// A file URI given where the folder's native path belongs (as FMI 2 names
// the folder), which is no folder of that name.
bool is_file_uri_not_folder(const char *path) {
  const char *const scheme = "file:";
  for (size_t k = 0; scheme[k] != '\0'; ++k)
    if (std::tolower(static_cast<unsigned char>(path[k])) != scheme[k]) return false;
  std::error_code ec;
  // A folder whose name really begins with "file:" is still accepted. The error_code overload does
  // not throw; a path that cannot be examined counts as no folder and is reported as a URI.
  return !std::filesystem::is_directory(path, ec);
}

}  // namespace

extern "C" {

const char *fmi3GetVersion(void) { return "3.0"; }

fmi3Status fmi3SetDebugLogging(fmi3Instance c, fmi3Boolean loggingOn, size_t nCategories, const fmi3String categories[]) {
  return guarded(c, "fmi3SetDebugLogging", [&](Instance &in) {
    // Checked before the flag is assigned, so a call with an unknown category changes nothing.
    const std::string unknown = vqfmi::unknown_log_category(nCategories, categories);
    if (!unknown.empty()) return in.refuse("fmi3SetDebugLogging", unknown);
    // fmi3Boolean is a real bool and goes in directly, where the FMI 2 version has to compare with
    // fmi2False first.
    comp(c)->loggingOn = vqfmi::debug_messages_after(comp(c)->loggingOn, loggingOn, nCategories, categories);
    return Status::OK;
  });
}

fmi3Instance fmi3InstantiateModelExchange(fmi3String, fmi3String, fmi3String, fmi3Boolean, fmi3Boolean,
                                          fmi3InstanceEnvironment env, fmi3LogMessageCallback logMessage) {
  // Returning null is how FMI 3 reports a failed instantiation, so the log message is the caller's
  // one hint at the reason.
  log_without_instance(logMessage, env, "fmi3InstantiateModelExchange: this FMU implements co-simulation only");
  return nullptr;
}

fmi3Instance fmi3InstantiateScheduledExecution(fmi3String, fmi3String, fmi3String, fmi3Boolean, fmi3Boolean,
                                               fmi3InstanceEnvironment env, fmi3LogMessageCallback logMessage,
                                               fmi3ClockUpdateCallback, fmi3LockPreemptionCallback,
                                               fmi3UnlockPreemptionCallback) {
  log_without_instance(logMessage, env, "fmi3InstantiateScheduledExecution: this FMU implements co-simulation only");
  return nullptr;
}

fmi3Instance fmi3InstantiateCoSimulation(fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath,
                                         fmi3Boolean, fmi3Boolean loggingOn, fmi3Boolean eventModeUsed,
                                         fmi3Boolean, const fmi3ValueReference[], size_t nRequiredIntermediateVariables,
                                         fmi3InstanceEnvironment env, fmi3LogMessageCallback logMessage,
                                         fmi3IntermediateUpdateCallback) {
  try {
    // The unsupported features are refused first, before the name, token and path are looked at.
    // Ignoring the request instead would leave the importer waiting for events that never come.
    if (eventModeUsed) {
      log_without_instance(logMessage, env, "fmi3InstantiateCoSimulation: this FMU has no event mode (hasEventMode is false)");
      return nullptr;
    }
    // A count of zero is accepted; the intermediate update callback may then be passed, but it is
    // never called.
    if (nRequiredIntermediateVariables > 0) {
      log_without_instance(logMessage, env,
                           "fmi3InstantiateCoSimulation: this FMU provides no intermediate updates");
      return nullptr;
    }
    if (instanceName == nullptr || *instanceName == '\0') {
      log_without_instance(logMessage, env,
                           "fmi3InstantiateCoSimulation: no instance name given (it must be a non-empty string)");
      return nullptr;
    }
    // Only a null token is caught here. A token that is present goes on to Instance::create.
    if (instantiationToken == nullptr) {
      log_without_instance(logMessage, env,
                           "fmi3InstantiateCoSimulation: no instantiation token given (it must be the "
                           "instantiationToken of the modelDescription.xml)");
      return nullptr;
    }
    if (resourcePath == nullptr || *resourcePath == '\0') {
      log_without_instance(logMessage, env, "fmi3InstantiateCoSimulation: no resource path given");
      return nullptr;
    }
    if (is_file_uri_not_folder(resourcePath)) {
      log_without_instance(logMessage, env,
                           std::string("fmi3InstantiateCoSimulation: the resource path \"") + resourcePath +
                               "\" is a file URI; FMI 3 takes the native path of the resources folder (\"/dir/resources/\")");
      return nullptr;
    }
    // Built after the argument checks, since those report through the caller's callback and need
    // no Component.
    auto k = std::make_unique<Component>();
    k->logger = logMessage;
    k->env = env;
    k->loggingOn = loggingOn;
    // Captured as a plain pointer because the Component owns the Instance, and thereby the sink's
    // user. release() leaves the object at the same address.
    Component *raw = k.get();
    auto sink = [raw](Status s, const char *category, const std::string &msg) {
      // Debug messages carry status OK and are dropped unless logging is on; warnings and errors
      // always go out if there is a logger. The flag is read per message, so fmi3SetDebugLogging
      // works on a running instance.
      if ((s == Status::OK && !raw->loggingOn) || raw->logger == nullptr) return;
      raw->logger(raw->env, static_cast<fmi3Status>(s), category, msg.c_str());
    };
    // A native path (with a trailing separator), not a URI: taken as it is.
    k->inst = Instance::create(instanceName, resourcePath, instantiationToken, sink);
    // Returning here destroys the Component, so a failed creation leaves nothing for the caller to
    // free.
    if (!k->inst) return nullptr;
    return k.release();
  } catch (const std::exception &e) {
    // k no longer exists in the handler, so the message uses the arguments of the call.
    log_without_instance(logMessage, env, std::string("fmi3InstantiateCoSimulation: ") + e.what());
    return nullptr;
  }
}

// Null is accepted. States obtained from this instance are separate allocations and must be freed
// beforehand, because fmi3FreeFMUState wants a live handle.
void fmi3FreeInstance(fmi3Instance c) { delete comp(c); }

fmi3Status fmi3EnterInitializationMode(fmi3Instance c, fmi3Boolean, fmi3Float64, fmi3Float64 startTime,
                                       fmi3Boolean stopTimeDefined, fmi3Float64 stopTime) {
  return guarded(c, "fmi3EnterInitializationMode", [&](Instance &in) {
    // FMI 3 has no separate setup call, so the experiment's times arrive here and are set first. A
    // stop time without its flag becomes nullopt, and the tolerance arguments are ignored.
    Status s = in.setup(startTime, stopTimeDefined ? std::optional<double>(stopTime) : std::nullopt,
                        "fmi3EnterInitializationMode");
    // Initialization is entered only if setup gave plain OK; any other status, a warning included,
    // is returned as it is.
    return s != Status::OK ? s : in.enter_initialization("fmi3EnterInitializationMode");
  });
}

fmi3Status fmi3ExitInitializationMode(fmi3Instance c) {
  return guarded(c, "fmi3ExitInitializationMode",
                 [&](Instance &in) { return in.exit_initialization("fmi3ExitInitializationMode"); });
}

fmi3Status fmi3EnterEventMode(fmi3Instance c) {
  return refused(c, "fmi3EnterEventMode", "this FMU has no event mode (hasEventMode is false)");
}

fmi3Status fmi3Terminate(fmi3Instance c) {
  return guarded(c, "fmi3Terminate", [&](Instance &in) { return in.terminate("fmi3Terminate"); });
}

fmi3Status fmi3Reset(fmi3Instance c) {
  return guarded(c, "fmi3Reset", [&](Instance &in) { return in.reset("fmi3Reset"); });
}

fmi3Status fmi3GetFloat64(fmi3Instance c, const fmi3ValueReference vr[], size_t nvr, fmi3Float64 values[],
                          size_t nValues) {
  return guarded(c, "fmi3GetFloat64", [&](Instance &in) {
    // FMI 3 counts values apart from references because variables may be arrays. Here they are
    // scalars, so 3 references with 2 values are refused before the shorter array could be
    // overrun.
    if (nValues != nvr)
      return in.refuse("fmi3GetFloat64", "every variable is a scalar: nValues must equal nValueReferences");
    return in.get_real(vr, nvr, values, "fmi3GetFloat64");
  });
}

fmi3Status fmi3SetFloat64(fmi3Instance c, const fmi3ValueReference vr[], size_t nvr, const fmi3Float64 values[],
                          size_t nValues) {
  return guarded(c, "fmi3SetFloat64", [&](Instance &in) {
    // The same rule as for reading; it is tested before set_real sees the values, so a mismatch
    // sets no variable.
    if (nValues != nvr)
      return in.refuse("fmi3SetFloat64", "every variable is a scalar: nValues must equal nValueReferences");
    return in.set_real(vr, nvr, values, "fmi3SetFloat64");
  });
}

// Defines the getter and setter of one type. The type name is both pasted into identifiers and
// turned into text: Int8 gives fmi3GetInt8 and fmi3SetInt8 with fmi3Int8 arrays, and "Int8" for
// the message. The value arrays are unnamed and stay untouched.
#define VQ_FMI3_NO_TYPE(T)                                                                                  \
  fmi3Status fmi3Get##T(fmi3Instance c, const fmi3ValueReference vr[], size_t nvr, fmi3##T[], size_t) {     \
    return guarded(c, "fmi3Get" #T, [&](Instance &in) { return in.no_variables_of_type(vr, nvr, #T, "Float64", "fmi3Get" #T); }); \
  }                                                                                                         \
  fmi3Status fmi3Set##T(fmi3Instance c, const fmi3ValueReference vr[], size_t nvr, const fmi3##T[], size_t) { \
    return guarded(c, "fmi3Set" #T, [&](Instance &in) { return in.no_variables_of_type(vr, nvr, #T, "Float64", "fmi3Set" #T); }); \
  }
// Float64 is absent because it has real accessors above. Binary and Clock are written out below,
// as their parameter lists differ: Binary adds an array of sizes and Clock has no value count.
VQ_FMI3_NO_TYPE(Float32)
VQ_FMI3_NO_TYPE(Int8)
VQ_FMI3_NO_TYPE(UInt8)
VQ_FMI3_NO_TYPE(Int16)
VQ_FMI3_NO_TYPE(UInt16)
VQ_FMI3_NO_TYPE(Int32)
VQ_FMI3_NO_TYPE(UInt32)
VQ_FMI3_NO_TYPE(Int64)
VQ_FMI3_NO_TYPE(UInt64)
VQ_FMI3_NO_TYPE(Boolean)
VQ_FMI3_NO_TYPE(String)

fmi3Status fmi3GetBinary(fmi3Instance c, const fmi3ValueReference vr[], size_t nvr, size_t[], fmi3Binary[], size_t) {
  return guarded(c, "fmi3GetBinary", [&](Instance &in) { return in.no_variables_of_type(vr, nvr, "Binary", "Float64", "fmi3GetBinary"); });
}
fmi3Status fmi3SetBinary(fmi3Instance c, const fmi3ValueReference vr[], size_t nvr, const size_t[], const fmi3Binary[],
                         size_t) {
  return guarded(c, "fmi3SetBinary", [&](Instance &in) { return in.no_variables_of_type(vr, nvr, "Binary", "Float64", "fmi3SetBinary"); });
}
fmi3Status fmi3GetClock(fmi3Instance c, const fmi3ValueReference vr[], size_t nvr, fmi3Clock[]) {
  return guarded(c, "fmi3GetClock", [&](Instance &in) { return in.no_variables_of_type(vr, nvr, "Clock", "Float64", "fmi3GetClock"); });
}
fmi3Status fmi3SetClock(fmi3Instance c, const fmi3ValueReference vr[], size_t nvr, const fmi3Clock[]) {
  return guarded(c, "fmi3SetClock", [&](Instance &in) { return in.no_variables_of_type(vr, nvr, "Clock", "Float64", "fmi3SetClock"); });
}

// The count pointer is left unwritten, so the caller must look at the status before using it.
fmi3Status fmi3GetNumberOfVariableDependencies(fmi3Instance c, fmi3ValueReference, size_t *) {
  return refused(c, "fmi3GetNumberOfVariableDependencies",
                 "this FMU gives no dependency information (every output may depend on every input)");
}
fmi3Status fmi3GetVariableDependencies(fmi3Instance c, fmi3ValueReference, size_t[], fmi3ValueReference[], size_t[],
                                       fmi3DependencyKind[], size_t) {
  return refused(c, "fmi3GetVariableDependencies",
                 "this FMU gives no dependency information (every output may depend on every input)");
}

fmi3Status fmi3GetFMUState(fmi3Instance c, fmi3FMUState *state) {
  return guarded(c, "fmi3GetFMUState", [&](Instance &in) {
    if (state == nullptr) return in.refuse("fmi3GetFMUState", "null state pointer");
    std::vector<uint8_t> bytes;
    // Works on a local vector, so that a failed save touches neither *state nor the bytes of a box
    // already there.
    Status s = in.save_state(bytes, "fmi3GetFMUState");
    if (s != Status::OK) return s;
    auto *box = static_cast<StateBox *>(*state);
    // The caller's variable must hold null or a state from an earlier call: null gets a new box,
    // another value is taken for a box and refilled.
    if (box == nullptr) *state = box = new StateBox();
    box->bytes = std::move(bytes);
    return Status::OK;
  });
}

fmi3Status fmi3SetFMUState(fmi3Instance c, fmi3FMUState state) {
  return guarded(c, "fmi3SetFMUState", [&](Instance &in) {
    if (state == nullptr) return in.refuse("fmi3SetFMUState", "null state");
    // The box is not consumed; the caller keeps it and frees it later.
    return in.restore_state(static_cast<StateBox *>(state)->bytes, "fmi3SetFMUState");
  });
}

fmi3Status fmi3FreeFMUState(fmi3Instance c, fmi3FMUState *state) {
  return guarded(c, "fmi3FreeFMUState", [&](Instance &) {
    if (state != nullptr) {
      // Deleting null is harmless, so a state that was never saved may be passed. Clearing *state
      // afterwards keeps a repeated call from deleting the box twice.
      delete static_cast<StateBox *>(*state);
      *state = nullptr;
    }
    return Status::OK;
  });
}

fmi3Status fmi3SerializedFMUStateSize(fmi3Instance c, fmi3FMUState state, size_t *size) {
  return guarded(c, "fmi3SerializedFMUStateSize", [&](Instance &in) {
    if (state == nullptr || size == nullptr) return in.refuse("fmi3SerializedFMUStateSize", "null state or size");
    *size = static_cast<StateBox *>(state)->bytes.size();
    return Status::OK;
  });
}

fmi3Status fmi3SerializeFMUState(fmi3Instance c, fmi3FMUState state, fmi3Byte serializedState[], size_t size) {
  return guarded(c, "fmi3SerializeFMUState", [&](Instance &in) {
    if (state == nullptr || serializedState == nullptr) return in.refuse("fmi3SerializeFMUState", "null state or buffer");
    const auto &b = static_cast<StateBox *>(state)->bytes;
    // The buffer may be larger than the state, and the rest of it is left as it was. Callers get
    // the needed length from fmi3SerializedFMUStateSize.
    if (size < b.size())
      return in.refuse("fmi3SerializeFMUState", "the buffer holds " + std::to_string(size) + " bytes, the state needs " +
                                                    std::to_string(b.size()));
    std::memcpy(serializedState, b.data(), b.size());
    return Status::OK;
  });
}

fmi3Status fmi3DeserializeFMUState(fmi3Instance c, const fmi3Byte serializedState[], size_t size, fmi3FMUState *state) {
  return guarded(c, "fmi3DeserializeFMUState", [&](Instance &in) {
    if (state == nullptr || (serializedState == nullptr && size > 0))
      return in.refuse("fmi3DeserializeFMUState", "null state pointer or buffer");
    // fmi3Byte is an unsigned byte, so no cast is needed here. Size 0 with a null buffer gives an
    // empty vector, and check_state then decides on it.
    std::vector<uint8_t> bytes(serializedState, serializedState + size);
    // Bytes that SetFMUState would refuse are refused here, and *state is left as it was.
    if (in.check_state(bytes, "fmi3DeserializeFMUState") != Status::OK) return Status::Error;
    // Reached only with accepted bytes, so an existing box keeps its old contents when the new
    // ones are refused.
    auto *box = static_cast<StateBox *>(*state);
    if (box == nullptr) *state = box = new StateBox();
    box->bytes = std::move(bytes);
    return Status::OK;
  });
}

fmi3Status fmi3GetDirectionalDerivative(fmi3Instance c, const fmi3ValueReference[], size_t, const fmi3ValueReference[],
                                        size_t, const fmi3Float64[], size_t, fmi3Float64[], size_t) {
  return refused(c, "fmi3GetDirectionalDerivative", "this FMU provides no directional derivatives");
}
fmi3Status fmi3GetAdjointDerivative(fmi3Instance c, const fmi3ValueReference[], size_t, const fmi3ValueReference[],
                                    size_t, const fmi3Float64[], size_t, fmi3Float64[], size_t) {
  return refused(c, "fmi3GetAdjointDerivative", "this FMU provides no adjoint derivatives");
}
fmi3Status fmi3EnterConfigurationMode(fmi3Instance c) {
  return refused(c, "fmi3EnterConfigurationMode", "this FMU has no structural parameters");
}
fmi3Status fmi3ExitConfigurationMode(fmi3Instance c) {
  return refused(c, "fmi3ExitConfigurationMode", "this FMU has no structural parameters");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// The body uses the name instance, so each parameter list in VQ_FMI3_CLOCKS has to call its handle
// that. The other parameters are named but unused, which is why the warning is switched off around
// this block.
#define VQ_FMI3_NO_CLOCK(ret, name, params) \
  ret name params { return refused(instance, #name, "this FMU has no clocks and no event mode"); }
VQ_FMI3_CLOCKS(VQ_FMI3_NO_CLOCK)
#pragma GCC diagnostic pop

fmi3Status fmi3EnterStepMode(fmi3Instance c) {
  // Step mode is already active after initialization, so there is nothing to enter, and the
  // message tells the importer that the call can be left out.
  return guarded(c, "fmi3EnterStepMode", [&](Instance &in) {
    return in.refuse("fmi3EnterStepMode", "this FMU has no event mode: it is in step mode from "
                                          "fmi3ExitInitializationMode on");
  });
}

fmi3Status fmi3GetOutputDerivatives(fmi3Instance c, const fmi3ValueReference[], size_t, const fmi3Int32[],
                                    fmi3Float64[], size_t) {
  return refused(c, "fmi3GetOutputDerivatives", "this FMU provides no output derivatives");
}

fmi3Status fmi3DoStep(fmi3Instance c, fmi3Float64 currentCommunicationPoint, fmi3Float64 communicationStepSize,
                      fmi3Boolean, fmi3Boolean *eventHandlingNeeded, fmi3Boolean *terminateSimulation,
                      fmi3Boolean *earlyReturn, fmi3Float64 *lastSuccessfulTime) {
  return guarded(c, "fmi3DoStep", [&](Instance &in) {
    // Starts as false, so a step that fails before the Instance sets it does not report a stop.
    bool terminate = false;
    Status s = in.do_step(currentCommunicationPoint, communicationStepSize, terminate, "fmi3DoStep");
    // The outputs are filled in whatever status the step gave, and each pointer may be null. They
    // stay unwritten if the handle is null or the step throws, since this code is then not
    // reached.
    if (eventHandlingNeeded) *eventHandlingNeeded = false;
    // FMI 3 has an output for a stop request, so the status stays OK; fmi2DoStep has to return
    // fmi2Discard for the same event.
    if (terminateSimulation) *terminateSimulation = terminate;
    if (earlyReturn) *earlyReturn = false;
    // Read after the step, so it is the time the Instance holds now rather than the sum of the two
    // arguments.
    if (lastSuccessfulTime) *lastSuccessfulTime = in.time();
    return s;
  });
}

}  // extern "C"

// The FMI 2.0 co-simulation functions over Instance. The library exports
// these and nothing else (fmi2.map, hidden visibility, -Bsymbolic).
#include <cstring>
#include <exception>
#include <string>

#include "fmi/fmi2_types.h"
#include "fmi/instance.h"

#ifdef _WIN32
#define VQ_FMI_EXPORT  // the export list is fmi2.def
#else
// The build hides symbols by default, so this attribute on the declaration is what lets the
// importer find a function; the definitions further down inherit it.
#define VQ_FMI_EXPORT __attribute__((visibility("default")))
#endif
// The function list calls this once per entry; params brings its own parentheses, which is why
// none stand after name. Declaring under C linkage before the definitions also makes the compiler
// reject a definition whose parameters differ from the list.
#define VQ_FMI2_DECLARE_EXPORTED(ret, name, params) VQ_FMI_EXPORT ret name params;
extern "C" {
VQ_FMI2_FUNCTIONS(VQ_FMI2_DECLARE_EXPORTED)
}

namespace {

using vqfmi::Instance;
using vqfmi::Status;

// What an fmi2Component handle points to. fmi2Instantiate allocates it and hands it to the caller,
// and fmi2FreeInstance deletes it together with its Instance.
struct Component {
  // Null while fmi2Instantiate is still checking its arguments; guarded() refuses a handle in that
  // condition.
  std::unique_ptr<Instance> inst;
  // A copy, so the caller's struct need not outlive fmi2Instantiate. The empty initialiser leaves
  // logger null when no callbacks were passed, and emit() then drops messages.
  fmi2CallbackFunctions cb{};
  std::string name;
  bool loggingOn = false;  // debug messages (category logAll) on
};

// What an fmi2FMUstate points to: the bytes of one saved state. It belongs to the caller, not to
// the Component, until fmi2FreeFMUstate deletes it.
struct StateBox {
  std::vector<uint8_t> bytes;
};

// The logger takes a format: a '%' of the message is doubled.
void emit(const fmi2CallbackFunctions &cb, const std::string &name, Status s, const char *category,
          const std::string &message) {
  if (cb.logger == nullptr) return;
  std::string escaped;
  // For example "50% done" becomes "50%% done", which a printf-style logger prints as "50% done"
  // again. Unescaped, the "%" would make the logger read arguments that were not passed.
  for (char ch : message) escaped += ch == '%' ? std::string("%%") : std::string(1, ch);
  cb.logger(cb.componentEnvironment, name.c_str(), static_cast<fmi2Status>(s), category, escaped.c_str());
}

// A plain cast, so the enumerators of Status must keep the numeric values of fmi2Status;
// reordering either would silently change what the importer sees.
fmi2Status to_fmi2(Status s) { return static_cast<fmi2Status>(s); }

// Null stays null, which guarded() tests for. Any other pointer is taken on trust and must come
// from fmi2Instantiate.
Component *comp(fmi2Component c) { return static_cast<Component *>(c); }

// Every call on an instance: no C++ exception crosses the interface.
template <typename F>
fmi2Status guarded(fmi2Component c, const char *fn, F &&f) {
  Component *k = comp(c);
  // No message is possible here, because the logger is reached through the very object that is
  // absent.
  if (k == nullptr || !k->inst) return fmi2Error;
  try {
    // The lambdas return Status, and this is the one place where their result turns into an FMI
    // status.
    return to_fmi2(f(*k->inst));
  } catch (const std::exception &e) {
    k->inst->log(Status::Fatal, std::string(fn) + ": " + e.what());
  } catch (...) {
    // Catches thrown objects that do not derive from std::exception, which have no text to report.
    k->inst->log(Status::Fatal, std::string(fn) + ": unexpected failure");
  }
  // Reached after one of the handlers above, since the try block returns on success. After
  // fmi2Fatal the importer must not go on using the instance.
  return fmi2Fatal;
}

// The status of a step is asked in step mode (after a step that completed or
// that the module ended) and after terminate, which keeps the last step's
// status (the last successful time of a run that has ended); before the first
// step and in the error phase it is refused.
Status check_step_status(Instance &in, const char *fn) {
  // The status functions call this before they look at the kind or the value pointer, and turn a
  // result other than OK into fmi2Error without writing a value.
  return in.check_phase(fn, {vqfmi::Phase::Stepping, vqfmi::Phase::Terminated});
}

}  // namespace

extern "C" {

const char *fmi2GetTypesPlatform(void) { return "default"; }
const char *fmi2GetVersion(void) { return "2.0"; }

fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                               const fmi2String categories[]) {
  return guarded(c, "fmi2SetDebugLogging", [&](Instance &in) {
    // An empty text means that the category names were accepted. The test comes before the
    // assignment, so a refused call leaves the flag as it was.
    const std::string unknown = vqfmi::unknown_log_category(nCategories, categories);
    if (!unknown.empty()) return in.refuse("fmi2SetDebugLogging", unknown);
    // The old flag goes in along with the request, as the result may depend on both. fmi2Boolean
    // is an integer type, so the comparison makes a nonzero value count as true.
    comp(c)->loggingOn = vqfmi::debug_messages_after(comp(c)->loggingOn, loggingOn != fmi2False, nCategories, categories);
    return Status::OK;
  });
}

fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                              fmi2String fmuResourceLocation, const fmi2CallbackFunctions *functions,
                              fmi2Boolean, fmi2Boolean loggingOn) {
  // guarded() cannot serve here because there is no instance yet, so this function has its own
  // handler.
  try {
    // Created before the argument checks so that they can report through its copied callbacks. The
    // unique_ptr frees it on each early return.
    auto k = std::make_unique<Component>();
    if (functions != nullptr) k->cb = *functions;
    // std::string cannot be built from a null pointer, so null becomes an empty name here; the
    // check below still looks at the caller's pointer.
    k->name = instanceName != nullptr ? instanceName : "";
    k->loggingOn = loggingOn != fmi2False;
    if (instanceName == nullptr || *instanceName == '\0') {
      emit(k->cb, k->name, Status::Error, "logStatusError",
           "fmi2Instantiate: no instance name given (it must be a non-empty string)");
      return nullptr;
    }
    // Only a missing GUID is caught here; the text itself is handed to Instance::create further
    // down.
    if (fmuGUID == nullptr) {
      emit(k->cb, k->name, Status::Error, "logStatusError",
           "fmi2Instantiate: no GUID given (it must be the guid of the modelDescription.xml)");
      return nullptr;
    }
    if (fmuType != fmi2CoSimulation) {
      emit(k->cb, k->name, Status::Error, "logStatusError",
           "fmi2Instantiate: this FMU implements co-simulation only, not model exchange");
      return nullptr;
    }
    if (fmuResourceLocation == nullptr || *fmuResourceLocation == '\0') {
      emit(k->cb, k->name, Status::Error, "logStatusError", "fmi2Instantiate: no resource location given");
      return nullptr;
    }
    // The sink gets a plain pointer because the Component owns the Instance that uses the sink.
    // The address stays valid after k.release(), which gives up ownership without moving the
    // object.
    Component *raw = k.get();
    auto sink = [raw](Status s, const char *category, const std::string &msg) {
      // Messages with status OK are the debug ones; warnings and errors pass whatever the flag
      // says. The flag is read at each message, so a later fmi2SetDebugLogging takes effect at
      // once.
      if (s == Status::OK && !raw->loggingOn) return;
      emit(raw->cb, raw->name, s, category, msg);
    };
    std::string error;
    // FMI 2 names the resources folder by URI, while Instance works with a path. Failure is
    // signalled by a non-empty error text, not by the returned path.
    const std::string resources = vqfmi::path_from_uri(fmuResourceLocation, error);
    if (!error.empty()) {
      emit(k->cb, k->name, Status::Error, "logStatusError", "fmi2Instantiate: " + error);
      return nullptr;
    }
    // The callbacks, name and logging flag are set by now, so messages sent while the Instance is
    // being created already reach the importer.
    k->inst = Instance::create(k->name, resources, fmuGUID, sink);
    if (!k->inst) return nullptr;
    // From here on the caller owns the Component and must give it back to fmi2FreeInstance.
    return k.release();
  } catch (const std::exception &e) {
    // The Component is already destroyed when the handler runs, so the message goes through the
    // caller's own struct, which may be null.
    if (functions != nullptr) emit(*functions, instanceName ? instanceName : "", Status::Fatal, vqfmi::log_category(Status::Fatal),
                                   std::string("fmi2Instantiate: ") + e.what());
    return nullptr;
  }
}

// A null handle is accepted, as deleting null does nothing. Saved states are not freed with the
// instance, and fmi2FreeFMUstate needs a live handle, so they have to be released first.
void fmi2FreeInstance(fmi2Component c) { delete comp(c); }

fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean, fmi2Real, fmi2Real startTime, fmi2Boolean stopTimeDefined,
                               fmi2Real stopTime) {
  return guarded(c, "fmi2SetupExperiment", [&](Instance &in) {
    // The stop time counts only if its flag is set: with the flag false, a stopTime of 10.0 is
    // ignored and setup receives nullopt. The tolerance arguments are not used.
    return in.setup(startTime, stopTimeDefined ? std::optional<double>(stopTime) : std::nullopt,
                    "fmi2SetupExperiment");
  });
}

fmi2Status fmi2EnterInitializationMode(fmi2Component c) {
  return guarded(c, "fmi2EnterInitializationMode",
                 [&](Instance &in) { return in.enter_initialization("fmi2EnterInitializationMode"); });
}

fmi2Status fmi2ExitInitializationMode(fmi2Component c) {
  return guarded(c, "fmi2ExitInitializationMode",
                 [&](Instance &in) { return in.exit_initialization("fmi2ExitInitializationMode"); });
}

fmi2Status fmi2Terminate(fmi2Component c) {
  return guarded(c, "fmi2Terminate", [&](Instance &in) { return in.terminate("fmi2Terminate"); });
}

fmi2Status fmi2Reset(fmi2Component c) {
  return guarded(c, "fmi2Reset", [&](Instance &in) { return in.reset("fmi2Reset"); });
}

fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]) {
  return guarded(c, "fmi2GetReal", [&](Instance &in) { return in.get_real(vr, nvr, value, "fmi2GetReal"); });
}

fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]) {
  return guarded(c, "fmi2SetReal", [&](Instance &in) { return in.set_real(vr, nvr, value, "fmi2SetReal"); });
}

// Defines a getter or setter for a type this FMU has no variables of. The value array is unnamed
// and never touched; the references and their count go to the Instance, which decides the answer.
#define VQ_FMI2_NO_TYPE(fn, T, constness, type)                                                  \
  fmi2Status fn(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, constness T[]) {     \
    return guarded(c, #fn, [&](Instance &in) { return in.no_variables_of_type(vr, nvr, type, "Real", #fn); }); \
  }
// The getters leave the third argument empty, which yields a writable array parameter; the setters
// pass const there. Both must match the declarations made at the top.
VQ_FMI2_NO_TYPE(fmi2GetInteger, fmi2Integer, , "Integer")
VQ_FMI2_NO_TYPE(fmi2GetBoolean, fmi2Boolean, , "Boolean")
VQ_FMI2_NO_TYPE(fmi2GetString, fmi2String, , "String")
VQ_FMI2_NO_TYPE(fmi2SetInteger, fmi2Integer, const, "Integer")
VQ_FMI2_NO_TYPE(fmi2SetBoolean, fmi2Boolean, const, "Boolean")
VQ_FMI2_NO_TYPE(fmi2SetString, fmi2String, const, "String")

fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate *state) {
  return guarded(c, "fmi2GetFMUstate", [&](Instance &in) {
    if (state == nullptr) return in.refuse("fmi2GetFMUstate", "null state pointer");
    std::vector<uint8_t> bytes;
    // Saved into a local vector first, so a failed save leaves the caller's *state and an existing
    // box unchanged.
    Status s = in.save_state(bytes, "fmi2GetFMUstate");
    if (s != Status::OK) return s;
    auto *box = static_cast<StateBox *>(*state);
    // A null *state asks for a new box, while a non-null one is reused and its old bytes replaced.
    // The caller must therefore set the variable to null before its first use.
    if (box == nullptr) *state = box = new StateBox();
    box->bytes = std::move(bytes);
    return Status::OK;
  });
}

fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate state) {
  return guarded(c, "fmi2SetFMUstate", [&](Instance &in) {
    if (state == nullptr) return in.refuse("fmi2SetFMUstate", "null state");
    // The box stays with the caller, who still has to free it.
    return in.restore_state(static_cast<StateBox *>(state)->bytes, "fmi2SetFMUstate");
  });
}

fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate *state) {
  return guarded(c, "fmi2FreeFMUstate", [&](Instance &) {
    // Both a null pointer and a null *state are accepted. *state is cleared after the delete, so a
    // repeated call deletes null.
    if (state != nullptr) {
      delete static_cast<StateBox *>(*state);
      *state = nullptr;
    }
    return Status::OK;
  });
}

fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate state, size_t *size) {
  return guarded(c, "fmi2SerializedFMUstateSize", [&](Instance &in) {
    if (state == nullptr || size == nullptr) return in.refuse("fmi2SerializedFMUstateSize", "null state or size");
    *size = static_cast<StateBox *>(state)->bytes.size();
    return Status::OK;
  });
}

fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate state, fmi2Byte serializedState[], size_t size) {
  return guarded(c, "fmi2SerializeFMUstate", [&](Instance &in) {
    if (state == nullptr || serializedState == nullptr) return in.refuse("fmi2SerializeFMUstate", "null state or buffer");
    const auto &b = static_cast<StateBox *>(state)->bytes;
    // A larger buffer is fine, and just the state's own length is written. With a state of 120
    // bytes, a buffer of 100 is refused before anything is copied.
    if (size < b.size())
      return in.refuse("fmi2SerializeFMUstate", "the buffer holds " + std::to_string(size) + " bytes, the state needs " +
                                                    std::to_string(b.size()));
    std::memcpy(serializedState, b.data(), b.size());
    return Status::OK;
  });
}

fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte serializedState[], size_t size,
                                   fmi2FMUstate *state) {
  return guarded(c, "fmi2DeSerializeFMUstate", [&](Instance &in) {
    // A null buffer is accepted with size 0; it gives an empty vector, which then has to pass
    // check_state like other input.
    if (state == nullptr || (serializedState == nullptr && size > 0))
      return in.refuse("fmi2DeSerializeFMUstate", "null state pointer or buffer");
    // fmi2Byte is a character type in FMI 2, hence the cast to the unsigned bytes that StateBox
    // holds.
    const auto *from = reinterpret_cast<const uint8_t *>(serializedState);
    std::vector<uint8_t> bytes(from, from + size);
    // Bytes that SetFMUstate would refuse are refused here, and *state is left as it was.
    if (in.check_state(bytes, "fmi2DeSerializeFMUstate") != Status::OK) return Status::Error;
    // Same rule as in fmi2GetFMUstate: a null *state gets a new box, an existing one is refilled.
    auto *box = static_cast<StateBox *>(*state);
    if (box == nullptr) *state = box = new StateBox();
    box->bytes = std::move(bytes);
    return Status::OK;
  });
}

fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2ValueReference[],
                                        size_t, const fmi2Real[], fmi2Real[]) {
  return guarded(c, "fmi2GetDirectionalDerivative", [&](Instance &in) {
    return in.refuse("fmi2GetDirectionalDerivative", "this FMU provides no directional derivatives");
  });
}

fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2Integer[],
                                       const fmi2Real[]) {
  return guarded(c, "fmi2SetRealInputDerivatives", [&](Instance &in) {
    return in.refuse("fmi2SetRealInputDerivatives", "this FMU cannot interpolate inputs (canInterpolateInputs is false)");
  });
}

fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference[], size_t, const fmi2Integer[],
                                        fmi2Real[]) {
  return guarded(c, "fmi2GetRealOutputDerivatives", [&](Instance &in) {
    return in.refuse("fmi2GetRealOutputDerivatives", "this FMU provides no output derivatives (maxOutputDerivativeOrder is 0)");
  });
}

fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint, fmi2Real communicationStepSize,
                      fmi2Boolean) {
  return guarded(c, "fmi2DoStep", [&](Instance &in) {
    bool terminate = false;
    Status s = in.do_step(currentCommunicationPoint, communicationStepSize, terminate, "fmi2DoStep");
    // The module asked to stop: the step is done, the run is over.
    return s == Status::OK && terminate ? Status::Discard : s;
  });
}

fmi2Status fmi2CancelStep(fmi2Component c) {
  return guarded(c, "fmi2CancelStep", [&](Instance &in) {
    return in.refuse("fmi2CancelStep", "no step is running: every step of this FMU completes before fmi2DoStep returns");
  });
}

// A status kind the FMU does not keep gives fmi2Discard; a kind it keeps, asked
// with a null value pointer, fmi2Error.

fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind, fmi2Status *) {
  return guarded(c, "fmi2GetStatus", [&](Instance &in) {
    if (check_step_status(in, "fmi2GetStatus") != Status::OK) return Status::Error;
    return in.decline("fmi2GetStatus", "no asynchronous step: fmi2DoStep never returns fmi2Pending");
  });
}

fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real *value) {
  return guarded(c, "fmi2GetRealStatus", [&](Instance &in) {
    if (check_step_status(in, "fmi2GetRealStatus") != Status::OK) return Status::Error;
    // The kind is tested before the pointer, so an unsupported kind gives fmi2Discard even when
    // value is null.
    if (s != fmi2LastSuccessfulTime)
      return in.decline("fmi2GetRealStatus", "only fmi2LastSuccessfulTime is a Real status");
    if (value == nullptr) return in.refuse("fmi2GetRealStatus", "null value pointer");
    *value = in.time();
    return Status::OK;
  });
}

fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind, fmi2Integer *) {
  return guarded(c, "fmi2GetIntegerStatus", [&](Instance &in) {
    if (check_step_status(in, "fmi2GetIntegerStatus") != Status::OK) return Status::Error;
    return in.decline("fmi2GetIntegerStatus", "there is no Integer status");
  });
}

fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean *value) {
  return guarded(c, "fmi2GetBooleanStatus", [&](Instance &in) {
    if (check_step_status(in, "fmi2GetBooleanStatus") != Status::OK) return Status::Error;
    // Of the Boolean kinds, this is the one an importer needs after fmi2DoStep returned
    // fmi2Discard, to tell a requested stop from another cause.
    if (s != fmi2Terminated)
      return in.decline("fmi2GetBooleanStatus", "only fmi2Terminated is a Boolean status");
    if (value == nullptr) return in.refuse("fmi2GetBooleanStatus", "null value pointer");
    *value = in.stop_requested() ? fmi2True : fmi2False;
    return Status::OK;
  });
}

fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind, fmi2String *) {
  return guarded(c, "fmi2GetStringStatus", [&](Instance &in) {
    if (check_step_status(in, "fmi2GetStringStatus") != Status::OK) return Status::Error;
    return in.decline("fmi2GetStringStatus", "no asynchronous step: there is no pending status text");
  });
}

}  // extern "C"

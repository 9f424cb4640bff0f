/*
 * Runs one co-simulation unit through FMI 2 or FMI 3 behind the common Slave interface, so the
 * same test sequence can serve both versions. An Importer opens the binary for the version it is
 * given, and instantiate wraps a new instance in the matching adapter, which passes the standard's
 * status codes back as plain ints. The inherited time is the state the calls share: step starts
 * from it and advances it, while restore and reset bring it back in line with the instance.
 */
#include "tests/fmi/fmi_cases.h"

#include <cstdlib>
#include <stdexcept>

namespace fmutest {

namespace {

// Owns the instance and frees it on destruction, but only borrows the Fmi2 object, which must
// therefore outlive it.
class Slave2 : public Slave {
 public:
  Slave2(Fmi2 &f, fmi2Component c) : f_(f), c_(c) {}
  ~Slave2() override { f_.fmi2FreeInstance(c_); }
  // Any status other than OK, a warning included, ends the sequence at that call and is returned.
  // Without a stop time the 0.0 is only a filler behind the false flag.
  int start(std::optional<double> stop) override {
    int s = f_.fmi2SetupExperiment(c_, fmi2False, 0.0, 0.0, stop ? fmi2True : fmi2False, stop ? *stop : 0.0);
    if (s != fmi2OK) return s;
    s = f_.fmi2EnterInitializationMode(c_);
    return s != fmi2OK ? s : f_.fmi2ExitInitializationMode(c_);
  }
  // Stops inside initialization mode, where start would go on to leave it.
  int enter() override {
    int s = f_.fmi2SetupExperiment(c_, fmi2False, 0.0, 0.0, fmi2False, 0.0);
    return s != fmi2OK ? s : f_.fmi2EnterInitializationMode(c_);
  }
  int step(double h) override {
    int s = f_.fmi2DoStep(c_, time, h, fmi2True);
    // The new time is read back from the unit instead of being computed as time + h, and stays put
    // when the step is not OK.
    if (s == fmi2OK) f_.fmi2GetRealStatus(c_, fmi2LastSuccessfulTime, &time);
    return s;
  }
  // Takes the caller's start point and leaves time alone, so a later step still continues from the
  // old point.
  int step_at(double t, double h) override { return f_.fmi2DoStep(c_, t, h, fmi2True); }
  int set(uint32_t vr, double v) override { return f_.fmi2SetReal(c_, &vr, 1, &v); }
  // Only the count of vrs is passed, so values must hold at least that many entries.
  int set_many(const std::vector<uint32_t> &vrs, const std::vector<double> &values) override {
    return f_.fmi2SetReal(c_, vrs.data(), vrs.size(), values.data());
  }
  int get(uint32_t vr, double &v) override { return f_.fmi2GetReal(c_, &vr, 1, &v); }
  int get_many(const std::vector<uint32_t> &vrs, std::vector<double> &out) override {
    out.assign(vrs.size(), 0.0);
    return f_.fmi2GetReal(c_, vrs.data(), vrs.size(), out.data());
  }
  int save(std::vector<char> &bytes) override {
    fmi2FMUstate st = nullptr;
    int s = f_.fmi2GetFMUstate(c_, &st);
    if (s != fmi2OK) return s;
    size_t n = 0;
    s = f_.fmi2SerializedFMUstateSize(c_, st, &n);
    // If the size query fails with n still 0, bytes ends up empty and the serialization is
    // skipped.
    bytes.assign(n, 0);
    if (s == fmi2OK) s = f_.fmi2SerializeFMUstate(c_, st, bytes.data(), n);
    f_.fmi2FreeFMUstate(c_, &st);
    return s;
  }
  int restore(const std::vector<char> &bytes) override {
    fmi2FMUstate st = nullptr;
    int s = f_.fmi2DeSerializeFMUstate(c_, bytes.data(), bytes.size(), &st);
    if (s == fmi2OK) s = f_.fmi2SetFMUstate(c_, st);
    f_.fmi2FreeFMUstate(c_, &st);
    // Time has to follow the restored state: saved at 0.5 and restored at 0.8, the next step of
    // 0.1 must run from 0.5 to 0.6.
    if (s == fmi2OK) {
      // A state of before the start is at time 0, which is not read there.
      const fmi2ValueReference t = 0;
      if (f_.fmi2GetReal(c_, &t, 1, &time) != fmi2OK) time = 0;
    }
    return s;
  }
  // Builds a state from the bytes and discards it without applying it, so the instance keeps its
  // present state.
  int deserialize(const std::vector<char> &bytes, bool &made) override {
    fmi2FMUstate st = nullptr;
    int s = f_.fmi2DeSerializeFMUstate(c_, bytes.data(), bytes.size(), &st);
    // Must be read before the free, which sets the handle back to null.
    made = st != nullptr;
    f_.fmi2FreeFMUstate(c_, &st);
    return s;
  }
  int terminate() override { return f_.fmi2Terminate(c_); }
  int reset() override {
    time = 0;
    return f_.fmi2Reset(c_);
  }
  // Out of order unless the instance is in initialization mode; right after enter it would be the
  // regular next call.
  int call_out_of_order() override { return f_.fmi2ExitInitializationMode(c_); }
  int get_integer(uint32_t vr) override {
    fmi2Integer v = 0;
    return f_.fmi2GetInteger(c_, &vr, 1, &v);
  }

 private:
  Fmi2 &f_;
  fmi2Component c_;
};

// The FMI 3 counterpart, with the same ownership: the instance is freed here, the Fmi3 object is
// borrowed.
class Slave3 : public Slave {
 public:
  Slave3(Fmi3 &f, fmi3Instance c) : f_(f), c_(c) {}
  ~Slave3() override { f_.fmi3FreeInstance(c_); }
  int start(std::optional<double> stop) override {
    int s = f_.fmi3EnterInitializationMode(c_, false, 0.0, 0.0, stop.has_value(), stop ? *stop : 0.0);
    return s != fmi3OK ? s : f_.fmi3ExitInitializationMode(c_);
  }
  int enter() override { return f_.fmi3EnterInitializationMode(c_, false, 0.0, 0.0, false, 0.0); }
  int step(double h) override {
    fmi3Boolean ev = true, term = true, early = true;
    // Starts at an impossible time, so an OK step that never reported its end would show as time
    // -1.
    fmi3Float64 last = -1;
    int s = f_.fmi3DoStep(c_, time, h, true, &ev, &term, &early, &last);
    if (s == fmi3OK) time = last;
    return s;
  }
  int step_at(double t, double h) override {
    fmi3Boolean ev, term, early;
    fmi3Float64 last;
    return f_.fmi3DoStep(c_, t, h, true, &ev, &term, &early, &last);
  }
  int set(uint32_t vr, double v) override { return f_.fmi3SetFloat64(c_, &vr, 1, &v, 1); }
  // FMI 3 takes the number of values separately from the number of references, since one variable
  // may be an array; here each is a scalar.
  int set_many(const std::vector<uint32_t> &vrs, const std::vector<double> &values) override {
    return f_.fmi3SetFloat64(c_, vrs.data(), vrs.size(), values.data(), values.size());
  }
  int get(uint32_t vr, double &v) override { return f_.fmi3GetFloat64(c_, &vr, 1, &v, 1); }
  int get_many(const std::vector<uint32_t> &vrs, std::vector<double> &out) override {
    out.assign(vrs.size(), 0.0);
    return f_.fmi3GetFloat64(c_, vrs.data(), vrs.size(), out.data(), out.size());
  }
  int save(std::vector<char> &bytes) override {
    fmi3FMUState st = nullptr;
    int s = f_.fmi3GetFMUState(c_, &st);
    if (s != fmi3OK) return s;
    size_t n = 0;
    s = f_.fmi3SerializedFMUStateSize(c_, st, &n);
    bytes.assign(n, 0);
    // FMI 3 bytes are unsigned, hence the cast from the char buffer that both versions share.
    if (s == fmi3OK) s = f_.fmi3SerializeFMUState(c_, st, reinterpret_cast<fmi3Byte *>(bytes.data()), n);
    f_.fmi3FreeFMUState(c_, &st);
    return s;
  }
  int restore(const std::vector<char> &bytes) override {
    fmi3FMUState st = nullptr;
    int s = f_.fmi3DeserializeFMUState(c_, reinterpret_cast<const fmi3Byte *>(bytes.data()), bytes.size(), &st);
    if (s == fmi3OK) s = f_.fmi3SetFMUState(c_, st);
    f_.fmi3FreeFMUState(c_, &st);
    if (s == fmi3OK) {
      // A state of before the start is at time 0, which is not read there.
      uint32_t t = 0;
      if (f_.fmi3GetFloat64(c_, &t, 1, &time, 1) != fmi3OK) time = 0;
    }
    return s;
  }
  int deserialize(const std::vector<char> &bytes, bool &made) override {
    fmi3FMUState st = nullptr;
    int s = f_.fmi3DeserializeFMUState(c_, reinterpret_cast<const fmi3Byte *>(bytes.data()), bytes.size(), &st);
    made = st != nullptr;
    f_.fmi3FreeFMUState(c_, &st);
    return s;
  }
  int terminate() override { return f_.fmi3Terminate(c_); }
  int reset() override {
    time = 0;
    return f_.fmi3Reset(c_);
  }
  int call_out_of_order() override { return f_.fmi3ExitInitializationMode(c_); }
  int get_integer(uint32_t vr) override {
    fmi3Int32 v = 0;
    return f_.fmi3GetInt32(c_, &vr, 1, &v, 1);
  }

 private:
  Fmi3 &f_;
  fmi3Instance c_;
};

}  // namespace

Importer::Importer(const std::string &module, int v) : Importer(v, fmu_path(module, v)) {}

// Version 3 selects FMI 3 and any other number FMI 2; just one of the two pointers is set, and
// instantiate relies on the same test.
Importer::Importer(int v, const std::string &fmuFile) : up(fmuFile), version(v) {
  if (v == 3) f3_ = std::make_unique<Fmi3>(up.binary());
  else f2_ = std::make_unique<Fmi2>(up.binary());
}

namespace {
// An unset variable throws, so a test cannot go on with no path; one set to empty text is returned
// as it is.
std::string fmu_from_env(const std::string &var) {
  const char *f = std::getenv(var.c_str());
  if (f == nullptr) throw std::runtime_error("$" + var + " is not set");
  return f;
}
}  // namespace

std::string fixture_fmu(int version) { return fmu_from_env("VQ_FIXTURE_FMU" + std::to_string(version)); }
std::string clock_only_fmu(int version) { return fmu_from_env("VQ_CLOCKONLY_FMU" + std::to_string(version)); }

// Returns null when the unit refuses to instantiate, for example over the token. The slave refers
// to this Importer's library object, so it must be destroyed first.
std::unique_ptr<Slave> Importer::instantiate(const std::string &name, const std::string &token) {
  if (version == 3) {
    // FMI 3 wants the resources as a plain path ending in a separator, whereas FMI 2 below wants a
    // file URI.
    fmi3Instance c = f3_->fmi3InstantiateCoSimulation(name.c_str(), token.c_str(), (up.resources() + "/").c_str(),
                                                      false, false, false, false, nullptr, 0, nullptr, fmi3_logger,
                                                      nullptr);
    return c ? std::make_unique<Slave3>(*f3_, c) : nullptr;
  }
  fmi2Component c = f2_->fmi2Instantiate(name.c_str(), fmi2CoSimulation, token.c_str(),
                                         file_uri(up.resources()).c_str(), &f2_->callbacks, fmi2False, fmi2False);
  return c ? std::make_unique<Slave2>(*f2_, c) : nullptr;
}

}  // namespace fmutest

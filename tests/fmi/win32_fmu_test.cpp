// The FMI 2 wrapper DLL of the engine FMU's binaries/win32/, under wine:
// loaded with LoadLibrary and driven through its exported functions over the
// engine DLL in a resource folder of its own, against the engine DLL driven
// directly. The model description's token is passed as a strict importer
// passes it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fmi/fmi2_types.h"
#include "fmi/variables.h"
#include "host/core/api_info.h"
#include "host/loader/vq_loader.h"

namespace fs = std::filesystem;

namespace {

// The build's DLLs, or those named by $VQ_FMI_DLL and $VQ_ENGINE_DLL (the
// files unpacked from a packed FMU).
std::string dll_path(const char *env, const char *built) {
  // A variable that is set but empty counts as unset and falls back to the built DLL.
  const char *v = std::getenv(env);
  return v != nullptr && *v != '\0' ? v : built;
}
// The quoted argument is the variable's name, the bare one a build macro holding the path. Both
// paths are fixed during static initialisation, before any test runs.
const std::string kWrapperDll = dll_path("VQ_FMI_DLL", VQ_FMI_DLL);
const std::string kEngineDll = dll_path("VQ_ENGINE_DLL", VQ_ENGINE_DLL);

// The token of the model description: $VQ_FMU_TOKEN (the packed FMU's guid),
// else the fingerprint of the engine DLL's variables, as the packer writes it.
std::string engine_token() {
  const char *v = std::getenv("VQ_FMU_TOKEN");
  if (v != nullptr && *v != '\0') return v;
  vq::Module mod;
  if (!mod.load_private_copy(kEngineDll)) return {};
  double base;
  int32_t ni, no, nt;
  mod.VQRT_InitializeModel(-1.0, &base, &ni, &no, &nt);
  const std::string token = vqfmi::variables_token(vqfmi::make_variables(vqhost::describe_from_api(mod)));
  mod.VQRT_FinalizeModel();
  return token;
}

// Shared by all tests in the process, so SetUp clears it.
std::vector<std::string> g_log;

// The message is a printf format and is expanded here; text beyond 4095 characters is cut off.
void logger(fmi2ComponentEnvironment, fmi2String, fmi2Status, fmi2String, fmi2String message, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, message);
  std::vsnprintf(buf, sizeof buf, message, ap);
  va_end(ap);
  g_log.push_back(buf);
}

// One function list generates both the members and their lookups, so they cannot drift apart. An
// export that is not found leaves its pointer null.
struct Wrapper {
  Wrapper() {
    lib = LoadLibraryA(kWrapperDll.c_str());
#define VQ_RESOLVE(ret, name, params) \
  name = reinterpret_cast<name##TYPE>(reinterpret_cast<void *>(GetProcAddress(lib, #name)));
    VQ_FMI2_FUNCTIONS(VQ_RESOLVE)
#undef VQ_RESOLVE
  }
  // Unloading invalidates every resolved pointer, so instances must be freed before the Wrapper
  // leaves scope.
  ~Wrapper() { FreeLibrary(lib); }
  HMODULE lib = nullptr;
#define VQ_MEMBER(ret, name, params) name##TYPE name = nullptr;
  VQ_FMI2_FUNCTIONS(VQ_MEMBER)
#undef VQ_MEMBER
};

class Win32Fmu : public testing::Test {
 protected:
  void SetUp() override {
    resources = fs::temp_directory_path() / ("vq-fmu-res-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(resources);
    fs::copy_file(kEngineDll, resources / "engine.dll", fs::copy_options::overwrite_existing);
    uri = "file:///" + resources.generic_string();
    token = engine_token();
    g_log.clear();
    cb.logger = logger;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(resources, ec);
  }
  fmi2Component start(Wrapper &w, const char *name) {
    fmi2Component c = w.fmi2Instantiate(name, fmi2CoSimulation, token.c_str(), uri.c_str(), &cb, fmi2False, fmi2False);
    if (c == nullptr) return nullptr;
    w.fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0);
    w.fmi2EnterInitializationMode(c);
    if (w.fmi2ExitInitializationMode(c) != fmi2OK) return nullptr;
    return c;
  }
  fs::path resources;
  std::string uri, token;
  fmi2CallbackFunctions cb{};
};

// Jumps at step 150: variant 800 gives 3300 up to k = 149 and 5000 from then on. Both runs take
// their inputs from here.
double command(int k, double variant) { return (k < 150 ? 2500.0 : 4200.0) + variant; }

TEST_F(Win32Fmu, ExportsEveryFunction) {
  Wrapper w;
  ASSERT_NE(w.lib, nullptr);
#define VQ_CHECK(ret, name, params) EXPECT_NE(reinterpret_cast<void *>(w.name), nullptr) << #name;
  VQ_FMI2_FUNCTIONS(VQ_CHECK)
#undef VQ_CHECK
  EXPECT_STREQ(w.fmi2GetVersion(), "2.0");
}

// Two instances stepped interleaved, each equal bit for bit to the engine DLL
// driven directly with its inputs: the wrapper's steps and the private copies.
TEST_F(Win32Fmu, TwoInstancesEqualTheEngineDrivenDirectly) {
  Wrapper w;
  fmi2Component a = start(w, "a"), b = start(w, "b");
  ASSERT_TRUE(a && b) << (g_log.empty() ? "" : g_log.back());
  const fmi2ValueReference in[2] = {1000000, 1000001}, out[2] = {2000000, 2000001};
  std::vector<std::vector<double>> ra, rb;
  // Both inputs are set before either instance steps, so state shared between the two would show
  // as a difference from the reference runs.
  for (int k = 0; k < 300; ++k) {
    const double va[2] = {command(k, 0.0), 1.0}, vb[2] = {command(k, 800.0), 1.0};
    ASSERT_EQ(w.fmi2SetReal(a, in, 2, va), fmi2OK);
    ASSERT_EQ(w.fmi2SetReal(b, in, 2, vb), fmi2OK);
    ASSERT_EQ(w.fmi2DoStep(a, k * 0.01, 0.01, fmi2True), fmi2OK);
    ASSERT_EQ(w.fmi2DoStep(b, k * 0.01, 0.01, fmi2True), fmi2OK);
    double oa[2], ob[2];
    w.fmi2GetReal(a, out, 2, oa);
    w.fmi2GetReal(b, out, 2, ob);
    ra.push_back({oa[0], oa[1]});
    rb.push_back({ob[0], ob[1]});
  }
  w.fmi2Terminate(a);
  w.fmi2Terminate(b);
  w.fmi2FreeInstance(a);
  w.fmi2FreeInstance(b);

  // Each reference run loads its own private copy, so the second starts from untouched engine
  // state.
  for (double variant : {0.0, 800.0}) {
    vq::Module mod;
    ASSERT_TRUE(mod.load_private_copy(kEngineDll)) << mod.error();
    double base;
    int32_t ni, no, nt;
    mod.VQRT_InitializeModel(-1.0, &base, &ni, &no, &nt);
    const auto &rows = variant == 0.0 ? ra : rb;
    for (int k = 0; k < 300; ++k) {
      double i2[2] = {command(k, variant), 1.0}, o2[2] = {0, 0}, t;
      // Outputs are those written by Schedule; ModelUpdate then completes the step before the next
      // Schedule.
      mod.VQRT_Schedule(i2, o2, &t, nullptr);
      mod.VQRT_ModelUpdate();
      // Comparing bytes tells 0.0 from -0.0 and accepts identical NaNs, which == would not.
      for (int j = 0; j < 2; ++j)
        ASSERT_EQ(std::memcmp(&o2[j], &rows[static_cast<size_t>(k)][static_cast<size_t>(j)], sizeof(double)), 0)
            << "variant " << variant << " step " << k << " output " << j;
    }
    mod.VQRT_FinalizeModel();
  }
  // Guards against an empty proof: had the 800 offset no effect on the outputs, mixed-up instances
  // could pass unnoticed.
  EXPECT_NE(ra.back(), rb.back());
}

// A strict importer passes the model description's token: an empty or
// another one is refused at instantiation.
TEST_F(Win32Fmu, RefusesAnEmptyOrForeignToken) {
  Wrapper w;
  ASSERT_FALSE(token.empty());
  const struct {
    const char *token, *message;
  } table[] = {
      {"", "the token is empty"},
      {"{00000000-0000-0000-0000-000000000000}", "does not match the module"},
  };
  for (const auto &t : table) {
    g_log.clear();
    EXPECT_EQ(w.fmi2Instantiate("t", fmi2CoSimulation, t.token, uri.c_str(), &cb, fmi2False, fmi2False), nullptr)
        << "token \"" << t.token << "\"";
    ASSERT_FALSE(g_log.empty()) << t.token;
    EXPECT_NE(g_log.back().find(t.message), std::string::npos) << g_log.back();
  }
}

// The next name GetTempFileName gives after `u` (four hex digits, 0 skipped).
unsigned next_unique(unsigned u) {
  u = (u + 1) & 0xffffu;
  return u == 0 ? 1 : u;
}

// Instances made one right after the other each load a copy of their own.
// The temporary names are made to meet: a run of names taken ahead of the
// clock makes every instance's name search end at the same first free name,
// as instances made within one tick of the clock would.
TEST_F(Win32Fmu, InstancesMadeInQuickSuccessionEachLoadTheirOwnCopy) {
  char dir[MAX_PATH + 1] = {0}, first[MAX_PATH + 1] = {0};
  ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
  ASSERT_NE(GetTempFileNameA(dir, "vq", 0, first), 0u);
  const std::string firstName = fs::path(first).stem().string();  // "vqXXXX"
  unsigned u = static_cast<unsigned>(std::stoul(firstName.substr(2), nullptr, 16));
  std::vector<std::string> taken{first};
  // 3000 names: 3 s of the clock's milliseconds ahead.
  for (int k = 0; k < 3000; ++k) {
    u = next_unique(u);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", u);
    const std::string name = std::string(dir) + "vq" + hex + ".tmp";
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    CloseHandle(h);
    taken.push_back(name);
  }
  // A file left where the first free name's copy would go (by a process
  // that ended) is not the copy's: it stays as it is.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", next_unique(u));
  const std::string stale = std::string(dir) + "vq" + hex + ".tmp.dll";
  ASSERT_FALSE(fs::exists(stale)) << stale;
  { std::ofstream(stale) << "not a copy"; }
  Wrapper w;
  std::vector<fmi2Component> made;
  for (const char *name : {"q1", "q2", "q3", "q4"}) made.push_back(start(w, name));
  for (const auto &name : taken) DeleteFileA(name.c_str());
  std::string kept;
  std::getline(std::ifstream(stale), kept);
  DeleteFileA(stale.c_str());
  EXPECT_EQ(kept, "not a copy") << stale << " was overwritten";
  for (size_t i = 0; i < made.size(); ++i) ASSERT_NE(made[i], nullptr) << i << ": " << (g_log.empty() ? "" : g_log.back());
  // Each steps its own engine: instance i with its own command, equal to a
  // run of its own.
  const fmi2ValueReference in[2] = {1000000, 1000001}, out = 2000000;
  auto run = [&](fmi2Component c, int k, double variant) {
    const double v[2] = {command(k, variant), 1.0};
    double o = 0;
    EXPECT_EQ(w.fmi2SetReal(c, in, 2, v), fmi2OK);
    EXPECT_EQ(w.fmi2DoStep(c, k * 0.01, 0.01, fmi2True), fmi2OK);
    w.fmi2GetReal(c, &out, 1, &o);
    return o;
  };
  std::vector<std::vector<double>> rows(made.size());
  for (int k = 0; k < 200; ++k)
    for (size_t i = 0; i < made.size(); ++i) rows[i].push_back(run(made[i], k, 500.0 * static_cast<double>(i)));
  for (fmi2Component c : made) w.fmi2FreeInstance(c);
  for (size_t i = 0; i < made.size(); ++i) {
    fmi2Component alone = start(w, "alone");
    ASSERT_NE(alone, nullptr);
    for (int k = 0; k < 200; ++k)
      ASSERT_EQ(run(alone, k, 500.0 * static_cast<double>(i)), rows[i][static_cast<size_t>(k)])
          << "instance " << i << " step " << k;
    w.fmi2FreeInstance(alone);
  }
}

// The DLL keeps the state machine as the Linux wrapper does: each call in a
// phase it is not allowed in is refused with fmi2Error and a message.
TEST_F(Win32Fmu, CallsAreTakenOnlyInTheirPhases) {
  Wrapper w;
  const fmi2ValueReference out = 2000000;
  const struct {
    const char *what;
    int phase;  // 0 instantiated, 1 set up, 2 initialisation mode, 3 step mode, 4 terminated
    std::function<fmi2Status(fmi2Component)> call;
    fmi2Status status;
    const char *message;
  } table[] = {
      {"enter initialisation without set-up", 0, [&](fmi2Component c) { return w.fmi2EnterInitializationMode(c); },
       fmi2Error, "the experiment is not set up"},
      {"enter initialisation after set-up", 1, [&](fmi2Component c) { return w.fmi2EnterInitializationMode(c); },
       fmi2OK, ""},
      {"terminate before initialisation", 1, [&](fmi2Component c) { return w.fmi2Terminate(c); }, fmi2Error,
       "not allowed in instantiated"},
      {"terminate in initialisation mode", 2, [&](fmi2Component c) { return w.fmi2Terminate(c); }, fmi2Error,
       "not allowed in initialization mode"},
      {"step in initialisation mode", 2, [&](fmi2Component c) { return w.fmi2DoStep(c, 0, 0.01, fmi2True); },
       fmi2Error, "not allowed in initialization mode"},
      {"read before initialisation", 1, [&](fmi2Component c) { double v; return w.fmi2GetReal(c, &out, 1, &v); },
       fmi2Error, "not allowed in instantiated"},
      {"last successful time before a step", 2,
       [&](fmi2Component c) { double v; return w.fmi2GetRealStatus(c, fmi2LastSuccessfulTime, &v); }, fmi2Error,
       "not allowed in initialization mode"},
      {"terminate in step mode", 3, [&](fmi2Component c) { return w.fmi2Terminate(c); }, fmi2OK, ""},
      {"terminate twice", 4, [&](fmi2Component c) { return w.fmi2Terminate(c); }, fmi2Error, "not allowed in terminated"},
      {"read after terminate", 4, [&](fmi2Component c) { double v; return w.fmi2GetReal(c, &out, 1, &v); }, fmi2OK, ""},
  };
  for (const auto &t : table) {
    fmi2Component c = w.fmi2Instantiate("p", fmi2CoSimulation, token.c_str(), uri.c_str(), &cb, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr) << (g_log.empty() ? "" : g_log.back());
    fmi2Status st = fmi2OK;
    if (t.phase >= 1) st = w.fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0);
    if (t.phase >= 2 && st == fmi2OK) st = w.fmi2EnterInitializationMode(c);
    if (t.phase >= 3 && st == fmi2OK) st = w.fmi2ExitInitializationMode(c);
    if (t.phase >= 3 && st == fmi2OK) st = w.fmi2DoStep(c, 0, 0.01, fmi2True);
    if (t.phase >= 4 && st == fmi2OK) st = w.fmi2Terminate(c);
    ASSERT_EQ(st, fmi2OK) << t.what;
    g_log.clear();
    EXPECT_EQ(t.call(c), t.status) << t.what;
    if (t.status != fmi2OK) {
      ASSERT_FALSE(g_log.empty()) << t.what;
      EXPECT_NE(g_log.back().find(t.message), std::string::npos) << t.what << ": " << g_log.back();
    }
    w.fmi2FreeInstance(c);
  }
}

TEST_F(Win32Fmu, RefusesAStepThatIsNotAWholeMultiple) {
  Wrapper w;
  fmi2Component c = start(w, "c");
  ASSERT_NE(c, nullptr);
  // 0.015 is 1.5 base steps and is refused; 0.02 is two. The second call again starts at 0.0, so
  // the refusal must leave the instance usable.
  EXPECT_EQ(w.fmi2DoStep(c, 0.0, 0.015, fmi2True), fmi2Error);
  ASSERT_FALSE(g_log.empty());
  EXPECT_NE(g_log.back().find("is not a whole multiple of the base step 0.01 s"), std::string::npos) << g_log.back();
  EXPECT_EQ(w.fmi2DoStep(c, 0.0, 0.02, fmi2True), fmi2OK);
  w.fmi2FreeInstance(c);
}

// A resource folder whose name is not ASCII (as under a user's folder named
// so): the interface's strings are UTF-8, so the URI carries the name
// percent-encoded as UTF-8, or as UTF-8 itself; the wrapper finds the module
// there and loads it.
TEST_F(Win32Fmu, TakesAResourceFolderWhoseNameIsNotAscii) {
  fs::path dir = fs::temp_directory_path() / fs::path(u8"vq-fmu-J\u00fcrgen-\u00e9t\u00e9-");
  dir += std::to_string(GetCurrentProcessId());
  fs::create_directories(dir);
  fs::copy_file(kEngineDll, dir / "engine.dll", fs::copy_options::overwrite_existing);
  const std::u8string u8 = dir.generic_u8string();
  const std::string utf8(u8.begin(), u8.end());
  std::string escaped;
  for (unsigned char ch : utf8) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", ch);
    escaped += ch < 0x80 ? std::string(1, static_cast<char>(ch)) : std::string(hex);
  }
  Wrapper w;
  for (const std::string &location : {"file:///" + escaped, "file:///" + utf8}) {
    g_log.clear();
    fmi2Component c = w.fmi2Instantiate("u", fmi2CoSimulation, token.c_str(), location.c_str(), &cb, fmi2False, fmi2False);
    ASSERT_NE(c, nullptr) << location << ": " << (g_log.empty() ? "" : g_log.back());
    EXPECT_EQ(w.fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0), fmi2OK);
    EXPECT_EQ(w.fmi2EnterInitializationMode(c), fmi2OK);
    EXPECT_EQ(w.fmi2ExitInitializationMode(c), fmi2OK);
    EXPECT_EQ(w.fmi2DoStep(c, 0.0, 0.02, fmi2True), fmi2OK) << location;
    w.fmi2FreeInstance(c);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

// `vqhost inspect` reads the descriptor sections from the module file; every
// record of every table must agree with what the running module answers
// through its API. The big-endian relocatable objects of the PowerPC build are
// read from the file only and compared with the native module's answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "host/loader/vq_loader.h"
#include "host/core/api_info.h"
#include "host/core/elf_reader.h"

namespace fs = std::filesystem;
using namespace vqhost;

namespace {

// The modules that carry descriptor tables. The engine has none and gets a test of its own below.
const char *kControllers[] = {"kestrun_a", "kestrun_b", "velmora_a", "velmora_b"};

bool same_double(double a, double b) {
  // Comparing the bytes tells 0.0 from -0.0, which == would not. Two NaNs count as equal even when
  // their bits differ.
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// The running module's description (initialised, defaults in place).
ModuleInfo from_api(const std::string &path) {
  vq::Module mod;
  // A fatal assertion needs a void function, so a failed load is only recorded here and the calls
  // below still run.
  EXPECT_TRUE(mod.load(path)) << mod.error();
  double base = 0;
  int32_t nin = 0, nout = 0, nt = 0;
  EXPECT_EQ(mod.VQRT_InitializeModel(-1.0, &base, &nin, &nout, &nt), 0);
  ModuleInfo m = describe_from_api(mod);
  // The port counts come by two routes, the initialise call and the description, and must match.
  EXPECT_EQ(static_cast<size_t>(nin), m.inputs.size());
  EXPECT_EQ(static_cast<size_t>(nout), m.outputs.size());
  mod.VQRT_FinalizeModel();
  return m;
}

// Everything the API reports must be what the file says.
void expect_agree(const ModuleInfo &file, const ModuleInfo &api, const std::string &what) {
  // The fatal assertions below leave only this function; a caller carries on with its own checks
  // after one fails.
  SCOPED_TRACE(what);
  EXPECT_EQ(file.modelName, api.modelName);
  EXPECT_EQ(file.version, api.version);
  EXPECT_EQ(file.buildDate, api.buildDate);
  EXPECT_EQ(file.builder, api.builder);
  // The file holds three version records while the API reports one, so each of the three is
  // compared with that one.
  ASSERT_EQ(api.apiVersions.size(), 1u);
  ASSERT_EQ(file.apiVersions.size(), 3u);
  for (const auto &v : file.apiVersions) EXPECT_EQ(v, api.apiVersions[0]);

  // The sizes are asserted before the loop because it indexes both lists with one counter. The
  // parameters and signals below follow the same pattern.
  ASSERT_EQ(file.tasks.size(), api.tasks.size());
  for (size_t k = 0; k < file.tasks.size(); ++k) {
    EXPECT_EQ(file.tasks[k].taskId, api.tasks[k].taskId);
    EXPECT_TRUE(same_double(file.tasks[k].stepSize, api.tasks[k].stepSize));
    EXPECT_TRUE(same_double(file.tasks[k].offset, api.tasks[k].offset));
  }

  // A size mismatch returns from the lambda alone, so the outputs are still compared when the
  // inputs differ in number.
  auto ports = [&](const std::vector<PortInfo> &f, const std::vector<PortInfo> &a, const char *kind) {
    ASSERT_EQ(f.size(), a.size()) << kind;
    for (size_t k = 0; k < f.size(); ++k) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(k));
      EXPECT_EQ(f[k].index, a[k].index);
      EXPECT_EQ(f[k].recordIndex, a[k].recordIndex);
      EXPECT_EQ(f[k].name, a[k].name);
      EXPECT_EQ(f[k].sampleTimeIndex, a[k].sampleTimeIndex);
      EXPECT_EQ(f[k].kind, a[k].kind);
      EXPECT_EQ(f[k].dims, a[k].dims);
    }
  };
  ports(file.inputs, api.inputs, "input");
  ports(file.outputs, api.outputs, "output");

  ASSERT_EQ(file.params.size(), api.params.size());
  for (size_t k = 0; k < file.params.size(); ++k) {
    const auto &f = file.params[k], &a = api.params[k];
    SCOPED_TRACE("parameter " + std::to_string(k) + " " + f.name);
    EXPECT_EQ(f.recordIndex, a.recordIndex);
    EXPECT_EQ(f.name, a.name);
    EXPECT_EQ(f.dataType, a.dataType);
    EXPECT_EQ(f.dims, a.dims);
    EXPECT_EQ(f.width, a.width);
    // Defaults are compared element by element with same_double, so a lost sign of zero or a
    // rounded last digit fails, and the message names the element.
    ASSERT_EQ(f.defaults.size(), a.defaults.size());
    for (size_t e = 0; e < f.defaults.size(); ++e)
      EXPECT_TRUE(same_double(f.defaults[e], a.defaults[e])) << "element " << e << ": file " << f.defaults[e]
                                                             << ", module " << a.defaults[e];
  }

  ASSERT_EQ(file.signals.size(), api.signals.size());
  for (size_t k = 0; k < file.signals.size(); ++k) {
    const auto &f = file.signals[k], &a = api.signals[k];
    SCOPED_TRACE("signal " + std::to_string(k));
    // The identifier is compared as a whole and then through the block, port and signal names,
    // which shows which part is wrong.
    EXPECT_EQ(f.identifier(), a.identifier());
    EXPECT_EQ(f.blockName, a.blockName);
    EXPECT_EQ(f.portNumber, a.portNumber);
    EXPECT_EQ(f.signalName, a.signalName);
    EXPECT_EQ(f.dataType, a.dataType);
    EXPECT_EQ(f.dims, a.dims);
  }

  // The layout table describes the default image it belongs to.
  ASSERT_TRUE(file.layoutHeader.has_value());
  ASSERT_TRUE(file.defaultImageSize.has_value());
  // The first header value must be the size in bytes of the default image; the next two are pinned
  // to 1 and 0.
  EXPECT_EQ((*file.layoutHeader)[0], *file.defaultImageSize);
  EXPECT_EQ((*file.layoutHeader)[1], 1);
  EXPECT_EQ((*file.layoutHeader)[2], 0);
  // Finds the end of the furthest field. It must lie inside the image and less than 8 bytes before
  // its end, which leaves room for tail padding only. A last field of 4 bytes at offset 32 ends at
  // 36: in a 40-byte image 36 <= 40 and 44 > 40 both hold, while a table that stopped at 32 would
  // fail, since 40 > 40 is false.
  int64_t used = 0;
  for (const auto &fl : file.layout) used = std::max<int64_t>(used, fl.offset + int64_t(fl.elementSize) * fl.count);
  EXPECT_LE(used, *file.defaultImageSize);
  EXPECT_GT(used + 8, *file.defaultImageSize);
}

class InspectModule : public ::testing::TestWithParam<const char *> {};

TEST_P(InspectModule, NativeFileAgreesWithRunningModule) {
  std::string path = vq::module_path(GetParam());
  // A module that was not built skips its test, so a partial build still passes.
  if (!fs::exists(path)) GTEST_SKIP() << path << " not built";
  ModuleInfo file;
  ASSERT_EQ(read_module_file(path, file), FileKind::ControllerModule);
  EXPECT_TRUE(file.fromFile);
  expect_agree(file, from_api(path), path);
}

// The PowerPC files, read from the file only: the relocatable object (text
// pointers resolved through its relocations) and the shared object.
void expect_ppc_file_agrees(const std::string &name, const std::string &ext, const char *format) {
  // Despite its name this is the path of either PowerPC file, the object or the shared object,
  // depending on ext.
  std::string reloc = std::string(VQ_SOURCE_DIR) + "/build/ppc/modules/" + name + ext;
  std::string native = vq::module_path(name);
  // A skip returns from this helper only. The tests that call it do nothing afterwards, so nothing
  // runs on without the files.
  if (!fs::exists(reloc)) GTEST_SKIP() << reloc << " not built";
  if (!fs::exists(native)) GTEST_SKIP() << native << " not built";
  ModuleInfo file;
  ASSERT_EQ(read_module_file(reloc, file), FileKind::ControllerModule);
  // Makes sure that the file read is of the intended format, since the tables alone would not show
  // it.
  EXPECT_NE(file.fileFormat.find(format), std::string::npos) << file.fileFormat;
  // The PowerPC file is never loaded: its contents are held against the native module of the same
  // name running here.
  expect_agree(file, from_api(native), reloc);

  // The record fields are the same on both targets, the offsets included.
  ModuleInfo nat;
  // Byte offsets, image size and builder version are not covered by expect_agree, so they are
  // compared between the two files.
  ASSERT_EQ(read_module_file(native, nat), FileKind::ControllerModule);
  ASSERT_EQ(file.params.size(), nat.params.size());
  for (size_t k = 0; k < file.params.size(); ++k) EXPECT_EQ(file.params[k].byteOffset, nat.params[k].byteOffset);
  ASSERT_EQ(file.signals.size(), nat.signals.size());
  for (size_t k = 0; k < file.signals.size(); ++k) EXPECT_EQ(file.signals[k].byteOffset, nat.signals[k].byteOffset);
  EXPECT_EQ(file.defaultImageSize, nat.defaultImageSize);
  EXPECT_EQ(file.builderVersion, nat.builderVersion);
}

TEST_P(InspectModule, BigEndianRelocatableAgreesWithNativeModule) {
  expect_ppc_file_agrees(GetParam(), ".o", "ELF32 big-endian relocatable object");
}

TEST_P(InspectModule, BigEndianSharedObjectAgreesWithNativeModule) {
  expect_ppc_file_agrees(GetParam(), ".so", "ELF32 big-endian shared object");
}

// Runs each of the three tests above once for every controller.
INSTANTIATE_TEST_SUITE_P(Controllers, InspectModule, ::testing::ValuesIn(kControllers));

TEST(Inspect, EngineHasNoTablesButIsAModule) {
  std::string path = vq::module_path("engine");
  if (!fs::exists(path)) GTEST_SKIP() << path << " not built";
  ModuleInfo file;
  // With no tables in the file there is nothing to compare, so the description from the running
  // module is checked against fixed values.
  EXPECT_EQ(read_module_file(path, file), FileKind::ElfWithoutTables);
  ModuleInfo api = from_api(path);
  EXPECT_EQ(api.modelName, "engine");
  EXPECT_EQ(api.params.size(), 11u);
  EXPECT_EQ(api.signals.size(), 3u);
  EXPECT_EQ(api.signals[0].identifier(), "engine/rpm:1");
}

TEST(Inspect, PointersWithoutRelocations) {
  ModuleInfo m;
  // The expected values below repeat the tables in fixture_tables.cpp; a change there needs the
  // same change here.
  ASSERT_EQ(read_module_file(VQ_FIXTURE_TABLES, m), FileKind::ControllerModule);
  EXPECT_NE(m.fileFormat.find("executable"), std::string::npos) << m.fileFormat;
  EXPECT_EQ(m.modelName, "fixture");
  EXPECT_EQ(m.builder, "fixture builder");
  EXPECT_EQ(m.builderVersion, "0.1");
  EXPECT_EQ(m.version, "9.87");
  // The fixture defines no build date, which must come back as absent and not as an empty string.
  EXPECT_EQ(m.buildDate, std::nullopt);
  ASSERT_EQ(m.params.size(), 3u);
  EXPECT_EQ(m.params[1].name, "fixture/Memory/X0");
  EXPECT_EQ(m.params[1].dims, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(m.params[0].defaults, std::vector<double>{2.5});
  EXPECT_EQ(m.params[1].defaults, (std::vector<double>{-1.0, 0.125, 1e300}));
  // The stored value is the integer 7, but defaults are reported as doubles whatever the storage
  // type.
  EXPECT_EQ(m.params[2].defaults, std::vector<double>{7.0});
  EXPECT_EQ(m.params[2].storage, "uint32");
  // One signal, not two: the closing entry of the list must not be reported.
  ASSERT_EQ(m.signals.size(), 1u);
  // The record holds port 1 and the identifier prints 2, because ports are numbered from one in
  // identifiers.
  EXPECT_EQ(m.signals[0].identifier(), "fixture/Integrator:2/s(1,2)");
  ASSERT_EQ(m.inputs.size(), 1u);
  ASSERT_EQ(m.outputs.size(), 1u);
  EXPECT_EQ(m.inputs[0].name, "Input/u");
  EXPECT_EQ(m.outputs[0].name, "Output/y");
  EXPECT_EQ(m.outputs[0].sampleTimeIndex, 1);
  ASSERT_EQ(m.tasks.size(), 1u);
  EXPECT_EQ(m.tasks[0].stepSize, 0.01);
}

TEST(Inspect, FilesThatAreNotModules) {
  fs::path dir = fs::temp_directory_path() / ("vqhost_inspect_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The temporary stream is destroyed at the end of the statement, so the text is in the file
    // before it is read.
    std::ofstream(dir / "text.so") << "not an object file\n";
    ModuleInfo m;
    EXPECT_EQ(read_module_file((dir / "text.so").string(), m), FileKind::NotElf);
  }
  {
    // An ELF file that is cut short after its header.
    std::ifstream self("/proc/self/exe", std::ios::binary);
    // 64 bytes is exactly the header of a 64-bit ELF file, so whatever the header points to lies
    // past the end.
    std::vector<char> head(64);
    self.read(head.data(), 64);
    std::ofstream(dir / "cut.so", std::ios::binary).write(head.data(), 64);
    ModuleInfo m;
    // Either result will do: a kind other than a controller module, or a UsageError whose text
    // names the file.
    try {
      FileKind k = read_module_file((dir / "cut.so").string(), m);
      EXPECT_NE(k, FileKind::ControllerModule);
    } catch (const UsageError &e) {
      EXPECT_NE(std::string(e.what()).find("cut.so"), std::string::npos);
    }
  }
  {
    // This test program: an ELF file without descriptor sections.
    ModuleInfo m;
    EXPECT_EQ(read_module_file("/proc/self/exe", m), FileKind::ElfWithoutTables);
  }
  // A file that cannot be opened throws, whereas one that opens but is not ELF returns a kind.
  EXPECT_THROW({
    ModuleInfo m;
    read_module_file((dir / "missing.so").string(), m);
  }, UsageError);
  fs::remove_all(dir);
}

}  // namespace

// The module file as the host's tools see it, read with pyelftools: the .VQCO.
// descriptor sections (names, alignments, sizes, the constant contents) of the
// shared module and, for the target, of the relocatable module; and the dynamic
// symbol table against the export list.
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/vq_globals.h"
#include "framework/vq_tables.h"
#include "tests/modules/module_support.h"

namespace vqt {
namespace {

// Size and data arrive as separate fields of the script's output, so a size can be checked without
// the content bytes. The defaults leave an unread section at size 0 with no data.
struct Section {
  uint64_t align = 0, size = 0;
  std::vector<uint8_t> data;
};

// Filled line by line by read_elf and then only read. Both maps are keyed by name, so a repeated
// name keeps just its last entry.
struct ElfInfo {
  int elfClass = 0;
  bool bigEndian = false;
  std::string type;
  std::map<std::string, Section> sections;
  std::map<std::string, std::pair<uint64_t, std::string>> dynsyms;  // name -> size, type
};

// Two hex digits make one byte, so "07de" gives 0x07, 0xde. A lone "-" means no bytes, since an
// empty word could not be read back with >>. An odd last digit is dropped, and a pair that does
// not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> from_hex(const std::string &hex) {
  std::vector<uint8_t> out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs the script in "raw" mode and picks the fields of each output line by its first word; lines
// with another first word are skipped. False means the script returned nonzero. Everything after
// the tag is split at blanks, so the order of the >> reads must match the order in which the
// script prints.
bool read_elf(const std::string &path, ElfInfo *info) {
  std::string out;
  if (run_python("../support/vqelf.py", {"raw", path}, &out) != 0) return false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string tag;
    w >> tag;
    if (tag == "class") {
      w >> info->elfClass;
    } else if (tag == "endian") {
      std::string e;
      w >> e;
      info->bigEndian = e == "big";
    } else if (tag == "type") {
      w >> info->type;
    } else if (tag == "section") {
      std::string name, hex;
      Section s;
      w >> name >> s.align >> s.size >> hex;
      s.data = from_hex(hex);
      info->sections[name] = s;
    } else if (tag == "dynsym") {
      std::string name, type;
      uint64_t size = 0;
      w >> name >> size >> type;
      info->dynsyms[name] = {size, type};
    }
  }
  return true;
}

// The file is read as the process would: the tests run on the module's own target.
int32_t int_at(const Section &s, size_t offset) {
  int32_t v = 0;
  // memcpy allows any offset, aligned or not. A read that would pass the end of the data gives 0:
  // with 4 bytes, offset 0 is read and offset 1 is not.
  if (offset + 4 <= s.data.size()) std::memcpy(&v, s.data.data() + offset, 4);
  return v;
}
double double_at(const Section &s, size_t offset) {
  double v = 0;
  if (offset + 8 <= s.data.size()) std::memcpy(&v, s.data.data() + offset, 8);
  return v;
}

// Names on the module export list, for the model named `model`.
std::set<std::string> export_list(const std::string &model) {
  std::ifstream in(VQ_EXPORTS_MAP);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Each search restarts at the beginning, which ends only because the model name does not itself
  // contain the placeholder. 10 is the placeholder's length.
  for (size_t p; (p = text.find("@VQ_MODEL@")) != std::string::npos;) text.replace(p, 10, model);
  const size_t g = text.find("global:");
  const size_t l = text.find("local:");
  std::set<std::string> names;
  // Without both labels the set stays empty, which the caller must treat as a failure to read the
  // list.
  if (g == std::string::npos || l == std::string::npos) return names;
  // 7 is the length of "global:", so the body starts just after that label and stops before
  // "local:".
  std::string body = text.substr(g + 7, l - g - 7);
  for (char &c : body) {
    // Semicolons become blanks so that "a;b;" splits into a and b below.
    if (c == ';' || c == '\n' || c == '\t') c = ' ';
  }
  std::istringstream w(body);
  std::string name;
  while (w >> name) names.insert(name);
  return names;
}

class ModuleFile : public ModuleCase {
 protected:
  struct Expected {
    const char *name;
    uint64_t size;
    uint64_t align;
  };

  // Sizes follow from the module's facts and the record types of the framework headers. The signal
  // and external I/O lists hold one record more than their count, while the dimension lists hold
  // exactly two 4-byte integers per entry: 3 parameters give 3 * 2 * 4 = 24 bytes.
  std::vector<Expected> expected_sections() const {
    const uint64_t ptr = sizeof(void *);
    const uint64_t a4 = 4;
    // Raises an alignment below 4 to 4 and leaves larger ones alone: 1 becomes 4, 8 stays 8.
    auto al = [](uint64_t a) { return a < 4 ? uint64_t{4} : a; };
    const uint64_t nP = static_cast<uint64_t>(f().numParams);
    const uint64_t nS = static_cast<uint64_t>(f().numSignals);
    const uint64_t nE = static_cast<uint64_t>(f().numInputs + f().numOutputs);
    return {
        {".VQCO.APIVersion", 48, a4},
        {".VQCO.paramlist", nP * sizeof(VQ_ParamRecord), al(alignof(VQ_ParamRecord))},
        {".VQCO.paramlistsize", 4, a4},
        {".VQCO.paramdimlist", nP * 2 * 4, a4},
        {".VQCO.siglist", (nS + 1) * sizeof(VQ_SignalRecord), al(alignof(VQ_SignalRecord))},
        {".VQCO.siglistsize", 4, a4},
        {".VQCO.sigdimlist", nS * 2 * 4, a4},
        {".VQCO.extlistsize", 4, a4},
        {".VQCO.extlist", (nE + 1) * sizeof(VQ_ExtIORecord), al(alignof(VQ_ExtIORecord))},
        {".VQCO.tasklist", 32, 8},
        {".VQCO.numtasks", 4, a4},
        {".VQCO.compiledmodelname", ptr, al(ptr)},
        {".VQCO.builder", ptr, al(ptr)},
        {".VQCO.builderversion", ptr, al(ptr)},
        {".VQCO.defaultparams", static_cast<uint64_t>(f().paramRecordSize), 8},
        {".VQCO.defaultparamsizes", static_cast<uint64_t>(f().numParamFields + 1) * 12, a4},
    };
  }

  void check_sections(const std::string &path, const ElfInfo &e) {
    SCOPED_TRACE(path);
    EXPECT_EQ(e.elfClass, static_cast<int>(8 * sizeof(void *)));
    const uint16_t probe = 1;
    uint8_t first;
    // The first byte in memory of the 16-bit value 1 is 0 only on a big-endian machine, so the
    // file's byte order is compared with that of the running test.
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(e.bigEndian, first == 0);

    std::set<std::string> names;
    for (const auto &kv : e.sections) names.insert(kv.first);
    std::set<std::string> wanted;
    for (const Expected &x : expected_sections()) {
      wanted.insert(x.name);
      SCOPED_TRACE(x.name);
      auto it = e.sections.find(x.name);
      // Fatal on purpose: it leaves this helper, so the at() lookups further down find every
      // section they name. The calling test still continues.
      ASSERT_NE(it, e.sections.end()) << "section missing";
      EXPECT_EQ(it->second.size, x.size);
      if (sizeof(void *) == 4) {
        EXPECT_EQ(it->second.align, x.align);  // the target's layout
      } else {
        // Elsewhere the compiler may align large tables further.
        EXPECT_GE(it->second.align, x.align);
        // A power of two shares no bit with its predecessor: 16 & 15 is 0, but 12 & 11 is 8.
        EXPECT_EQ(it->second.align & (it->second.align - 1), 0u);
      }
    }
    // The loop above finds missing sections; comparing the whole sets also catches additional
    // ones.
    EXPECT_EQ(names, wanted) << "unexpected .VQCO. sections";

    const Section &api = e.sections.at(".VQCO.APIVersion");
    // The 48 bytes are three equal groups of four integers, starting at bytes 0, 16 and 32.
    for (int copy = 0; copy < 3; ++copy) {
      EXPECT_EQ(int_at(api, 16 * copy + 0), 2014) << "copy " << copy;
      EXPECT_EQ(int_at(api, 16 * copy + 4), 0);
      EXPECT_EQ(int_at(api, 16 * copy + 8), 0);
      EXPECT_EQ(int_at(api, 16 * copy + 12), 0);
    }
    EXPECT_EQ(int_at(e.sections.at(".VQCO.paramlistsize"), 0), f().numParams);
    EXPECT_EQ(int_at(e.sections.at(".VQCO.siglistsize"), 0), f().numSignals);
    EXPECT_EQ(int_at(e.sections.at(".VQCO.extlistsize"), 0), f().numInputs + f().numOutputs);
    EXPECT_EQ(int_at(e.sections.at(".VQCO.numtasks"), 0), 1);
    const Section &task = e.sections.at(".VQCO.tasklist");
    EXPECT_EQ(int_at(task, 0), 0);
    EXPECT_EQ(double_at(task, 8), 0.01);
    EXPECT_EQ(double_at(task, 16), 0.0);
    const Section &sizes = e.sections.at(".VQCO.defaultparamsizes");
    // The first triple describes the whole record; the triples of the fields follow from byte 12
    // on.
    EXPECT_EQ(int_at(sizes, 0), f().paramRecordSize);
    EXPECT_EQ(int_at(sizes, 4), 1);
    EXPECT_EQ(int_at(sizes, 8), 0);
    // The field triples cover the record up to its trailing alignment.
    int64_t covered = 0;
    for (int32_t k = 1; k <= f().numParamFields; ++k) {
      // The product of a triple's first two integers is the bytes its field takes, widened to 64
      // bits before multiplying.
      covered += int64_t{int_at(sizes, 12 * k)} * int_at(sizes, 12 * k + 4);
    }
    EXPECT_LE(covered, f().paramRecordSize);
    // Together with the line above this allows 0 to 7 uncovered bytes. Fields of 8 * 3 and 4 * 1
    // bytes cover 28 of a 32-byte record: 28 <= 32 and 28 > 24.
    EXPECT_GT(covered, f().paramRecordSize - 8);
    const Section &dims = e.sections.at(".VQCO.paramdimlist");
    // Each parameter has two 4-byte dimensions, so the pair of index 2 is at bytes 16 and 20. Only
    // the first and last parameters are compared.
    EXPECT_EQ(int_at(dims, 8 * f().firstParam.index), f().firstParam.dims[0]);
    EXPECT_EQ(int_at(dims, 8 * f().firstParam.index + 4), f().firstParam.dims[1]);
    EXPECT_EQ(int_at(dims, 8 * f().lastParam.index), f().lastParam.dims[0]);
    EXPECT_EQ(int_at(dims, 8 * f().lastParam.index + 4), f().lastParam.dims[1]);
  }
};

TEST_P(ModuleFile, SharedModuleSections) {
  const std::string path = module_file(f());
  ElfInfo e;
  ASSERT_TRUE(read_elf(path, &e));
  EXPECT_EQ(e.type, "ET_DYN");
  check_sections(path, e);

  // The default image is what initialisation loads into both parameter copies.
  start();
  const Section &img = e.sections.at(".VQCO.defaultparams");
  // Points into the loaded module's memory, where the two copies lie back to back, the second
  // paramRecordSize bytes after the first. The model must be started before they are compared.
  const auto *copies = m.global<const uint8_t>("rtParameter");
  // Must hold before the memcmp calls, which take their length from the image and would compare
  // too little if it were short.
  ASSERT_EQ(img.data.size(), static_cast<size_t>(f().paramRecordSize));
  EXPECT_EQ(0, std::memcmp(copies, img.data.data(), img.data.size()));
  EXPECT_EQ(0, std::memcmp(copies + f().paramRecordSize, img.data.data(), img.data.size()));
}

TEST_P(ModuleFile, RelocatableModuleSections) {
#ifndef VQ_MODULE_RELOCATABLE
  GTEST_SKIP() << "the relocatable module is built for the target only";
#else
  const std::string so = module_file(f());
  // Drops the three characters of ".so", so the relocatable module is expected beside the shared
  // one under the same base name.
  std::string obj = so.substr(0, so.size() - 3) + ".o";
  ASSERT_TRUE(file_exists(obj)) << obj;
  ElfInfo e, shared;
  ASSERT_TRUE(read_elf(obj, &e));
  ASSERT_TRUE(read_elf(so, &shared));
  EXPECT_EQ(e.type, "ET_REL");
  check_sections(obj, e);
  // Both forms of the module must carry byte-identical default parameters.
  EXPECT_EQ(e.sections.at(".VQCO.defaultparams").data,
            shared.sections.at(".VQCO.defaultparams").data);
#endif
}

TEST_P(ModuleFile, DynamicSymbolsAreTheExportList) {
  const std::string path = module_file(f());
  ElfInfo e;
  ASSERT_TRUE(read_elf(path, &e));
  const std::set<std::string> wanted = export_list(f().model);
  // Stops here if the export list could not be read, rather than reporting every symbol as
  // unexpected.
  ASSERT_FALSE(wanted.empty());
  std::set<std::string> have;
  for (const auto &kv : e.dynsyms) have.insert(kv.first);
  // Equality works both ways: a listed name that is absent fails, and so does a symbol that is not
  // on the list.
  EXPECT_EQ(have, wanted);

  const uint64_t rec = static_cast<uint64_t>(f().paramRecordSize);
  const std::string model = f().model;
  // Sizes of exported data objects, some of them named after the model. rtParameter is twice the
  // record because it holds both copies, and vq_extout has one 8-byte value per output.
  const std::map<std::string, uint64_t> objectSizes = {
      {"S", sizeof(void *)},
      {"PELexportglobals", sizeof(VQ_ExportGlobals)},
      {"READSIDE", 4},
      {"ReadSideDirtyFlag", 1},
      {"WriteSideDirtyFlag", 1},
      {"rtParameter", 2 * rec},
      {"vq_extout", 8 * static_cast<uint64_t>(f().numOutputs)},
      {"VQ_TaskList", 32},
      {"VQ_NumTasks", 4},
      {model + "_P", rec},
      {"P_" + model + "_T_sizes", 12 * static_cast<uint64_t>(f().numParamFields + 1)},
  };
  for (const auto &[name, size] : objectSizes) {
    auto it = e.dynsyms.find(name);
    ASSERT_NE(it, e.dynsyms.end()) << name;
    EXPECT_EQ(it->second.first, size) << name;
    EXPECT_EQ(it->second.second, "STT_OBJECT") << name;
  }
  for (const auto &[name, info] : e.dynsyms) {
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    if (name.rfind("VQRT_", 0) == 0 || name == "_isnan") {
      EXPECT_EQ(info.second, "STT_FUNC") << name;
    }
  }
}

VQ_INSTANTIATE_FOR_MODULES(ModuleFile);

}  // namespace
}  // namespace vqt

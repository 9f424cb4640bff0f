/*
 * Unpacks an FMU archive, reads its model description into plain structs and binds the functions
 * its shared library exports. Unpacked extracts first and then calls parse_description, so its md,
 * and the library path that binary() builds from md, are ready once construction ends. Fmi2 or
 * Fmi3 then loads that path through Library and fills its function pointers by name. Messages from
 * both loggers end up in the one list behind log_lines(), which instances share and callers clear
 * between cases. Failures to open, parse or load are thrown as exceptions, whereas
 * validate_against returns its findings as text.
 */
#include "tests/fmi/fmu_importer.h"

#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>
#include <unistd.h>
#include <zip.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace fmutest {

namespace {

// A missing attribute and an empty one both give an empty string; callers that must tell them
// apart ask has_attr first. xmlGetProp hands over an allocated copy, hence the xmlFree after
// copying it.
std::string attr(xmlNode *n, const char *name) {
  xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
  if (v == nullptr) return {};
  std::string s(reinterpret_cast<const char *>(v));
  xmlFree(v);
  return s;
}

bool has_attr(xmlNode *n, const char *name) { return xmlHasProp(n, reinterpret_cast<const xmlChar *>(name)) != nullptr; }

bool is(xmlNode *n, const char *name) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// Direct children only, in document order. Text nodes, such as the indentation between tags, are
// skipped; a null name takes every element.
std::vector<xmlNode *> children(xmlNode *n, const char *name = nullptr) {
  std::vector<xmlNode *> out;
  for (xmlNode *c = n->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && (name == nullptr || is(c, name))) out.push_back(c);
  return out;
}

// mkdtemp overwrites the six X in place, so it needs the string's own writable buffer, which then
// holds the final name. The caller has to remove the folder.
std::string make_temp_dir(const char *stem) {
  std::string t = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return t;
}

}  // namespace

// Compares flat names; the first match wins. The pointer refers into variables, so it lasts only
// as long as this Description and its vector stay unchanged.
const XmlVariable *Description::by_name(const std::string &name) const {
  for (const auto &v : variables)
    if (v.name == name) return &v;
  return nullptr;
}

uint32_t Description::vr(const std::string &name) const {
  const XmlVariable *v = by_name(name);
  if (!v) throw std::runtime_error("no variable named \"" + name + "\" in the model description");
  return v->vr;
}

std::vector<const XmlVariable *> Description::with_causality(const std::string &c) const {
  std::vector<const XmlVariable *> out;
  for (const auto &v : variables)
    if (v.causality == c) out.push_back(&v);
  return out;
}

// A parser with one cursor, p, that copies into out as it accepts characters. 'a b'[1,2] becomes a
// b[1,2]. The way back is not unique: 'a.b'.c and a.b.c both give a.b.c.
std::optional<std::string> structured_to_flat(const std::string &name) {
  auto nondigit = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // What may stand unescaped between quotes besides letters, digits and '_'. The double quote is
  // not among them, so it gets in only as an escape.
  const std::string qchars = "!#$%&()*+,-./:;<>=?@[]^{}|~ ";
  size_t p = 0;
  std::string out;
  auto at_end = [&] { return p >= name.size(); };
  // identifier = B-name [arrayIndices] {"." B-name [arrayIndices]}
  auto identifier = [&]() -> bool {
    // One pass reads one name with its indices. After a '.' another name must follow, so "a."
    // fails at the end-of-input check.
    for (;;) {
      if (at_end()) return false;
      if (nondigit(name[p])) {
        while (!at_end() && (nondigit(name[p]) || digit(name[p]))) out += name[p++];
      } else if (name[p] == '\'') {
        ++p;
        // Counts characters after unescaping, so an escape pair is one. It exists to refuse the
        // empty name ''.
        size_t chars = 0;
        for (;; ++chars) {
          if (at_end()) return false;
          const char c = name[p];
          if (c == '\'') break;
          if (c == '\\') {
            if (p + 1 >= name.size()) return false;
            const char e = name[p + 1];
            // The two strings run in parallel: the position of the escape letter in from picks the
            // character in to. For \n, 'n' is at index 7, where to holds the line feed.
            const std::string from = "'\"?\\abfnrtv", to = "'\"?\\\a\b\f\n\r\t\v";
            const size_t k = from.find(e);
            if (k == std::string::npos) return false;
            out += to[k];
            p += 2;
          } else if (nondigit(c) || digit(c) || qchars.find(c) != std::string::npos) {
            out += c;
            ++p;
          } else {
            return false;
          }
        }
        if (chars == 0) return false;
        ++p;  // the closing quote
      } else {
        return false;
      }
      if (!at_end() && name[p] == '[') {
        out += name[p++];
        for (;;) {
          // Needs a digit after '[' and after each ',', which refuses "a[]" and "a[1,]".
          if (at_end() || !digit(name[p])) return false;
          while (!at_end() && digit(name[p])) out += name[p++];
          if (at_end()) return false;
          if (name[p] == ']') break;
          if (name[p] != ',') return false;
          out += name[p++];
        }
        out += name[p++];
      }
      // Stops without asking for the end of the name, because inside der(...) a ',' or ')' may
      // follow. The outer code checks what is left.
      if (at_end() || name[p] != '.') return true;
      out += name[p++];
    }
  };
  if (name.rfind("der(", 0) == 0) {
    p = 4;
    out = "der(";
    if (!identifier()) return std::nullopt;
    if (!at_end() && name[p] == ',') {
      out += name[p++];
      if (at_end() || !digit(name[p])) return std::nullopt;
      while (!at_end() && digit(name[p])) out += name[p++];
    }
    if (at_end() || name[p] != ')') return std::nullopt;
    out += name[p++];
  } else if (!identifier()) {
    return std::nullopt;
  }
  // Refuses leftovers: in "'a'b" the identifier ends after the closing quote and the b remains.
  if (!at_end()) return std::nullopt;
  return out;
}

Description parse_description(const std::string &xmlPath) {
  xmlDoc *doc = xmlReadFile(xmlPath.c_str(), nullptr, XML_PARSE_NONET);
  if (doc == nullptr) throw std::runtime_error("libxml2 cannot parse " + xmlPath);
  Description d;
  xmlNode *root = xmlDocGetRootElement(doc);
  const std::string version = attr(root, "fmiVersion");
  d.version = version == "2.0" ? 2 : version == "3.0" ? 3 : 0;
  d.modelName = attr(root, "modelName");
  d.token = attr(root, d.version == 3 ? "instantiationToken" : "guid");
  // Guarded so that a missing attribute leaves the default "flat" instead of overwriting it with
  // an empty string.
  if (has_attr(root, "variableNamingConvention")) d.namingConvention = attr(root, "variableNamingConvention");
  for (xmlNode *c : children(root, "CoSimulation")) {
    d.modelIdentifier = attr(c, "modelIdentifier");
    for (xmlAttr *a = c->properties; a != nullptr; a = a->next)
      d.interfaceAttrs[reinterpret_cast<const char *>(a->name)] = attr(c, reinterpret_cast<const char *>(a->name));
  }
  for (xmlNode *c : children(root, "DefaultExperiment")) d.stepSize = std::strtod(attr(c, "stepSize").c_str(), nullptr);
  for (xmlNode *c : children(root, "LogCategories"))
    for (xmlNode *k : children(c, "Category")) d.categories.push_back(attr(k, "name"));
  for (xmlNode *mv : children(root, "ModelVariables")) {
    for (xmlNode *v : children(mv)) {
      XmlVariable x;
      x.rawName = attr(v, "name");
      x.name = x.rawName;
      if (d.namingConvention == "structured") {
        auto flat = structured_to_flat(x.rawName);
        if (!flat) throw std::runtime_error("variable name " + x.rawName + " does not follow the structured convention");
        x.name = *flat;
      }
      x.vr = static_cast<uint32_t>(std::stoul(attr(v, "valueReference")));
      // The default causality is filled in here, while a missing variability or initial stays
      // empty, so that a reader of the struct can see it was not given.
      x.causality = has_attr(v, "causality") ? attr(v, "causality") : "local";
      x.variability = attr(v, "variability");
      x.initial = attr(v, "initial");
      // Points at the element that carries start: in FMI 2 a Real child of the variable, in FMI 3
      // the Float64 element itself.
      xmlNode *typed = v;
      if (d.version == 2) {
        auto real = children(v, "Real");
        if (real.size() != 1) throw std::runtime_error("variable " + x.name + " is not a Real");
        typed = real[0];
      } else if (!is(v, "Float64")) {
        throw std::runtime_error("variable " + x.name + " is not a Float64");
      }
      // Left unset when absent, so that no start value differs from a start value of 0.
      if (has_attr(typed, "start")) x.start = std::strtod(attr(typed, "start").c_str(), nullptr);
      d.variables.push_back(x);
    }
  }
  for (xmlNode *ms : children(root, "ModelStructure")) {
    if (d.version == 2) {
      // FMI 2 refers to variables by position counted from 1: index 1 is variables[0]. The
      // variables must therefore be read before this loop; at() throws for an index outside the
      // list.
      auto index_vr = [&](xmlNode *u) { return d.variables.at(std::stoul(attr(u, "index")) - 1).vr; };
      for (xmlNode *o : children(ms, "Outputs"))
        for (xmlNode *u : children(o, "Unknown")) d.outputs.push_back(index_vr(u));
      for (xmlNode *o : children(ms, "InitialUnknowns"))
        for (xmlNode *u : children(o, "Unknown")) d.initialUnknowns.push_back(index_vr(u));
    } else {
      for (xmlNode *u : children(ms, "Output")) d.outputs.push_back(static_cast<uint32_t>(std::stoul(attr(u, "valueReference"))));
      for (xmlNode *u : children(ms, "InitialUnknown"))
        d.initialUnknowns.push_back(static_cast<uint32_t>(std::stoul(attr(u, "valueReference"))));
    }
  }
  xmlFreeDoc(doc);
  return d;
}

namespace {
// Called by libxml2 with printf arguments. ctx must be the std::string given at registration; one
// message is cut at 2047 characters.
void collect(void *ctx, const char *fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *static_cast<std::string *>(ctx) += buf;
}
}  // namespace

std::string validate_against(const std::string &xmlPath, const std::string &xsdPath) {
  std::string errors;
  xmlSchemaParserCtxt *pc = xmlSchemaNewParserCtxt(xsdPath.c_str());
  xmlSchemaSetParserErrors(pc, collect, collect, &errors);
  xmlSchema *schema = xmlSchemaParse(pc);
  xmlSchemaFreeParserCtxt(pc);
  if (schema == nullptr) return "cannot read the schema " + xsdPath + ": " + errors;
  xmlSchemaValidCtxt *vc = xmlSchemaNewValidCtxt(schema);
  xmlSchemaSetValidErrors(vc, collect, collect, &errors);
  const int rc = xmlSchemaValidateFile(vc, xmlPath.c_str(), 0);
  xmlSchemaFreeValidCtxt(vc);
  xmlSchemaFree(schema);
  // A failure that produced no message still needs some text, since an empty result means valid.
  if (rc != 0 && errors.empty()) errors = "invalid (code " + std::to_string(rc) + ")";
  return errors;
}

Unpacked::Unpacked(const std::string &fmuPath) {
  dir = make_temp_dir("vq-fmu");
  int err = 0;
  zip_t *z = zip_open(fmuPath.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) throw std::runtime_error("cannot open " + fmuPath + " as a zip");
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char *name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    entries.push_back(name);
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    fs::path out = fs::path(dir) / name;
    // A name ending in '/' is a folder entry without data.
    if (std::string(name).back() == '/') {
      fs::create_directories(out);
      continue;
    }
    // An archive may list a file without an entry for its folder, so the parents are made here.
    fs::create_directories(out.parent_path());
    zip_file_t *f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string data(st.size, '\0');
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    std::ofstream(out, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  zip_close(z);
  md = parse_description(dir + "/modelDescription.xml");
}

Unpacked::~Unpacked() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir, ec);
}

std::string Unpacked::binary() const {
  return dir + (md.version == 3 ? "/binaries/x86_64-linux/" : "/binaries/linux64/") + md.modelIdentifier + ".so";
}

std::string Unpacked::resources() const { return dir + "/resources"; }

std::vector<LogLine> &log_lines() {
  static std::vector<LogLine> lines;
  return lines;
}

std::string log_text() {
  std::string s;
  // One line looks like "[3 logStatusError] text".
  for (const auto &l : log_lines()) s += "[" + std::to_string(l.status) + " " + l.category + "] " + l.message + "\n";
  return s;
}

namespace {
// FMI 2 passes a printf format with arguments, so the text has to be expanded here, before the
// arguments are gone. Longer messages are cut at 8191 characters.
void fmi2_logger(fmi2ComponentEnvironment, fmi2String, fmi2Status status, fmi2String category, fmi2String message, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, message);
  std::vsnprintf(buf, sizeof buf, message, ap);
  va_end(ap);
  log_lines().push_back({static_cast<int>(status), category ? category : "", buf});
}
}  // namespace

// FMI 3 delivers finished text, so it is stored without formatting and a '%' in it stays as it is.
void fmi3_logger(fmi3InstanceEnvironment, fmi3Status status, fmi3String category, fmi3String message) {
  log_lines().push_back({static_cast<int>(status), category ? category : "", message ? message : ""});
}

Library::Library(const std::string &path) {
  // RTLD_NOW makes an unresolved function fail here and not at its first call. RTLD_LOCAL keeps
  // the exported names out of the global scope, as several FMUs in one process export the same
  // ones.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
}

Library::~Library() {
  // Pointers obtained through get() must not be called after this.
  if (handle_) dlclose(handle_);
}

void *Library::symbol(const char *name) const {
  void *p = dlsym(handle_, name);
  if (p == nullptr) throw std::runtime_error(std::string("the FMU does not export ") + name);
  return p;
}

Fmi2::Fmi2(const std::string &binary) : lib(binary) {
// For fmi2DoStep this expands to fmi2DoStep = lib.get<fmi2DoStepTYPE>("fmi2DoStep"). A missing
// export throws, so a constructed object has each listed pointer set.
#define VQ_FMI2_RESOLVE(ret, name, params) name = lib.get<name##TYPE>(#name);
  VQ_FMI2_FUNCTIONS(VQ_FMI2_RESOLVE)
#undef VQ_FMI2_RESOLVE
  callbacks.logger = fmi2_logger;
  callbacks.allocateMemory = std::calloc;
  callbacks.freeMemory = std::free;
}

Fmi3::Fmi3(const std::string &binary) : lib(binary) {
#define VQ_FMI3_RESOLVE(ret, name, params) name = lib.get<name##TYPE>(#name);
  VQ_FMI3_FUNCTIONS(VQ_FMI3_RESOLVE)
#undef VQ_FMI3_RESOLVE
}

std::string file_uri(const std::string &dir) { return "file://" + fs::absolute(dir).string(); }

// With VQ_FMU_DIR unset, kestrun_b and 3 give build/native/fmu/fmi3/kestrun_b.fmu. A relative
// result depends on the working directory at the time it is opened.
std::string fmu_path(const std::string &module, int version) {
  const char *d = std::getenv("VQ_FMU_DIR");
  std::string base = d ? d : "build/native/fmu";
  return base + (version == 3 ? "/fmi3/" : "/") + module + ".fmu";
}

std::string source_dir() {
  const char *d = std::getenv("VQ_SOURCE_DIR");
  return d ? d : ".";
}

// The working directory belongs to the whole process, so nested scopes must end in reverse order.
TempCwd::TempCwd() {
  saved = fs::current_path().string();
  dir = make_temp_dir("vq-fmu-cwd");
  fs::current_path(dir);
}

TempCwd::~TempCwd() {
  std::error_code ec;
  // Goes back first, so that the folder to delete is no longer the working directory.
  fs::current_path(saved, ec);
  fs::remove_all(dir, ec);
}

}  // namespace fmutest

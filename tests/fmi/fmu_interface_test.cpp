// The interface as a strict importer calls it: the arguments of
// instantiation (names, tokens, resource locations in their several
// spellings), the status queries of co-simulation, the log categories, the
// calls allowed in each state, and the model description's text as a reader
// that normalises attribute values sees it.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "fmi/model_description.h"
#include "fmi/variables.h"
#include "host/core/elf_reader.h"
#include "host/loader/vq_loader.h"
#include "tests/fmi/fmi_cases.h"

namespace fs = std::filesystem;
using namespace fmutest;

namespace {

// Letters, digits and "/-_.~" pass through and other bytes become '%' with two upper-case hex
// digits. '/' is kept so that the folder structure stays readable as a URI path. '%' is itself
// escaped: "res dir" gives "res%20dir" and "res%41" gives "res%2541", which a single decoding
// turns back into the folder's real name.
std::string percent_encoded(const std::string &path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned char because std::isalnum is undefined for negative values,
  // and because the shift below must give an index from 0 to 15. A plain char can be negative for
  // bytes from 0x80 up.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low half: a blank is 0x20, so hex[2] and hex[0] give "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A copy of the FMU's resources in a folder of the given name.
std::string resources_copy(const Importer &imp, const std::string &parent, const std::string &name) {
  // The copy is flat: directory_iterator does not descend, and copy_file reports a subfolder as an
  // error by throwing. The tests therefore rely on the resources being plain files in one folder.
  const fs::path dir = fs::path(parent) / name;
  fs::create_directories(dir);
  for (const auto &e : fs::directory_iterator(imp.up.resources()))
    fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
  return fs::absolute(dir).string();
}

// ---------------------------------------------------------------------------
// Instantiation: the resource location is a file URI in FMI 2 (percent
// escapes, an upper-case scheme, the localhost form, with or without the
// trailing slash) and a native path in FMI 3 (taken as it is, '%' included).

struct Location {
  // Printed with a failed check, so that the row can be told from the others.
  const char *what;
  // Builds the argument from the two copied folders, the one with a blank in its name first and
  // the one with "%41" second. It is a function because the paths are known only once the test has
  // made the copies.
  std::function<std::string(const std::string &blank, const std::string &percent)> make;
  bool accepted;
  // The empty default makes the message check pass for rows that do not care about the text, since
  // find("") succeeds at position 0 even in an empty log.
  const char *message = "";  // in the refusal
};

// Runs fmi2Instantiate once per spelling against real copies of the resources, so that a row is
// accepted only if the decoded location leads to the files.
TEST(Instantiation, ResourceLocationsOfFmi2AreFileUris) {
  TempCwd cwd;
  Importer imp("kestrun_b", 2);
  // "%41" is the escape of 'A'. The second folder shows a wrong decoding: a path decoded once too
  // often would lead to "resA", which is not created here.
  const std::string blank = resources_copy(imp, cwd.dir, "res dir"), pct = resources_copy(imp, cwd.dir, "res%41");
  const Location table[] = {
      {"file:/// with a percent-encoded blank", [](auto &b, auto &) { return "file://" + percent_encoded(b); }, true},
      {"file:/// with a trailing slash", [](auto &b, auto &) { return "file://" + percent_encoded(b) + "/"; }, true},
      {"file:/// with the blank as it is", [](auto &b, auto &) { return "file://" + b; }, true},
      {"upper-case scheme", [](auto &b, auto &) { return "FILE://" + percent_encoded(b); }, true},
      {"file://localhost/", [](auto &b, auto &) { return "file://localhost" + percent_encoded(b); }, true},
      {"file:/ (no authority)", [](auto &b, auto &) { return "file:" + percent_encoded(b); }, true},
      {"'%41' in a folder name, escaped as %2541", [](auto &, auto &p) { return "file://" + percent_encoded(p); }, true},
      {"a plain path with '%41' in a folder name", [](auto &, auto &p) { return p; }, true},
      {"a folder that does not exist", [](auto &b, auto &) { return "file://" + percent_encoded(b) + "x"; }, false},
      // A NUL would end the path at the resources' parent, which holds no module.
      {"a %00 escape", [](auto &b, auto &) { return "file://" + percent_encoded(b) + "%00/../.."; }, false},
      // The folder on another machine, not the one of this machine with the same path.
      {"another host", [](auto &b, auto &) { return "file://otherhost" + percent_encoded(b); }, false,
       "names the host \"otherhost\"; only a folder of this machine is taken"},
      {"the path's first folder as the host", [](auto &b, auto &) { return "file:/" + percent_encoded(b); }, false,
       "names the host"},
  };
  for (const auto &l : table) {
    // Emptied for each row, because otherwise a message from an earlier refusal could satisfy the
    // search for this row's text.
    log_lines().clear();
    const std::string uri = l.make(blank, pct);
    // Logging is off in this call (the last argument), yet the rows with a message expect it in
    // the log: the reason for a refusal has to arrive whatever the switch says.
    fmi2Component c = imp.fmi2().fmi2Instantiate("loc", fmi2CoSimulation, imp.up.md.token.c_str(), uri.c_str(),
                                                 &imp.fmi2().callbacks, fmi2False, fmi2False);
    EXPECT_EQ(c != nullptr, l.accepted) << l.what << ": " << uri << "\n" << log_text();
    EXPECT_NE(log_text().find(l.message), std::string::npos) << l.what << ": " << uri << "\n" << log_text();
    // A refused row has no instance to free. An accepted one is freed at once, so the next row
    // starts with none left over from this loop.
    if (c) imp.fmi2().fmi2FreeInstance(c);
  }
}

TEST(Instantiation, ResourcePathOfFmi3IsANativePath) {
  TempCwd cwd;
  Importer imp("kestrun_b", 3);
  const std::string blank = resources_copy(imp, cwd.dir, "res dir"), pct = resources_copy(imp, cwd.dir, "res%41");
  const Location table[] = {
      {"with the trailing separator", [](auto &b, auto &) { return b + "/"; }, true},
      {"without it", [](auto &b, auto &) { return b; }, true},
      {"'%41' in a folder name", [](auto &, auto &p) { return p + "/"; }, true},
      {"a folder that does not exist", [](auto &b, auto &) { return b + "x/"; }, false},
      {"a file URI (as FMI 2 takes it)", [](auto &b, auto &) { return "file://" + b + "/"; }, false,
       "is a file URI; FMI 3 takes the native path of the resources folder"},
  };
  for (const auto &l : table) {
    log_lines().clear();
    const std::string path = l.make(blank, pct);
    // The four flags are visible, loggingOn, eventModeUsed and earlyReturnAllowed. No intermediate
    // variables are asked for, so their array is null with a count of 0, and the final null is the
    // callback for intermediate updates.
    fmi3Instance c = imp.fmi3().fmi3InstantiateCoSimulation("loc", imp.up.md.token.c_str(), path.c_str(), false, false,
                                                            false, false, nullptr, 0, nullptr, fmi3_logger, nullptr);
    EXPECT_EQ(c != nullptr, l.accepted) << l.what << ": " << path << "\n" << log_text();
    EXPECT_NE(log_text().find(l.message), std::string::npos) << l.what << ": " << path << "\n" << log_text();
    if (c) imp.fmi3().fmi3FreeInstance(c);
  }
}

// Arguments an importer must give: refused with a message, no instance.
struct BadArguments {
  const char *what;
  const char *name;
  // A flag instead of the token itself: the valid token comes from the model description and is
  // not known until the importer has opened the FMU.
  bool nullToken;
  // Held as int and cast to fmi2Type at the call. Rows with another value than fmi2CoSimulation
  // are left out for FMI 3.
  int fmuType;  // FMI 2 only
  // A part of the expected text is enough, since it is searched for in the whole log. The row for
  // the null token asks just for "given".
  const char *message;
};

// One table serves both versions. The other arguments of a row are valid, so a refusal can be put
// down to the one the row spoils.
TEST(Instantiation, MissingArgumentsAreRefused) {
  TempCwd cwd;
  const BadArguments table[] = {
      {"null instance name", nullptr, false, fmi2CoSimulation, "no instance name given"},
      {"empty instance name", "", false, fmi2CoSimulation, "no instance name given"},
      {"null token", "x", true, fmi2CoSimulation, "given"},
      {"model exchange (FMI 2)", "x", false, fmi2ModelExchange, "co-simulation only"},
  };
  for (int v : {2, 3}) {
    Importer imp("velmora_b", v);
    for (const auto &b : table) {
      // FMI 3 has a separate instantiate function for each interface type, so a wrong type cannot
      // be passed to the co-simulation one and the row has nothing to test.
      if (v == 3 && b.fmuType != fmi2CoSimulation) continue;
      log_lines().clear();
      const char *token = b.nullToken ? nullptr : imp.up.md.token.c_str();
      // fmi2Component and fmi3Instance are both pointers to void, so one variable can take the
      // result of either branch and the checks below need no second copy.
      void *c = nullptr;
      // The strings made inside the argument lists are temporaries. They live until the end of the
      // full call expression, so the c_str() pointers hold during the call but not after it.
      if (v == 2)
        c = imp.fmi2().fmi2Instantiate(b.name, static_cast<fmi2Type>(b.fmuType), token,
                                       file_uri(imp.up.resources()).c_str(), &imp.fmi2().callbacks, fmi2False,
                                       fmi2False);
      else
        c = imp.fmi3().fmi3InstantiateCoSimulation(b.name, token, (imp.up.resources() + "/").c_str(), false, false,
                                                   false, false, nullptr, 0, nullptr, fmi3_logger, nullptr);
      EXPECT_EQ(c, nullptr) << "FMI " << v << ": " << b.what;
      EXPECT_NE(log_text().find(b.message), std::string::npos) << "FMI " << v << ": " << b.what << "\n" << log_text();
    }
  }
}

// Without a logger (FMI 3 allows a null one) a refusal is only the status.
TEST(Instantiation, Fmi3RunsWithoutALogger) {
  TempCwd cwd;
  Importer imp("kestrun_b", 3);
  auto &f = imp.fmi3();
  const std::string res = imp.up.resources() + "/";
  // Logging is switched on while the logger is null. The wrong token thus drives the refusal
  // through code that has something to report and nobody to report it to; it must return null
  // without calling the missing function.
  EXPECT_EQ(f.fmi3InstantiateCoSimulation("x", "{wrong}", res.c_str(), false, true, false, false, nullptr, 0, nullptr,
                                          nullptr, nullptr),
            nullptr);
  fmi3Instance c = f.fmi3InstantiateCoSimulation("x", imp.up.md.token.c_str(), res.c_str(), false, true, false, false,
                                                 nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(f.fmi3EnterInitializationMode(c, false, 0, 0, false, 0), fmi3OK);
  EXPECT_EQ(f.fmi3ExitInitializationMode(c), fmi3OK);
  // fmi3DoStep reports through these four outputs: event handling needed, terminate simulation,
  // early return and the last successful time. The calls here must pass them, though the test
  // looks at the returned status alone.
  fmi3Boolean ev, term, early;
  fmi3Float64 last;
  // 0.015 is refused where 0.01 is taken. The second call starts at 0 again, which checks that the
  // refused step has neither advanced the time nor put the instance into a state that rejects
  // further steps.
  EXPECT_EQ(f.fmi3DoStep(c, 0, 0.015, true, &ev, &term, &early, &last), fmi3Error);
  EXPECT_EQ(f.fmi3DoStep(c, 0, 0.01, true, &ev, &term, &early, &last), fmi3OK);
  EXPECT_EQ(f.fmi3Terminate(c), fmi3OK);
  f.fmi3FreeInstance(c);
}

// ---------------------------------------------------------------------------
// FMI 2 status queries: a kind the FMU keeps is answered, one it does not
// keep gives fmi2Discard, a null value pointer fmi2Error.

struct StatusQuery {
  const char *what;
  // Returns the status of the query, or -1 if the status was right but the value was not. The type
  // is int because -1 is no fmi2Status; no row expects it, so a wrong value fails the same
  // comparison as a wrong status.
  std::function<int(Fmi2 &, fmi2Component)> call;
  int status;
};

// The queries run against an instance that has made one step, because the time row needs a known
// last successful time. The whole table shares that instance, so a query must not change what a
// later one sees.
TEST(StatusQueries, AnswerKeptKindsAndDiscardTheOthers) {
  TempCwd cwd;
  Importer imp("kestrun_b", 2);
  // The variables of the first two rows start with values that would be wrong answers (-1 and
  // fmi2True). A query that returned fmi2OK without writing its output is therefore noticed.
  const StatusQuery table[] = {
      {"last successful time", [](Fmi2 &f, fmi2Component c) { fmi2Real t = -1; int s = f.fmi2GetRealStatus(c, fmi2LastSuccessfulTime, &t); return s == fmi2OK && t == 0.02 ? s : -1; }, fmi2OK},
      {"terminated", [](Fmi2 &f, fmi2Component c) { fmi2Boolean b = fmi2True; int s = f.fmi2GetBooleanStatus(c, fmi2Terminated, &b); return s == fmi2OK && b == fmi2False ? s : -1; }, fmi2OK},
      {"do-step status", [](Fmi2 &f, fmi2Component c) { fmi2Status v; return f.fmi2GetStatus(c, fmi2DoStepStatus, &v); }, fmi2Discard},
      {"pending status", [](Fmi2 &f, fmi2Component c) { fmi2String v; return f.fmi2GetStringStatus(c, fmi2PendingStatus, &v); }, fmi2Discard},
      {"integer status", [](Fmi2 &f, fmi2Component c) { fmi2Integer v; return f.fmi2GetIntegerStatus(c, fmi2DoStepStatus, &v); }, fmi2Discard},
      {"real status of another kind", [](Fmi2 &f, fmi2Component c) { fmi2Real v; return f.fmi2GetRealStatus(c, fmi2Terminated, &v); }, fmi2Discard},
      {"boolean status of another kind", [](Fmi2 &f, fmi2Component c) { fmi2Boolean v; return f.fmi2GetBooleanStatus(c, fmi2LastSuccessfulTime, &v); }, fmi2Discard},
      {"null pointer for the time", [](Fmi2 &f, fmi2Component c) { return f.fmi2GetRealStatus(c, fmi2LastSuccessfulTime, nullptr); }, fmi2Error},
      {"null pointer for terminated", [](Fmi2 &f, fmi2Component c) { return f.fmi2GetBooleanStatus(c, fmi2Terminated, nullptr); }, fmi2Error},
  };
  auto s = imp.fmi2().fmi2Instantiate("q", fmi2CoSimulation, imp.up.md.token.c_str(), file_uri(imp.up.resources()).c_str(),
                                      &imp.fmi2().callbacks, fmi2False, fmi2False);
  ASSERT_NE(s, nullptr);
  auto &f = imp.fmi2();
  // FMI 2 prescribes this order: the experiment is set up before initialisation mode is entered,
  // and that mode is left before the first step. ASSERT stops the test here, since the queries
  // would mean nothing on an instance that did not get through it.
  ASSERT_EQ(f.fmi2SetupExperiment(s, fmi2False, 0, 0, fmi2False, 0), fmi2OK);
  ASSERT_EQ(f.fmi2EnterInitializationMode(s), fmi2OK);
  ASSERT_EQ(f.fmi2ExitInitializationMode(s), fmi2OK);
  // One communication step of 0.02 from time 0 sets the value that the first row compares with
  // exactly. Changing this step means changing 0.02 in the table and the start time of the last
  // step as well.
  ASSERT_EQ(f.fmi2DoStep(s, 0, 0.02, fmi2True), fmi2OK);
  for (const auto &q : table) {
    log_lines().clear();
    EXPECT_EQ(q.call(f, s), q.status) << q.what << "\n" << log_text();
    if (q.status == fmi2Discard) {
      // ASSERT, not EXPECT: back() on an empty log would be undefined behaviour.
      ASSERT_FALSE(log_lines().empty()) << q.what;
      // The last message is the one looked at, so a discard may be preceded by others but has to
      // end with the one in the discard category.
      EXPECT_EQ(log_lines().back().category, "logStatusDiscard") << q.what;
    }
  }
  // The queries leave the instance stepping.
  EXPECT_EQ(f.fmi2DoStep(s, 0.02, 0.01, fmi2True), fmi2OK);
  f.fmi2FreeInstance(s);
}

// ---------------------------------------------------------------------------
// Log categories: every category a message comes in is one the model
// description lists, and each listed one can be switched on by name.

TEST(LogCategories, MessagesComeInListedCategories) {
  // The first half provokes messages and looks their categories up in the description's list. The
  // second half goes the other way and hands the listed names to the logging function of each
  // version.
  TempCwd cwd;
  for (int v : {2, 3}) {
    Importer imp("kestrun_b", v);
    const auto &listed = imp.up.md.categories;
    // These names are looked up before anything runs, so a description that lacks one fails even
    // if no message of that category comes up in this test.
    for (const char *c : {"logStatusError", "logStatusWarning", "logStatusDiscard", "logStatusFatal", "logAll"})
      EXPECT_NE(std::find(listed.begin(), listed.end(), c), listed.end()) << "FMI " << v << ": " << c << " not listed";
    auto s = imp.instantiate();
    ASSERT_TRUE(s);
    log_lines().clear();
    ASSERT_EQ(s->start(), 0);
    // 3 is the value of both fmi2Error and fmi3Error, which lets the version-independent session
    // compare with one number. The step of 0.015 serves to produce a message.
    EXPECT_EQ(s->step(0.015), 3);
    for (const auto &l : log_lines())
      EXPECT_NE(std::find(listed.begin(), listed.end(), l.category), listed.end()) << l.category;
  }
  // Switched on by name, each one; an unknown name is refused.
  Importer imp2("kestrun_b", 2);
  fmi2Component c = imp2.fmi2().fmi2Instantiate("cat", fmi2CoSimulation, imp2.up.md.token.c_str(),
                                                file_uri(imp2.up.resources()).c_str(), &imp2.fmi2().callbacks,
                                                fmi2False, fmi2False);
  ASSERT_NE(c, nullptr);
  // One name per call with a count of 1, so a failure points at the category that was not taken.
  // Passing the whole list at once would hide which one it was.
  for (const auto &name : imp2.up.md.categories) {
    const char *one[] = {name.c_str()};
    EXPECT_EQ(imp2.fmi2().fmi2SetDebugLogging(c, fmi2True, 1, one), fmi2OK) << name;
  }
  // The array is used again for the FMI 3 instance below, so both versions are asked to refuse the
  // same name.
  const char *bad[] = {"logNonsense"};
  EXPECT_EQ(imp2.fmi2().fmi2SetDebugLogging(c, fmi2True, 1, bad), fmi2Error);
  imp2.fmi2().fmi2FreeInstance(c);
  Importer imp3("kestrun_b", 3);
  fmi3Instance d = imp3.fmi3().fmi3InstantiateCoSimulation("cat", imp3.up.md.token.c_str(),
                                                           (imp3.up.resources() + "/").c_str(), false, false, false,
                                                           false, nullptr, 0, nullptr, fmi3_logger, nullptr);
  ASSERT_NE(d, nullptr);
  for (const auto &name : imp3.up.md.categories) {
    const char *one[] = {name.c_str()};
    EXPECT_EQ(imp3.fmi3().fmi3SetDebugLogging(d, true, 1, one), fmi3OK) << name;
  }
  EXPECT_EQ(imp3.fmi3().fmi3SetDebugLogging(d, true, 1, bad), fmi3Error);
  imp3.fmi3().fmi3FreeInstance(d);
}

// ---------------------------------------------------------------------------
// Reading values: not before initialisation; after terminate every variable
// keeps its last value, the parameters included.

class Reading : public testing::TestWithParam<int> {};

// Follows one parameter, one output and the time through the life of an instance: the read is
// refused at first, then the values are noted after some steps, and they must be the same after
// terminate.
TEST_P(Reading, RefusedBeforeInitialisationAndKeptAfterTerminate) {
  TempCwd cwd;
  Importer imp("kestrun_b", GetParam());
  const auto &md = imp.up.md;
  // front() needs at least one output in the description. The parameter is looked up by its flat
  // name, which works for both versions although FMI 2 writes the name differently.
  const uint32_t param = md.vr("kestrun/Saturation/UpperLimit"), out = md.with_causality("output").front()->vr;
  auto s = imp.instantiate();
  ASSERT_TRUE(s);
  double v = 0;
  log_lines().clear();
  // Reading fails with status 3 before initialisation, while setting the same parameter two lines
  // further down succeeds in the same state. The refused read must not spoil the instance for
  // that.
  EXPECT_EQ(s->get(param, v), 3);
  EXPECT_NE(log_text().find("not allowed in instantiated"), std::string::npos) << log_text();
  ASSERT_EQ(s->set(param, 0.4), 0);
  ASSERT_EQ(s->start(), 0);
  // Five steps take the instance to about 0.05, so the noted time differs from its start value and
  // a terminate that put the values back to the start would show.
  for (int k = 0; k < 5; ++k) ASSERT_EQ(s->step(0.01), 0);
  double outBefore = 0, timeBefore = 0;
  ASSERT_EQ(s->get(out, outBefore), 0);
  ASSERT_EQ(s->get(0, timeBefore), 0);
  ASSERT_EQ(s->terminate(), 0);
  // Value reference 0 is the time. The parameter is compared with the 0.4 that was set, the other
  // two with what was read just before terminate.
  const struct {
    uint32_t vr;
    double want;
  } table[] = {{param, 0.4}, {out, outBefore}, {0, timeBefore}};
  for (const auto &r : table) {
    double got = -1;
    EXPECT_EQ(s->get(r.vr, got), 0) << "value reference " << r.vr << "\n" << log_text();
    // Compared without a tolerance: the values are to be kept, not computed again, so even a
    // difference in the last digit counts as a failure.
    EXPECT_TRUE(same_bits(got, r.want)) << "value reference " << r.vr << ": " << got << " vs " << r.want;
  }
}

// The generator names the cases "fmi2" and "fmi3" instead of by index. googletest accepts only
// letters, digits and underscores there, and the names must differ within the suite.
INSTANTIATE_TEST_SUITE_P(Fmi, Reading, testing::Values(2, 3),
                         [](const testing::TestParamInfo<int> &i) { return "fmi" + std::to_string(i.param); });

// ---------------------------------------------------------------------------
// The model description's text read back by libxml2: a tab, a line break and
// the XML specials in a module's name survive the reader's normalisation of
// attribute values.

TEST(ModelDescriptionText, OddCharactersReadBackUnchanged) {
  // An XML reader turns a literal tab or line break in an attribute into a blank, so these survive
  // only if written as character references such as "&#9;". Both kinds of quote are present, so
  // the one that delimits the attribute must be escaped whichever the writer uses.
  const std::string odd = "a\tb\nc\rd & <e> \"f\" 'g'";
  vqhost::ModuleInfo info;
  info.modelName = odd;
  info.version = odd;
  vqhost::PortInfo in;
  in.name = "u";
  info.inputs.push_back(in);
  // Made once, outside the loop: the version enters through the identity, not through the list of
  // variables.
  const auto vars = vqfmi::make_variables(info);
  for (int v : {2, 3}) {
    vqfmi::FmuIdentity id;
    id.fmiVersion = v;
    id.modelIdentifier = "odd";
    const std::string xml = vqfmi::model_description_xml(info, vars, id);
    // The size is passed explicitly, so the text need not end in a NUL. XML_PARSE_NONET keeps the
    // parser from fetching anything over the network.
    xmlDoc *doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "md.xml", nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << xml;
    xmlNode *root = xmlDocGetRootElement(doc);
    for (const char *a : {"modelName", "version"}) {
      // xmlGetProp returns a newly allocated copy with the references already resolved. The caller
      // owns it and gives it back through xmlFree, not delete.
      xmlChar *got = xmlGetProp(root, reinterpret_cast<const xmlChar *>(a));
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(got)), odd) << "FMI " << v << ": " << a;
      xmlFree(got);
    }
    xmlFreeDoc(doc);
  }
}

// ---------------------------------------------------------------------------
// Start values as the model description writes them: the texts of xs:double
// for the values that are not finite, the shortest text that reads back to
// the same double for the others, and the instance holding those values.

// The start attribute's text by value reference (FMI 2 keeps it on the
// <Real> inside the <ScalarVariable>).
std::map<uint32_t, std::string> start_texts(const std::string &xmlPath) {
  // A file that cannot be parsed gives an empty map. The test reads the map with at(), so it then
  // fails with an exception instead of comparing against empty texts.
  std::map<uint32_t, std::string> out;
  xmlDoc *doc = xmlReadFile(xmlPath.c_str(), nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return out;
  // A missing attribute reads as an empty string. The copy into std::string comes before xmlFree,
  // since the pointer is not valid after it.
  auto prop = [](xmlNode *n, const char *a) {
    xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(a));
    std::string s = v ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return s;
  };
  // Siblings are handled by the loop and children by recursion, so the depth of the stack follows
  // the nesting of the document and not the number of variables. It is a std::function because a
  // lambda held in an auto variable cannot name itself.
  std::function<void(xmlNode *)> walk = [&](xmlNode *n) {
    for (; n != nullptr; n = n->next) {
      // The blanks and line breaks between elements are nodes of their own. They carry no
      // attributes and no child elements, so they are passed over.
      if (n->type != XML_ELEMENT_NODE) continue;
      if (xmlHasProp(n, reinterpret_cast<const xmlChar *>("start"))) {
        // In FMI 3 the two attributes sit on the same element; in FMI 2 the parent has the
        // reference. If neither had it, prop would give an empty text and std::stoul would throw.
        xmlNode *owner = xmlHasProp(n, reinterpret_cast<const xmlChar *>("valueReference")) ? n : n->parent;
        out[static_cast<uint32_t>(std::stoul(prop(owner, "valueReference")))] = prop(n, "start");
      }
      walk(n->children);
    }
  };
  walk(xmlDocGetRootElement(doc));
  xmlFreeDoc(doc);
  return out;
}

// NaN is unequal to itself under ==, so two NaNs are matched by kind, whatever bits they carry.
// Other values go to same_bits.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || same_bits(a, b); }

// Compares three sources: the defaults read straight from the module file, the start texts in the
// description, and the values the running instance returns.
TEST(StartValues, NotFiniteAndLongestTextsAreExactAndTheInstanceHoldsThem) {
  TempCwd cwd;
  vqhost::ModuleInfo file;
  ASSERT_EQ(vqhost::read_module_file(vq::module_path("vqfixture_clockonly"), file), vqhost::FileKind::ControllerModule);
  std::vector<double> defaults;
  // The defaults of all parameters are joined into one flat list in the module's order, array
  // elements included. The comparison by index below works because the description lists one
  // parameter variable per element in that same order.
  for (const auto &p : file.params) defaults.insert(defaults.end(), p.defaults.begin(), p.defaults.end());
  // The texts are compared as strings, so a longer one for the same double would fail. The
  // smallest positive double is about 4.94e-324, yet "5e-324" already reads back to it. "-0" keeps
  // the sign that "0" would lose.
  const struct {
    const char *name, *text;
  } table[] = {
      {"vqfixture/Gain/Gain@1", "INF"},        {"vqfixture/Vec/Value[1]", "NaN"},
      {"vqfixture/Vec/Value[2]", "-INF"},      {"vqfixture/Mat/Value[2,1]", "1.7976931348623157e+308"},
      {"vqfixture/Mat/Value[1,2]", "5e-324"},  {"vqfixture/Mat/Value[2,2]", "1e+23"},
      {"vqfixture/Mat/Value[3,2]", "-0"},      {"vqfixture/Mat/Value[1,1]", "0.3333333333333333"},
  };
  for (int v : {2, 3}) {
    Importer imp(v, clock_only_fmu(v));
    const std::string xml = imp.up.dir + "/modelDescription.xml";
    const std::string xsd = source_dir() + "/fmi/schema/fmi" + std::to_string(v) + "ModelDescription.xsd";
    // An empty result stands for a valid document; otherwise the comparison prints what the
    // validation reported.
    EXPECT_EQ(validate_against(xml, xsd), "") << "FMI " << v;
    const auto texts = start_texts(xml);
    for (const auto &t : table) {
      ASSERT_NE(imp.up.md.by_name(t.name), nullptr) << t.name;
      EXPECT_EQ(texts.at(imp.up.md.vr(t.name)), t.text) << "FMI " << v << ": " << t.name;
    }
    // Every parameter: its start is the module's default, and the instance's
    // value; an importer that sets every start value before initialisation
    // has them taken (a NaN or infinite one as the parameter's own value).
    auto s = imp.instantiate();
    ASSERT_TRUE(s) << log_text();
    const auto params = imp.up.md.with_causality("parameter");
    for (const auto *p : params)
      if (p->name != "vqfixture/Bad/Value") {
        // The start values go back in before initialisation and must all be taken with status 0,
        // including those that are NaN or infinite. The one excluded parameter is the one whose
        // value the module does not read back.
        EXPECT_EQ(s->set(p->vr, *p->start), 0) << "FMI " << v << ": " << p->name << "\n" << log_text();
      }
    ASSERT_EQ(s->start(), 0) << log_text();
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(params.size(), defaults.size());
    for (size_t k = 0; k < params.size(); ++k) {
      // The optional is checked before it is dereferenced in the next statement.
      ASSERT_TRUE(params[k]->start) << params[k]->name;
      EXPECT_TRUE(same_value(*params[k]->start, defaults[k])) << "FMI " << v << ": " << params[k]->name << " "
                                                              << texts.at(params[k]->vr);
      // The fixture's parameter whose type code has no storage type is not
      // read back by the module.
      if (params[k]->name == "vqfixture/Bad/Value") continue;
      double x = 0;
      ASSERT_EQ(s->get(params[k]->vr, x), 0) << params[k]->name;
      EXPECT_TRUE(same_value(x, defaults[k])) << "FMI " << v << ": " << params[k]->name << " reads " << x;
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The model description's variables by the rules a compliance checker
// applies: the legal combinations of causality, variability and initial, the
// start value where it is required and where it is forbidden, the model
// structure's outputs and initial unknowns, and names under the naming
// convention.

struct Combination {
  const char *causality;
  // A variable without this attribute is looked up here as "continuous".
  std::vector<std::string> variabilities;
  std::vector<std::string> initials;  // "" stands for no initial attribute
  // Stands in for a missing initial attribute when the start value's rules are applied. Empty
  // means that initial plays no part, as for inputs, whose start is required by their causality
  // alone.
  const char *defaultInitial;         // "" when the causality takes none
};

// Legal in both versions for the causalities and variabilities of this kind of FMU.
const Combination kCombinations[] = {
    {"parameter", {"fixed", "tunable"}, {"", "exact"}, "exact"},
    {"calculatedParameter", {"fixed", "tunable"}, {"", "approx", "calculated"}, "calculated"},
    {"input", {"discrete", "continuous"}, {""}, ""},
    {"output", {"discrete", "continuous"}, {"", "exact", "calculated"}, "calculated"},
    {"local", {"fixed", "tunable", "discrete", "continuous"}, {"", "exact", "approx", "calculated"}, "calculated"},
    {"independent", {"continuous"}, {""}, ""},
};

// Whole strings are compared. An empty x matches only an explicit "" entry, which is how the table
// allows a missing initial.
bool contains(const std::vector<std::string> &v, const std::string &x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Every rule broken, one line each.
std::vector<std::string> rule_violations(const Description &md) {
  std::vector<std::string> bad;
  // Filled in the order of the variables and compared at the end with what the model structure
  // lists.
  std::vector<uint32_t> outputs, initialUnknowns;
  size_t independents = 0;
  for (const auto &v : md.variables) {
    // Stays null for a causality outside the table. The loop then reports it and goes on to the
    // next variable, since the rules below read the entry through this pointer.
    const Combination *c = nullptr;
    for (const auto &k : kCombinations)
      if (v.causality == k.causality) c = &k;
    if (!c) {
      bad.push_back(v.name + ": causality " + v.causality);
      continue;
    }
    // With this default a parameter without variability is reported, because "continuous" is not
    // in its list, while an output without it passes.
    const std::string variability = v.variability.empty() ? "continuous" : v.variability;
    if (!contains(c->variabilities, variability)) bad.push_back(v.name + ": " + v.causality + " and " + variability);
    // Tested on the attribute as written, before the default is filled in, so an input with
    // initial "exact" is a violation even though it has a start value.
    if (!contains(c->initials, v.initial)) bad.push_back(v.name + ": " + v.causality + " with initial " + v.initial);
    const std::string initial = v.initial.empty() ? c->defaultInitial : v.initial;
    // Both flags use the initial after the default. An output without the attribute counts as
    // "calculated" and may have no start; a parameter without it counts as "exact" and must have
    // one. An input needs a start whatever its initial.
    const bool startRequired = v.causality == std::string("input") || initial == "exact" || initial == "approx";
    const bool startForbidden = v.causality == std::string("independent") || initial == "calculated";
    if (startRequired && !v.start) bad.push_back(v.name + ": no start value");
    if (startForbidden && v.start) bad.push_back(v.name + ": a start value where none may be");
    if (v.causality == "output") outputs.push_back(v.vr);
    // An output with initial "exact" has its value given by its start, so it is not an unknown of
    // the initialisation. Calculated parameters are added regardless of their initial.
    if (v.causality == "output" && initial != "exact") initialUnknowns.push_back(v.vr);
    if (v.causality == "calculatedParameter") initialUnknowns.push_back(v.vr);
    independents += v.causality == "independent";
    if (v.name.find_first_of("\t\n\r") != std::string::npos) bad.push_back(v.rawName + ": a tab or line break");
    // In FMI 2 only the structured convention marks array elements.
    const bool indexed = !v.name.empty() && v.name.back() == ']' && v.rawName.find('[') != std::string::npos;
    // An element is recognised by the ']' at the end of its flat name together with a '[' in the
    // written one. FMI 3 names are exempt, since brackets are used there under the flat convention
    // too.
    if (md.version == 2 && indexed && md.namingConvention != "structured")
      bad.push_back(v.rawName + ": an array element under the " + md.namingConvention + " convention");
  }
  if (independents > 1) bad.push_back("more than one independent variable");
  // FMI 2 may leave the independent variable out or have one; FMI 3 must have it.
  if (md.version == 3 && independents != 1) bad.push_back("FMI 3 needs exactly one independent variable");
  // The vectors are compared as a whole, so a missing, an extra, a repeated or a misplaced
  // reference each makes them differ.
  if (md.outputs != outputs) bad.push_back("the model structure's outputs are not every output, in order");
  if (md.initialUnknowns != initialUnknowns)
    bad.push_back("the initial unknowns are not the calculated outputs and calculated parameters, in order");
  return bad;
}

class Rules : public testing::TestWithParam<int> {};

TEST_P(Rules, EveryPackedModelDescriptionFollowsThem) {
  for (const auto &m : all_modules()) {
    Unpacked up(fmu_path(m, GetParam()));
    std::string all;
    // The violations are joined before the comparison, so a failing module prints its whole list
    // at once and the loop still goes on to the next one.
    for (const auto &b : rule_violations(up.md)) all += b + "\n";
    EXPECT_EQ(all, "") << m;
  }
}

// The checker itself sees each fault, one variable at a time.
TEST_P(Rules, TheCheckSeesEachFault) {
  Unpacked up(fmu_path("kestrun_b", GetParam()));
  const Description good = up.md;
  // Needed as the starting point: only if the untouched description has no violation does one
  // found below come from the fault that was put in.
  ASSERT_TRUE(rule_violations(good).empty());
  // Returns a reference into the description it is given, so the rows can change the variable in
  // place. It throws when no variable has the causality, which ends the test instead of passing a
  // row that changed nothing.
  auto first = [](Description &d, const char *causality) -> XmlVariable & {
    for (auto &v : d.variables)
      if (v.causality == causality) return v;
    throw std::runtime_error(causality);
  };
  const struct {
    const char *what;
    std::function<void(Description &)> spoil;
  } table[] = {
      {"an input without start", [&](Description &d) { first(d, "input").start.reset(); }},
      {"a parameter without start", [&](Description &d) { first(d, "parameter").start.reset(); }},
      {"an output with start", [&](Description &d) { first(d, "output").start = 1.0; }},
      {"a discrete parameter", [&](Description &d) { first(d, "parameter").variability = "discrete"; }},
      {"an input with initial", [&](Description &d) { first(d, "input").initial = "exact"; }},
      {"a tunable input", [&](Description &d) { first(d, "input").variability = "tunable"; }},
      {"an output left out of the structure", [](Description &d) { d.outputs.pop_back(); }},
      {"an initial unknown left out", [](Description &d) { d.initialUnknowns.pop_back(); }},
      {"a flat array element in FMI 2",
       [](Description &d) {
         // The convention is changed together with the written names. The names must keep their
         // '[' for the elements to be recognised; then "flat" with version 2 is the fault.
         d.namingConvention = "flat";
         for (auto &v : d.variables) v.rawName = v.name;
       }},
  };
  for (const auto &t : table) {
    // A fresh copy for each row, so the faults do not add up and each one has to be seen by
    // itself.
    Description d = good;
    t.spoil(d);
    // The row is picked out by the words "FMI 2" in its description, so rewording it changes what
    // is skipped. Under FMI 3 its change breaks no rule, and expecting a violation would fail.
    if (GetParam() == 3 && std::string(t.what).find("FMI 2") != std::string::npos) continue;
    EXPECT_FALSE(rule_violations(d).empty()) << t.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Fmi, Rules, testing::Values(2, 3),
                         [](const testing::TestParamInfo<int> &i) { return "fmi" + std::to_string(i.param); });

// Names as FMI 2 writes them: quoted unless an identifier, the element
// indices outside the quotes; the flat form read back from them.
TEST(StructuredNames, AsWrittenAndReadBack) {
  // The rows cover a plain identifier, quoted names with slashes and blanks, and array elements.
  // In "'…/M'[2,3]" the closing quote stands before the indices; blanks next to a slash or at the
  // start of a part are kept as they are.
  const struct {
    const char *module, *raw, *flat;
  } table[] = {
      {"kestrun_b", "time", "time"},
      {"kestrun_b", "'kestrun/Control law/V_s/M'[2,3]", "kestrun/Control law/V_s/M[2,3]"},
      {"kestrun_b", "'kestrun/Observers /Derivative filter/Memory3/X0'[2]",
       "kestrun/Observers /Derivative filter/Memory3/X0[2]"},
      {"kestrun_b", "'Input/Position and velocities/ x'", "Input/Position and velocities/ x"},
      {"velmora_b", "'velmora/Guidance velocity/omega_n2/Gain@2'", "velmora/Guidance velocity/omega_n2/Gain@2"},
      {"velmora_b", "u_VSP1", "u_VSP1"},
      {"engine", "command_RPM", "command_RPM"},
  };
  for (const auto &e : table) {
    Unpacked up(fmu_path(e.module, 2));
    EXPECT_EQ(up.md.namingConvention, "structured");
    // Looked up by the flat name, so a find already shows that the written name was read back
    // correctly. The comparison below then checks the quoting itself.
    const XmlVariable *v = up.md.by_name(e.flat);
    ASSERT_NE(v, nullptr) << e.module << ": " << e.flat;
    EXPECT_EQ(v->rawName, e.raw);
  }
  // FMI 3 keeps the flat names.
  Unpacked three(fmu_path("kestrun_b", 3));
  EXPECT_EQ(three.md.namingConvention, "flat");
  ASSERT_NE(three.md.by_name("kestrun/Control law/V_s/M[2,3]"), nullptr);
  // The written name and the flat one are the same text here: no quotes, although the name has
  // blanks and slashes.
  EXPECT_EQ(three.md.by_name("kestrun/Control law/V_s/M[2,3]")->rawName, "kestrun/Control law/V_s/M[2,3]");
}

// The writer's quoting and the reader's grammar on names the modules do not have.
TEST(StructuredNames, QuotingAndGrammar) {
  const struct {
    // The port's name as the module has it, before any indices are added.
    const char *base;
    // Empty for a scalar, which gets no indices. {2, 2} gives four variables of which the first is
    // "M[1,1]", since the indices count from 1.
    std::vector<int32_t> dims;
    const char *written;  // of element 0; "" when the convention cannot spell the name
  } writer[] = {
      {"x", {}, "x"},
      {"_x1", {}, "_x1"},
      {"1x", {}, "'1x'"},
      {"it's \"q\" a\\b", {}, "'it\\'s \\\"q\\\" a\\\\b'"},
      {"tab\there", {}, "'tab here'"},  // a tab in a name becomes a blank
      {"M", {2, 2}, "M[1,1]"},
      {"a b", {3}, "'a b'[1]"},
      {"grave`", {}, ""},
      {"caf\xc3\xa9", {}, ""},
  };
  // Each row makes a module with a single port, so index 1 is the port's first element; index 0
  // belongs to a variable that is not a port.
  for (const auto &w : writer) {
    vqhost::ModuleInfo info;
    vqhost::PortInfo p;
    p.name = w.base;
    p.dims = w.dims;
    info.inputs.push_back(p);
    const auto vars = vqfmi::make_variables(info);
    const auto names = vqfmi::structured_names(vars);
    // One name that cannot be spelled empties the whole result, not just its own entry. A caller
    // gets either a name for every variable or none at all.
    if (*w.written == '\0') {
      EXPECT_TRUE(names.empty()) << w.base;
      continue;
    }
    // The sizes are checked first because the next line indexes the vector.
    ASSERT_EQ(names.size(), vars.size()) << w.base;
    EXPECT_EQ(names[1], w.written) << w.base;
    // Read back by the grammar: the flat name again.
    EXPECT_EQ(structured_to_flat(names[1]).value_or("(invalid)"), vars[1].name) << w.base;
  }
  // Valid rows cover dots, derivatives with and without an order, and indices after a quoted name.
  // Invalid ones include an empty quoted name, open quotes or brackets, letters as an index, a
  // trailing dot and the unknown escape \q.
  const struct {
    const char *name;
    bool valid;
  } reader[] = {
      {"a.b[1].c", true}, {"der(x)", true}, {"der('a b',2)", true}, {"'a'[1,2]", true},
      {"a b", false},     {"''", false},    {"'a", false},          {"a[]", false},
      {"a[1", false},     {"a[x]", false},  {"a.", false},          {"'a\\q'", false},
      {"1a", false},      {"'a'b", false},
  };
  // Only acceptance is compared here; the flat text itself is checked by the round trip of the
  // loop above.
  for (const auto &r : reader) EXPECT_EQ(structured_to_flat(r.name).has_value(), r.valid) << r.name;
}

}  // namespace

namespace {

// Names with a tab or line break: blanks in the variable names; a parameter
// without a default value: no description (its start value would be missing).
TEST(ModelDescriptionText, BreaksInNamesAndParametersWithoutDefaults) {
  vqhost::ModuleInfo info;
  info.modelName = "m";
  vqhost::PortInfo in;
  in.name = "a\tb\nc\rd";
  info.inputs.push_back(in);
  vqhost::ParamInfo p;
  p.name = "k";
  p.defaults = {2.5};
  info.params.push_back(p);
  const auto vars = vqfmi::make_variables(info);
  // The input and the parameter account for two of the three, and the input comes at index 1.
  ASSERT_EQ(vars.size(), 3u);
  // Tab, line feed and carriage return each become one blank, so the name keeps its length. The
  // modelName in the other test of this suite is treated differently: there the same characters
  // are kept.
  EXPECT_EQ(vars[1].name, "a b c d");
  vqfmi::FmuIdentity id;
  id.modelIdentifier = "m";
  for (int v : {2, 3}) {
    id.fmiVersion = v;
    EXPECT_NO_THROW(vqfmi::model_description_xml(info, vars, id));
  }
  // The list of variables is built again because the earlier one was made while the parameter
  // still had its 2.5. Building it raises no error; the refusal comes when the description is
  // written, for either version.
  info.params[0].defaults.clear();
  const auto noDefault = vqfmi::make_variables(info);
  for (int v : {2, 3}) {
    id.fmiVersion = v;
    EXPECT_THROW(vqfmi::model_description_xml(info, noDefault, id), std::runtime_error) << "FMI " << v;
  }
}

}  // namespace

namespace {

// Debug messages (status OK, category logAll) follow the logging switch of
// instantiation and fmiXSetDebugLogging: no categories switch every one,
// listed ones only themselves; errors come in any case.
TEST(LogCategories, DebugMessagesFollowTheCategoriesSwitchedOn) {
  TempCwd cwd;
  const struct {
    const char *what;
    // The loggingOn argument of instantiation, which sets the state that the later call changes.
    bool atInstantiation;
    bool set;  // call fmiXSetDebugLogging
    bool on;
    // Handed over with its size, so an empty list reaches the FMU as a count of 0, which stands
    // for every category.
    std::vector<const char *> categories;
    // Whether a debug message is expected. There is no such field for errors, because every row
    // expects one.
    bool debugSeen;
  } table[] = {
      {"off", false, false, false, {}, false},
      {"on at instantiation", true, false, false, {}, true},
      {"every category on", false, true, true, {}, true},
      {"logAll on", false, true, true, {"logAll"}, true},
      {"only errors on", false, true, true, {"logStatusError"}, false},
      {"warnings and errors on", false, true, true, {"logStatusWarning", "logStatusError"}, false},
      {"every category off", true, true, false, {}, false},
      {"logAll off", true, true, false, {"logAll"}, false},
      {"errors off, logAll stays on", true, true, false, {"logStatusError"}, true},
  };
  for (int v : {2, 3}) {
    Importer imp("kestrun_b", v);
    for (const auto &t : table) {
      // Each row has its own instance and an empty log, so neither a switch nor a message of the
      // row before can leak into it.
      log_lines().clear();
      void *c = nullptr;
      // Remains 0 for the rows that do not call the logging function, so the check after both
      // branches fits every row.
      int st = 0;
      if (v == 2) {
        auto &f = imp.fmi2();
        c = f.fmi2Instantiate("dbg", fmi2CoSimulation, imp.up.md.token.c_str(), file_uri(imp.up.resources()).c_str(),
                              &f.callbacks, fmi2False, t.atInstantiation ? fmi2True : fmi2False);
        ASSERT_NE(c, nullptr);
        if (t.set) st = f.fmi2SetDebugLogging(c, t.on ? fmi2True : fmi2False, t.categories.size(), t.categories.data());
        f.fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0);
        f.fmi2EnterInitializationMode(c);
        EXPECT_EQ(f.fmi2ExitInitializationMode(c), fmi2OK);
        // The step of 0.015 is made to fail on purpose: it gives the error message that must
        // appear even in the row where "logStatusError" is switched off.
        EXPECT_EQ(f.fmi2DoStep(c, 0, 0.015, fmi2True), fmi2Error);
        f.fmi2FreeInstance(c);
      } else {
        auto &f = imp.fmi3();
        c = f.fmi3InstantiateCoSimulation("dbg", imp.up.md.token.c_str(), (imp.up.resources() + "/").c_str(), false,
                                          t.atInstantiation, false, false, nullptr, 0, nullptr, fmi3_logger, nullptr);
        ASSERT_NE(c, nullptr);
        if (t.set) st = f.fmi3SetDebugLogging(c, t.on, t.categories.size(), t.categories.data());
        f.fmi3EnterInitializationMode(c, false, 0, 0, false, 0);
        EXPECT_EQ(f.fmi3ExitInitializationMode(c), fmi3OK);
        fmi3Boolean ev, term, early;
        fmi3Float64 last;
        EXPECT_EQ(f.fmi3DoStep(c, 0, 0.015, true, &ev, &term, &early, &last), fmi3Error);
        f.fmi3FreeInstance(c);
      }
      EXPECT_EQ(st, 0) << "FMI " << v << ": " << t.what;
      bool debug = false, error = false;
      for (const auto &l : log_lines()) {
        // Both the status and the category are tested, so a message of another status in "logAll"
        // does not pass for a debug message.
        debug = debug || (l.status == 0 && l.category == "logAll");
        error = error || (l.status == 3 && l.category == "logStatusError");
      }
      EXPECT_EQ(debug, t.debugSeen) << "FMI " << v << ": " << t.what << "\n" << log_text();
      EXPECT_TRUE(error) << "FMI " << v << ": " << t.what;
    }
  }
}

}  // namespace

namespace {

// Reset from every state an instance can be left in brings back the
// instantiated state: after terminate, and after a module error.
TEST(ResetFrom, TerminatedAndFailedInstances) {
  TempCwd cwd;
  for (int v : {2, 3}) {
    // The fixture FMUs are named by the environment, so the test must be started with both
    // variables set; a missing one ends it here before the path is used.
    const char *fixture = std::getenv(v == 3 ? "VQ_FIXTURE_FMU3" : "VQ_FIXTURE_FMU2");
    ASSERT_NE(fixture, nullptr);
    Unpacked up(fixture);
    const uint32_t failAt = up.md.vr("vqfixture/Fail/Time");
    // Only the wrapper of the current version is created, and it is declared outside the branch
    // because the instance and the lambdas below use it until the end of the round.
    std::unique_ptr<Fmi2> f2;
    std::unique_ptr<Fmi3> f3;
    void *c = nullptr;
    if (v == 2) {
      f2 = std::make_unique<Fmi2>(up.binary());
      c = f2->fmi2Instantiate("r", fmi2CoSimulation, up.md.token.c_str(), file_uri(up.resources()).c_str(),
                              &f2->callbacks, fmi2False, fmi2False);
    } else {
      f3 = std::make_unique<Fmi3>(up.binary());
      c = f3->fmi3InstantiateCoSimulation("r", up.md.token.c_str(), up.resources().c_str(), false, false, false, false,
                                          nullptr, 0, nullptr, fmi3_logger, nullptr);
    }
    ASSERT_NE(c, nullptr) << log_text();
    // Runs 10 base steps with the failure at `when`; the status of each step.
    auto run = [&](double when) {
      // Gets 11 entries: the status of leaving initialisation mode, then one per step. Collecting
      // them instead of checking here lets the same function serve the clean runs and the failing
      // one.
      std::vector<int> st;
      if (v == 2) {
        // Setting the parameter and entering initialisation belong to the instantiated state, so a
        // run after a reset also shows that the reset has really led back there.
        f2->fmi2SetReal(c, &failAt, 1, &when);
        f2->fmi2SetupExperiment(c, fmi2False, 0, 0, fmi2False, 0);
        f2->fmi2EnterInitializationMode(c);
        st.push_back(f2->fmi2ExitInitializationMode(c));
        // The start of each step is k * 0.01 and the run ends at about 0.1. It begins at 0 again
        // on every call, so the reset has to put the time back too.
        for (int k = 0; k < 10; ++k) st.push_back(f2->fmi2DoStep(c, k * 0.01, 0.01, fmi2True));
      } else {
        f3->fmi3SetFloat64(c, &failAt, 1, &when, 1);
        f3->fmi3EnterInitializationMode(c, false, 0, 0, false, 0);
        st.push_back(f3->fmi3ExitInitializationMode(c));
        fmi3Boolean ev, term, early;
        fmi3Float64 last;
        for (int k = 0; k < 10; ++k) st.push_back(f3->fmi3DoStep(c, k * 0.01, 0.01, true, &ev, &term, &early, &last));
      }
      return st;
    };
    // The two versions have different status enums; the casts to int give both arms one type and
    // let the result be compared with 0.
    auto reset = [&]() -> int { return v == 2 ? static_cast<int>(f2->fmi2Reset(c)) : static_cast<int>(f3->fmi3Reset(c)); };
    auto terminate = [&]() -> int {
      return v == 2 ? static_cast<int>(f2->fmi2Terminate(c)) : static_cast<int>(f3->fmi3Terminate(c));
    };
    const std::vector<int> clean(11, 0);
    // 100.0 lies far beyond the end of the run at 0.1, so the failure does not come and all 11
    // statuses are 0. This first run is the baseline for those after a reset.
    EXPECT_EQ(run(100.0), clean) << "FMI " << v;
    EXPECT_EQ(terminate(), 0);
    ASSERT_EQ(reset(), 0) << "FMI " << v << ": reset after terminate\n" << log_text();
    EXPECT_EQ(run(100.0), clean) << "FMI " << v << ": after reset from terminated\n" << log_text();
    // This reset comes straight after the last step, without a terminate in between.
    ASSERT_EQ(reset(), 0);
    // 0.05 lies inside the run. The last status is checked, not the one at the failure, so the
    // instance must still be reporting an error several steps later.
    auto failing = run(0.05);
    EXPECT_EQ(failing.back(), 3) << "FMI " << v;
    // The failing run has filled the log; emptied here, it shows in a failure message just what
    // came from the reset on.
    log_lines().clear();
    ASSERT_EQ(reset(), 0) << "FMI " << v << ": reset after an error\n" << log_text();
    EXPECT_EQ(run(100.0), clean) << "FMI " << v << ": after reset from an error\n" << log_text();
    // Freed while its wrapper still exists, because the free function is called through it.
    if (v == 2) f2->fmi2FreeInstance(c);
    else f3->fmi3FreeInstance(c);
  }
}

}  // namespace

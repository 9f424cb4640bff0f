#include "host/core/api_info.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace vqhost {

std::string capture_stdout(const std::function<void()> &fn) {
  // One capture at a time in the process: two threads redirecting at once
  // would each restore what the other had put in place, and the standard
  // output would stay on a temporary file.
  static std::mutex one;
  const std::lock_guard<std::mutex> hold(one);
  std::fflush(stdout);
  FILE *tmp = std::tmpfile();
  if (tmp == nullptr) {
    fn();
    return {};
  }
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fileno(tmp), STDOUT_FILENO);
  fn();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

std::string module_error(const vq::Module &mod) {
  if (mod.VQRT_ModelError == nullptr) return {};
  std::vector<char> buf(4096, 0);
  int32_t len = static_cast<int32_t>(buf.size());
  if (mod.VQRT_ModelError(buf.data(), &len) == 0) return {};
  if (len < 0) len = 0;
  // The reported length is limited to the buffer, and strnlen then stops at an earlier terminator
  // if there is one.
  if (len > static_cast<int32_t>(buf.size())) len = static_cast<int32_t>(buf.size());
  return std::string(buf.data(), strnlen(buf.data(), static_cast<size_t>(len)));
}

namespace {

// Returns the rest of the line after the first occurrence of `key`: with the key "Compiled On: ",
// the line "Compiled On: Monday" gives "Monday". A missing key gives the empty text.
std::string line_value(const std::string &text, const std::string &key) {
  size_t p = text.find(key);
  if (p == std::string::npos) return {};
  p += key.size();
  size_t e = text.find('\n', p);
  return text.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Dimensions {2, 3} give 6, an empty list counts as a scalar with width 1, and a zero dimension
// gives 0.
int32_t product(const std::vector<int32_t> &dims) {
  int32_t w = 1;
  for (int32_t d : dims) w *= d;
  return dims.empty() ? 1 : w;
}

}  // namespace

ModuleInfo describe_from_api(const vq::Module &mod) {
  ModuleInfo m;
  m.path = mod.path();
  m.notes.push_back("described from the loaded module's answers to the model-interface API");

  char name[256] = {0};
  int32_t nameLen = sizeof name - 1;
  double base = 0.0;
  int32_t nin = 0, nout = 0, ntasks = 0;
  if (mod.VQRT_GetModelSpec) {
    mod.VQRT_GetModelSpec(name, &nameLen, &base, &nin, &nout, &ntasks);
    if (nameLen < 0) nameLen = 0;
    m.modelName.assign(name, static_cast<size_t>(nameLen));
  }

  if (mod.VQRT_GetTaskSpec) {
    for (int32_t k = 0; k < ntasks; ++k) {
      TaskInfo t;
      if (mod.VQRT_GetTaskSpec(k, &t.taskId, &t.stepSize, &t.offset) == 0) m.tasks.push_back(t);
    }
  } else {
    m.tasks.push_back({0, base, 0.0});
  }
  // Also covers a module whose task queries all failed, so the description has at least one task,
  // running at the base step.
  if (m.tasks.empty()) m.tasks.push_back({0, base, 0.0});

  if (mod.VQRT_GetModelFrameworkVersion) {
    std::array<int32_t, 4> v{};
    mod.VQRT_GetModelFrameworkVersion(&v[0], &v[1], &v[2], &v[3]);
    m.apiVersions.push_back(v);
  }

  if (mod.VQRT_GetBuildInfo) {
    std::vector<char> detail(1024, 0);
    int32_t len = static_cast<int32_t>(detail.size()) - 1;
    std::string banner = capture_stdout([&] { mod.VQRT_GetBuildInfo(detail.data(), &len); });
    m.builder = std::string(detail.data(), strnlen(detail.data(), detail.size()));
    std::string ver = line_value(banner, "Model Version: ");
    std::string date = line_value(banner, "Compiled On: ");
    if (!ver.empty()) m.version = ver;
    if (!date.empty()) m.buildDate = date;
  }

  if (mod.VQRT_GetExtIOSpec) {
    // Position -1 matches no record, so the answer is the size of the list.
    int32_t n = mod.VQRT_GetExtIOSpec(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int32_t k = 0; k < n; ++k) {
      // The name buffer's capacity is the length of the text already in it.
      std::vector<char> buf(512, 'x');
      buf.back() = '\0';
      PortInfo p;
      int32_t dims[8] = {0};
      int32_t nd = 8;
      mod.VQRT_GetExtIOSpec(k, &p.recordIndex, buf.data(), &p.sampleTimeIndex, &p.kind, dims, &nd);
      // Numbers ports within their own direction: records in the order input, output, input get 0,
      // 0 and 1.
      p.index = static_cast<int32_t>(p.kind == 0 ? m.inputs.size() : m.outputs.size());
      p.name.assign(buf.data(), strnlen(buf.data(), buf.size()));
      if (nd < 0) nd = 0;
      if (nd > 8) nd = 8;
      p.dims.assign(dims, dims + nd);
      p.width = product(p.dims);
      (p.kind == 0 ? m.inputs : m.outputs).push_back(p);
    }
  }

  if (mod.VQRT_GetParameterIndices && mod.VQRT_GetParameterSpec) {
    std::vector<int32_t> idx(65536);
    int32_t cnt = static_cast<int32_t>(idx.size());
    mod.VQRT_GetParameterIndices(idx.data(), &cnt);
    if (cnt < 0) cnt = 0;
    for (int32_t k = 0; k < cnt; ++k) {
      std::vector<char> ident(2048, 0), pname(2048, 0);
      int32_t il = static_cast<int32_t>(ident.size()), pl = static_cast<int32_t>(pname.size());
      // `at` is passed by address, so each query gets a fresh copy and the loop counter stays
      // untouched.
      int32_t at = k, dt = 0, nd = 8;
      int32_t dims[8] = {0};
      if (mod.VQRT_GetParameterSpec(&at, ident.data(), &il, pname.data(), &pl, &dt, dims, &nd) != 0) continue;
      ParamInfo p;
      p.index = k;
      p.recordIndex = idx[k];
      p.name.assign(pname.data(), static_cast<size_t>(pl < 0 ? 0 : pl));
      p.dataType = dt;
      if (nd < 0) nd = 0;
      if (nd > 8) nd = 8;
      p.dims.assign(dims, dims + nd);
      p.width = product(p.dims);
      if (mod.VQRT_GetParameter) {
        for (int32_t e = 0; e < p.width; ++e) {
          double v = 0.0;
          if (mod.VQRT_GetParameter(k, e, &v) != 0) {
            // One failed element discards those already read, so the defaults are either complete
            // or empty.
            p.defaults.clear();
            break;
          }
          p.defaults.push_back(v);
        }
      }
      m.params.push_back(std::move(p));
    }
  }

  if (mod.VQRT_GetSignalSpec) {
    // The same size query as for the ports, but this call takes its position and the identifier's
    // capacity by address.
    int32_t neg = -1, zero = 0;
    int32_t n = mod.VQRT_GetSignalSpec(&neg, nullptr, &zero, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    for (int32_t k = 0; k < n; ++k) {
      std::vector<char> ident(2048, 0), block(2048, 0), sname(2048, 0);
      int32_t il = static_cast<int32_t>(ident.size()), bl = static_cast<int32_t>(block.size()),
              sl = static_cast<int32_t>(sname.size());
      int32_t at = k, port = 0, dt = 0, nd = 8;
      int32_t dims[8] = {0};
      if (mod.VQRT_GetSignalSpec(&at, ident.data(), &il, block.data(), &bl, &port, sname.data(), &sl, &dt, dims,
                                 &nd) != 0)
        continue;
      SignalInfo s;
      s.index = k;
      s.recordIndex = k;
      s.blockName.assign(block.data(), static_cast<size_t>(bl < 0 ? 0 : bl));
      s.portNumber = port;
      s.signalName.assign(sname.data(), static_cast<size_t>(sl < 0 ? 0 : sl));
      s.reportedId.assign(ident.data(), static_cast<size_t>(il < 0 ? 0 : il));
      s.dataType = dt;
      if (nd < 0) nd = 0;
      if (nd > 8) nd = 8;
      s.dims.assign(dims, dims + nd);
      m.signals.push_back(std::move(s));
    }
  }
  return m;
}

}  // namespace vqhost

// `vqhost serve MODULE [--sim] [--inputs FILE.csv] [--port N] [--realtime | --speed X]`:
// the run of `vqhost run` or `vqhost sim`, shown and steered live in a browser.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "host/core/names.h"
#include "host/core/plant.h"
#include "host/core/run_plan.h"
#include "host/core/sim.h"
#include "host/serve/live.h"
#include "host/serve/server.h"
#include "host/vqhost/cli.h"
#include "host/vqhost/stdout_check.h"
#ifdef VQHOST_HAVE_ELF
#include "host/core/elf_reader.h"
#endif
#include "host/core/api_info.h"

namespace vqhost::cli {

const char *kServeUsage =
    "usage: vqhost serve MODULE [--sim] [--inputs FILE.csv] [--port N] [--realtime | --speed X] [options]\n"
    "  Runs the module as vqhost run (or, with --sim, as vqhost sim) and serves a live\n"
    "  workspace for it: open the printed address in a browser. The run goes on until it\n"
    "  is stopped from the page (or Ctrl+C, or --duration/--final-time); the server stays\n"
    "  up after the run has ended so that its files can be downloaded.\n"
    "  --sim                  the module in a closed loop with the simulated vessel\n"
    "  --port N               listen on port N (default: a free port)\n"
    "  --listen ADDR          listen on the address ADDR instead of 127.0.0.1 (anyone who\n"
    "                         can reach it and has the token can steer the run)\n"
    "  --realtime             pace the steps at the base step (the default)\n"
    "  --speed X              pace at X times real time; 0: as fast as possible\n"
    "  --exit-when-done       stop the server once the run has ended\n"
    "  Every other option of vqhost run (or sim) applies: --duration, --set, --probe,\n"
    "  --workdir, --csv, ... By default every signal is probed, so every signal can be\n"
    "  charted, and the run's CSV is vqhost-serve.csv in the work directory: a row for\n"
    "  every step at any pace, so it grows X times as fast at --speed X (--probe fewer\n"
    "  signals for a narrower one; a run whose CSV cannot be written as fast is slower).\n";

namespace {

struct ServeArgs {
  bool sim = false;
  int port = 0;
  std::string listen = "127.0.0.1";
  double speed = 1.0;
  bool speedGiven = false, realtimeGiven = false, exitWhenDone = false, help = false;
  std::vector<std::string> rest;  // for the run's own option parser
};

ServeArgs parse_serve_args(const std::vector<std::string> &v) {
  ServeArgs s;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string &a = v[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= v.size()) throw UsageError(a + " needs a value");
      return v[++i];
    };
    if (a == "--sim") s.sim = true;
    else if (a == "--port") {
      double p = parse_number(value(), "--port");
      if (p != static_cast<int>(p) || p < 1 || p > 65535) throw UsageError("--port: a port number from 1 to 65535");
      s.port = static_cast<int>(p);
    } else if (a == "--listen") {
      s.listen = value();
      // The Host header names one address; a wildcard (in any spelling)
      // would take any name. Checked by what it stands for before anything runs.
      if (s.listen.empty()) throw UsageError("--listen: give the one address to listen on, not an empty one");
      serve::listen_addresses(s.listen);
    }
    else if (a == "--speed") {
      s.speed = parse_number(value(), "--speed");
      if (!(s.speed >= 0) || s.speed > 1e6) throw UsageError("--speed: a factor from 0 (as fast as possible) to 1e6");
      s.speedGiven = true;
    } else if (a == "--realtime") s.realtimeGiven = true;
    else if (a == "--exit-when-done") s.exitWhenDone = true;
    else if (is_help(a)) s.help = true;
    else s.rest.push_back(a);
  }
  if (s.speedGiven && s.realtimeGiven) throw UsageError("--realtime and --speed: give one of them");
  return s;
}

ModuleInfo describe(const std::string &path) {
  ModuleInfo info;
#ifdef VQHOST_HAVE_ELF
  if (std::string problem = module_file_problem(path); !problem.empty()) throw UsageError(problem);
  read_module_file(path, info);
  if (!info.params.empty() || !info.signals.empty()) return info;
#endif
  vq::Module m;
  if (!m.load_private_copy(path)) throw UsageError("cannot load " + path + ": " + m.error());
  // A module without descriptor sections (the engine) is asked through its
  // API once initialised: its parameters hold their defaults only from then
  // on (uninitialised, the engine reads them as 0).
  double base = 0.0;
  int32_t nin = 0, nout = 0, ntasks = 0;
  if (m.VQRT_InitializeModel(-1.0, &base, &nin, &nout, &ntasks) != 0) {
    const std::string msg = module_error(m);
    if (m.VQRT_FinalizeModel) m.VQRT_FinalizeModel();
    throw RunError("initialisation of " + path + " failed" + (msg.empty() ? "" : ": " + msg));
  }
  info = describe_from_api(m);
  probe_param_storage(m, info);
  if (m.VQRT_FinalizeModel) m.VQRT_FinalizeModel();
  return info;
}

// SIGINT, SIGTERM and SIGHUP are taken by one thread, which ends the run and
// the server; every other thread has them blocked.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR2);  // from this process: the server is asked to stop
  return set;
}

// The plan of the run to serve, checked, with what serve adds to run/sim:
// every signal probed, the run's CSV, the pacing, no summary.
RunPlan serve_plan(const ServeArgs &s, ModuleInfo &info) {
  RunPlan plan = parse_run_args(s.sim ? RunKind::Sim : RunKind::Run, s.rest);
  if (plan.help) return plan;
  if (plan.listPlantParams) throw UsageError("--plant-params: use vqhost sim --plant-params");
  if (plan.kind == RunKind::Sim) {
    // The plant parameters are checked before anything is loaded.
    check_plant_params(apply_plant_sources({}, plan.plant));
  }
#ifdef VQHOST_HAVE_ELF
  use_module_file_tables(plan);
#endif
  validate_plan(plan);
  if (plan.workdir.empty()) plan.workdir = std::filesystem::current_path().string();
  info = describe(plan.modulePath);
  if (plan.probes.empty())
    for (const SignalInfo &sig : info.signals) plan.probes.push_back(std::to_string(sig.index));
  if (plan.csvPath.empty()) plan.csvPath = plan.workdir + "/vqhost-serve.csv";
  // A paced run goes on until it is stopped (for at most a day) unless told
  // otherwise; one as fast as possible lasts the model's default duration.
  if (!plan.duration && !plan.finalTime && s.speed > 0) plan.duration = 86400.0;
  plan.realtime = s.speed > 0;
  if (plan.realtime) plan.speed = s.speed;
  // Refused before the server binds: a pace slower than any clock keeps.
  if (plan.realtime)
    if (const std::string why = paced_step_problem(info.baseStep(), plan.speed); !why.empty()) throw UsageError(why);
  plan.asyncTransactions = true;
  plan.quiet = true;
  validate_plan(plan);
  return plan;
}

}  // namespace

int cmd_serve(Args &a) {
  ServeArgs s = parse_serve_args(std::vector<std::string>(a.v.begin() + static_cast<long>(a.i), a.v.end()));
  if (s.help) {
    return print_help(kServeUsage);
  }
  ModuleInfo info;
  RunPlan plan = serve_plan(s, info);
  if (plan.help) {
    return print_help(kServeUsage);
  }

  sigset_t sigs = stop_signals();
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::string source = s.sim ? "closed loop with the simulated vessel"
                             : (plan.inputsCsv.empty() ? "default scenario" : "inputs from " + plan.inputsCsv);
  source += s.speed > 0 ? (s.speed == 1 ? ", real time" : ", " + format_double(s.speed) + " x real time")
                        : ", as fast as possible";
  serve::LiveWorkspace ws(plan, info, source);
  serve::WebServer server(ws);
  // Bound before the run starts: a port or address that cannot be had ends
  // the command before anything is written to the work directory.
  const int port = server.bind(s.listen, s.port, serve::make_token());
  ws.start();
  if (auto r = ws.result(); r && r->steps == 0 && r->exitCode != 0) {
    std::cerr << "vqhost serve: " << (r->exitCode == 2 ? "" : "the run could not start: ") << r->error << "\n";
    return r->exitCode;
  }
  if (!serve::is_loopback(s.listen))
    std::cerr << "vqhost serve: warning: listening on " << s.listen
              << ", not only on this machine: anyone who can reach it and has the token can steer the run\n";
  std::string host = s.listen.find(':') != std::string::npos ? "[" + s.listen + "]" : s.listen;
  std::cout << "vqhost serve: " << info.modelName << " (" << source << "), work directory " << plan.workdir << "\n"
            << "open http://" << host << ":" << port << "/?token=" << server.policy().token << "\n"
            << "Ctrl+C ends the run and the server\n"
            << std::flush;

  std::atomic<int> signalNo{0};
  // The signal thread is woken (SIGUSR2) by the other threads through wake(),
  // which signals it only while it is still waiting: once it has taken a
  // signal it is marked done under the same lock, before it ends and long
  // before it is joined, so no thread signals a thread that has been joined.
  std::mutex wakeMu;
  bool sigDone = false;
  std::thread sigThread([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    {
      std::lock_guard<std::mutex> lock(wakeMu);
      sigDone = true;
    }
    if (sig != SIGUSR2) signalNo = sig;
    server.stop();
  });
  const pthread_t sigHandle = sigThread.native_handle();
  auto wake = [&] {
    std::lock_guard<std::mutex> lock(wakeMu);
    if (!sigDone) pthread_kill(sigHandle, SIGUSR2);
  };
  server.onShutdown = wake;
  std::thread done;
  if (s.exitWhenDone)
    done = std::thread([&] {
      while (!ws.wait_ended(std::chrono::milliseconds(200))) {
      }
      wake();
    });
  server.serve();
  ws.shutdown(signalNo);
  wake();
  sigThread.join();
  if (done.joinable()) done.join();
  std::optional<RunResult> r = ws.result();
  if (r) {
    std::cout << "vqhost serve: " << r->steps << " steps, " << r->endReason << "\n";
    // A paced run asks for the memory lock and SCHED_FIFO as run --realtime does.
    if (r->realtimeNote.rfind("real-time set-up not granted", 0) == 0)
      std::cerr << "vqhost serve: " << r->realtimeNote << "\n";
    if (!r->error.empty()) std::cerr << "vqhost serve: " << r->error << "\n";
    for (const std::string &l : r->lostData) std::cerr << "vqhost serve: " << l << "\n";
  }
  if (signalNo) return 128 + signalNo;
  return r ? r->exitCode : 1;
}

}  // namespace vqhost::cli

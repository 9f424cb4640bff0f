// The command line of vqhost: argument access shared by the subcommands,
// and one entry point per subcommand (each in its own file).
#ifndef VQHOST_CLI_H
#define VQHOST_CLI_H

#include <string>
#include <vector>

#include "host/core/model_info.h"

namespace vqhost::cli {

struct Args {
  std::vector<std::string> v;
  size_t i = 0;
  bool more() const { return i < v.size(); }
  const std::string &peek() const { return v[i]; }
  std::string next(const std::string &opt) {
    if (i >= v.size()) throw UsageError(opt + " needs a value");
    return v[i++];
  }
};

// "--help" or "-h": a subcommand's request for its usage text.
inline bool is_help(const std::string &arg) { return arg == "--help" || arg == "-h"; }

// "--name=value" is accepted as "--name value" (the value of --set and --tune
// keeps its own '=').
std::vector<std::string> split_equals(int argc, char **argv, int from);

// The usage text of every subcommand.
extern const char *kUsage;

int cmd_inspect(Args &a);
int cmd_run(Args &a);
int cmd_sim(Args &a);
int cmd_mat(Args &a);
int cmd_plot(Args &a);
int cmd_serve(Args &a);  // built where the serve libraries are
int cmd_fmu(Args &a);    // built where the FMI packer is

}  // namespace vqhost::cli

#endif

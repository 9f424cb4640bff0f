// Packing an FMU: the module described from its file (or, for a module
// without descriptor sections such as the engine, from its API), the model
// description and documentation written from that description, the wrapper
// library and the module itself, zipped with libzip.
#ifndef VQ_FMI_PACKER_H
#define VQ_FMI_PACKER_H

#include <string>
#include <vector>

namespace vqfmi {

struct ZipEntry {
  std::string name;      // path in the archive
  std::string data;      // contents, when file is empty
  std::string file;      // or a file to copy
};

// Writes the archive (entries in order, a fixed time stamp, so the same
// input packs the same bytes). Throws std::runtime_error.
void write_zip(const std::string &path, const std::vector<ZipEntry> &entries);

struct FmuRequest {
  std::string modulePath;
  std::string outPath;
  int fmiVersion = 2;
  std::string wrapperDir;   // holds libvqfmi2.so / libvqfmi3.so
  std::string win32Dir;     // optional: a win32 build folder with fmi/vqfmi2.dll and modules/<module>.dll (FMI 2 only)
};

struct FmuReport {
  std::string modelName, modelIdentifier;
  size_t inputs = 0, outputs = 0, parameters = 0, signals = 0;
  bool described_from_file = false;
  bool win32 = false;
  bool canGetAndSetState = false;
};

// Throws vqhost::UsageError for a bad module or request, std::runtime_error
// for a failure to write.
FmuReport build_fmu(const FmuRequest &req);

// The directory of the wrapper libraries: $VQ_FMI_WRAPPER_DIR, else the
// build's fmi/ directory.
std::string default_wrapper_dir();

}  // namespace vqfmi

#endif

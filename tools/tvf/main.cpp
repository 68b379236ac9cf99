// tvf: builds and inspects .tvf update packages.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package/captured_view.h"
#include "package/loader.h"
#include "package/package_writer.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kMainHelp[] =
    "usage: tvf COMMAND [ARGS]\n"
    "\n"
    "Builds and inspects QM-TAVO update packages (.tvf).\n"
    "\n"
    "commands:\n"
    "  inspect PACKAGE   check a package as Loadwright does and show what it holds\n"
    "  build -o OUT ...  write a package from a software and an FPGA image\n"
    "\n"
    "Run 'tvf COMMAND --help' for a command's options.\n";

const char kInspectHelp[] =
    "usage: tvf inspect PACKAGE\n"
    "\n"
    "Checks PACKAGE field by field exactly as Loadwright's File Select does.\n"
    "On success prints the path, the version and date captions as the window\n"
    "shows them, and one line per component: caption, length, checksum, mark.\n"
    "On a failed check the loader's message is the last line on standard error.\n"
    "\n"
    "exit status: 0 loaded, 1 a check or a read failed, 2 bad usage\n";

const char kBuildHelp[] =
    "usage: tvf build -o OUT.tvf [--software FILE] [--fpga FILE]\n"
    "                 --version TEXT --date \"YYYY-MM-DD HH:MM:SS\"\n"
    "\n"
    "Writes a package. An image not given is an empty block. TEXT has at most\n"
    "7 characters. OUT is written to a temporary file first and then renamed,\n"
    "so an existing OUT is never left half-written.\n"
    "\n"
    "exit status: 0 written, 1 an image could not be read or OUT not written,\n"
    "2 bad usage\n";

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

int Usage(const char* message, const char* help) {
  std::fprintf(stderr, "tvf: %s\n\n%s", message, help);
  return kExitUsage;
}

const char* MarkName(StatusMark mark) {
  switch (mark) {
    case StatusMark::Absent: return "Absent";
    case StatusMark::Pending: return "Pending";
    case StatusMark::Ok: return "Ok";
    case StatusMark::Failed: return "Failed";
  }
  return "?";
}

int Inspect(int argc, char** argv) {
  if (argc == 1 && IsHelp(argv[0])) {
    std::fputs(kInspectHelp, stdout);
    return kExitOk;
  }
  if (argc != 1) return Usage("inspect takes exactly one PACKAGE", kInspectHelp);
  UpdateJob job;
  CapturedView view;
  LoadResult result = LoadPackage(job, argv[0], view);
  if (!result.Ok()) {
    if (result.kind == LoadResult::Kind::ReadError) std::fprintf(stderr, "tvf: reading %s failed\n", argv[0]);
    std::fprintf(stderr, "%s\n", result.Text());
    return kExitFailed;
  }
  std::printf("%s\n%s\n%s\n", view.path.c_str(), view.version.c_str(), view.date.c_str());
  for (int i = 0; i < kSlotCount; ++i) {
    const ComponentSlot& slot = job.slots[i];
    const char* caption = i == kVersionStringSlot ? view.thirdMarkCaption.c_str() : kSlotCaptions[i];
    std::printf("%-7s length %10lu  checksum 0x%08lx  %s\n", caption, static_cast<unsigned long>(slot.length),
                static_cast<unsigned long>(ByteSum(slot.data.get(), slot.length)), MarkName(view.marks[i]));
  }
  return kExitOk;
}

bool ReadImage(const char* path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteReplacing(const std::string& out, const std::vector<std::uint8_t>& bytes, std::string& error) {
  const std::string temporary = out + ".partial";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) {
      error = "cannot create " + temporary;
      return false;
    }
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      error = "cannot write " + temporary;
      std::remove(temporary.c_str());
      return false;
    }
  }
  std::error_code code;
  std::filesystem::rename(temporary, out, code);
  if (code) {
    error = "cannot replace " + out + ": " + code.message();
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

int Build(int argc, char** argv) {
  const char* out = nullptr;
  const char* software = nullptr;
  const char* fpga = nullptr;
  const char* version = nullptr;
  const char* date = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      std::fputs(kBuildHelp, stdout);
      return kExitOk;
    }
    const char** target = nullptr;
    if (std::strcmp(argv[i], "-o") == 0) target = &out;
    else if (std::strcmp(argv[i], "--software") == 0) target = &software;
    else if (std::strcmp(argv[i], "--fpga") == 0) target = &fpga;
    else if (std::strcmp(argv[i], "--version") == 0) target = &version;
    else if (std::strcmp(argv[i], "--date") == 0) target = &date;
    if (target == nullptr) return Usage((std::string("unknown argument ") + argv[i]).c_str(), kBuildHelp);
    if (i + 1 >= argc) return Usage((std::string(argv[i]) + " needs a value").c_str(), kBuildHelp);
    *target = argv[++i];
  }
  if (out == nullptr) return Usage("-o OUT is required", kBuildHelp);
  if (version == nullptr) return Usage("--version is required", kBuildHelp);
  if (date == nullptr) return Usage("--date is required", kBuildHelp);
  if (std::strlen(version) > 7) return Usage("the version text has more than 7 characters", kBuildHelp);

  PackageContents contents;
  contents.versionField = version;
  if (!ParseBuildDate(date, contents.date))
    return Usage("the date is not a real date in the form \"YYYY-MM-DD HH:MM:SS\"", kBuildHelp);
  if (software != nullptr && !ReadImage(software, contents.software)) {
    std::fprintf(stderr, "tvf: cannot read the software image %s\n", software);
    return kExitFailed;
  }
  if (fpga != nullptr && !ReadImage(fpga, contents.fpga)) {
    std::fprintf(stderr, "tvf: cannot read the FPGA image %s\n", fpga);
    return kExitFailed;
  }
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!BuildPackage(contents, bytes, error) || !WriteReplacing(out, bytes, error)) {
    std::fprintf(stderr, "tvf: %s\n", error.c_str());
    return kExitFailed;
  }
  std::printf("%s: %lu bytes\n", out, static_cast<unsigned long>(bytes.size()));
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given", kMainHelp);
  if (IsHelp(argv[1])) {
    std::fputs(kMainHelp, stdout);
    return kExitOk;
  }
  if (std::strcmp(argv[1], "inspect") == 0) return Inspect(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "build") == 0) return Build(argc - 2, argv + 2);
  return Usage((std::string("unknown command ") + argv[1]).c_str(), kMainHelp);
}

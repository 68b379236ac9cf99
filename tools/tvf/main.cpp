// tvf: builds and inspects .tvf update packages.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package/captured_view.h"
#include "package/loader.h"
#include "package/package_writer.h"
#include "package/seen_load.h"
#include "platform/interrupt.h"
#include "platform/output_file.h"
#include "platform/raw_file.h"
#include "platform/text.h"
#include "platform/files.h"
#include "platform/signature.h"
#include "resources/product.h"
#include "tools/common/escape.h"
#include "package/trust.h"
#include "platform/trust_policy.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

const char kMainHelp[] =
    "usage: tvf COMMAND [ARGS]\n"
    "\n"
    "Builds and inspects QM-TAVO update packages (.tvf).\n"
    "\n"
    "commands:\n"
    "  inspect PACKAGE   check a package as Loadwright does and show what it holds\n"
    "  build -o OUT ...  write a package from a software and an FPGA image\n"
    "  sign --key KEY PACKAGE\n"
    "                    write PACKAGE.sig, the maker's signature (native tvf)\n"
    "  verify --trusted-keys FILE PACKAGE [--signature SIG]\n"
    "                    check a package's signature against the trusted keys\n"
    "\n"
    "Run 'tvf COMMAND --help' for a command's options.\n"
    "\n"
    "options:\n"
    "  --help            this text\n"
    "  --version         the program's version\n"
    "\n"
    "examples:\n"
    "  tvf build -o update.tvf --software main.bin --fpga fpga.bin --version 1.2 \\\n"
    "      --date \"2010-09-09 18:05:03\"\n"
    "  tvf inspect update.tvf\n"
    "  tvf sign --key maker.key update.tvf\n"
    "  tvf verify --trusted-keys makers.pem update.tvf\n"
    "\n"
    "exit status:\n"
    "  0    done: a package loaded, written, signed or verified\n"
    "  1    a check failed, a file could not be read or written, or a signature\n"
    "       did not verify with a trusted key\n"
    "  2    usage: an unknown command or option, a keys file or trust policy\n"
    "       that cannot be used\n"
    "  130  interrupted (tvf build, tvf sign: no file left half-written)\n"
    "\n"
    "files:\n"
    "  /etc/loadwright/trusted-keys.pem\n"
    "       the machine's trust policy on Linux: the keys tvf verify trusts\n"
    "       (Windows: HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Loadwright,\n"
    "       TrustedKeys)\n"
    "  PACKAGE.sig\n"
    "       a package's signature, beside it\n"
    "\n"
    "see also:\n"
    "  tavo-update(1), tavo-devsim(1), openssl-dgst(1)\n";

const char kInspectHelp[] =
    "usage: tvf inspect [--raw] PACKAGE\n"
    "\n"
    "Checks PACKAGE field by field exactly as Loadwright's File Select does.\n"
    "On success prints the path, the version and date captions as the window\n"
    "shows them, and one line per component: caption, length, checksum, mark.\n"
    "Bytes that are not printable (control bytes, bytes past ASCII) are shown\n"
    "escaped as \\xNN and a backslash as \\\\; --raw prints the captions' bytes as\n"
    "they are. On a failed check the loader's message is the last line on\n"
    "standard error. A FIFO, a device or a directory is \"File open error\" at once.\n"
    "\n"
    "exit status: 0 loaded, 1 a check or a read failed (or the output could not\n"
    "be written), 2 bad usage\n";

const char kBuildHelp[] =
    "usage: tvf build -o OUT.tvf [--software FILE] [--fpga FILE]\n"
    "                 --version TEXT --date \"YYYY-MM-DD HH:MM:SS\"\n"
    "\n"
    "Writes a package. An image not given is an empty block; an image must be a\n"
    "regular file, and the package at most 4 GiB (refused before anything is\n"
    "read). TEXT is stored as the window shows it (its ANSI code page on Windows,\n"
    "Windows-1252 elsewhere), at most 7 bytes there, without control characters.\n"
    "The images are streamed into a temporary file of its own beside OUT, made\n"
    "exclusively; only the final rename touches OUT, so an existing OUT is never\n"
    "left half-written, and the temporary file goes on every failure and on an\n"
    "interrupt (Ctrl+C, Ctrl+Break, the terminal or console closed).\n"
    "\n"
    "exit status: 0 written, 1 an image could not be read or OUT not written,\n"
    "2 bad usage, 130 interrupted\n";

const char kSignHelp[] =
    "usage: tvf sign --key PRIVATE.pem PACKAGE\n"
    "\n"
    "Writes PACKAGE.sig: an ECDSA signature over P-256 of the SHA-256 of the whole\n"
    "file, DER-encoded, exactly what `openssl dgst -sha256 -sign PRIVATE.pem -out\n"
    "PACKAGE.sig PACKAGE` writes (so either may sign, and `openssl dgst -sha256\n"
    "-verify PUBLIC.pem -signature PACKAGE.sig PACKAGE` checks either). The key is\n"
    "PEM (PKCS#8 or SEC1), not encrypted. The signature file is replaced whole.\n"
    "Signing needs the native tvf, on OpenSSL.\n"
    "\n"
    "exit status: 0 signed, 1 the package or the key could not be read or the\n"
    "signature not written, 2 bad usage\n";

const char kVerifyHelp[] =
    "usage: tvf verify --trusted-keys FILE PACKAGE [--signature SIG]\n"
    "\n"
    "Checks that SIG (PACKAGE.sig unless given) is a signature of the whole\n"
    "PACKAGE by one of the public keys in FILE (PEM, one or more\n"
    "-----BEGIN PUBLIC KEY----- blocks, ECDSA over P-256), and prints the\n"
    "fingerprint of the key that signed it: the hexadecimal SHA-256 of its DER\n"
    "SubjectPublicKeyInfo (`openssl pkey -pubin -in KEY.pem -outform DER | sha256sum`).\n"
    "PACKAGE is checked first, field by field as `tvf inspect` checks it, in the\n"
    "same single pass as it is hashed: a failed check is the loader's message.\n"
    "\n"
    "When the machine has a trust policy (Linux: /etc/loadwright/trusted-keys.pem;\n"
    "Windows: HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Loadwright, TrustedKeys),\n"
    "its keys are the trusted ones and --trusted-keys may be left out; given,\n"
    "it narrows them (a key must be in both). A policy that cannot be read, or\n"
    "holds no usable key, refuses every package.\n"
    "\n"
    "exit status: 0 signed by a trusted key, 1 a failed check of the package,\n"
    "unsigned, changed after signing, signed by another key, or a signature\n"
    "that is none, 2 bad usage, a keys file that is missing, unreadable, holds\n"
    "no key, a key of another kind or a private key, or a trust policy that\n"
    "refuses every package\n";

// Images are copied in parts of this size, each summed on the way.
constexpr std::size_t kCopyPart = 1u << 20;

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

int Usage(const std::string& message, const char* help) {
  std::fprintf(stderr, "tvf: %s\n\n%s", message.c_str(), help);
  return kExitUsage;
}

// The message on standard error; `status` to return.
int Failed(const std::string& message, int status = kExitFailed) {
  std::fprintf(stderr, "tvf: %s\n", message.c_str());
  return status;
}

bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (IsHelp(arg)) return true;
  return false;
}

// What a terminal can be trusted with: printable ASCII, and (for a path, the
// user's own UTF-8) bytes past ASCII; every other byte escaped.
std::string Escaped(const std::string& text, bool keepHighBytes) {
  EscapeRules rules;
  rules.keepHighBytes = keepHighBytes;
  return Escaped(text, rules);
}

// Standard output written and flushed; false (with a message) when it failed.
int FinishOutput(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tvf: cannot write the output: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  return status;
}

int Inspect(const std::vector<std::string>& args) {
  bool raw = false;
  std::vector<std::string> names;
  for (const std::string& arg : args) {
    if (IsHelp(arg)) {
      std::fputs(kInspectHelp, stdout);
      return FinishOutput(kExitOk);
    }
    if (arg == "--raw") raw = true;
    else names.push_back(arg);
  }
  if (names.size() != 1) return Usage("inspect takes exactly one PACKAGE", kInspectHelp);
  const std::string& path = names[0];
  CapturedView view;
  PackageSummary summary;
  // Checked by the loader's own steps without keeping a block: nothing here
  // is written. Shared with other readers, as every tool opens a package.
  std::string openReason;
  LoadResult result = CheckPackage(path.c_str(), view, [&](const char* name) {
    return platform::OpenRawFileForReading(name, openReason, platform::FileSharing::Readers);
  }, summary);
  if (!result.Ok()) {
    if (result.kind == LoadResult::Kind::ReadError)
      std::fprintf(stderr, "tvf: reading %s failed\n", Escaped(path, true).c_str());
    if (result.FailedWith(LoadMessage::kOpenError) && !openReason.empty())
      std::fprintf(stderr, "tvf: cannot open %s: %s\n", Escaped(path, true).c_str(), openReason.c_str());
    std::fprintf(stderr, "%s\n", result.Text());
    return kExitFailed;
  }
  auto show = [&](const std::string& text, bool keepHigh) { return raw ? text : Escaped(text, keepHigh); };
  std::printf("%s\n%s\n%s\n", show(view.path, true).c_str(), show(view.version, false).c_str(), view.date.c_str());
  for (int i = 0; i < kSlotCount; ++i) {
    const char* caption = i == kVersionStringSlot ? view.thirdMarkCaption.c_str() : kSlotCaptions[i];
    std::printf("%-7s length %10lu  checksum 0x%08lx  %s\n", caption, static_cast<unsigned long>(summary.lengths[i]),
                static_cast<unsigned long>(summary.checksums[i]), MarkName(view.marks[i]));
  }
  return FinishOutput(kExitOk);
}

// One image given on the command line, opened and sized before anything is written.
struct Image {
  const char* what;  // "software image", "FPGA image"
  std::string path;
  std::unique_ptr<platform::RawFile> file;
  std::uint64_t size = 0;
};

bool OpenImage(Image& image, std::string& error) {
  std::string reason;
  // Other readers may read an image too (one file given as both images).
  image.file = platform::OpenRawFileForReading(image.path.c_str(), reason, platform::FileSharing::Readers);
  if (!image.file || !image.file->Size(image.size, reason)) {
    error = std::string("cannot read the ") + image.what + " " + image.path + ": " + reason;
    return false;
  }
  return true;
}

// The block of `image` (absent: an empty one) appended to `out`, its data
// streamed and summed on the way, its checksum written once it is known.
bool WriteBlock(platform::OutputFile& out, std::uint64_t& offset, Image* image, std::string& error) {
  const std::uint32_t length = image != nullptr ? static_cast<std::uint32_t>(image->size) : 0;
  const std::uint64_t checksumAt = offset + 4;
  std::vector<std::uint8_t> header = BlockHeader(length, 0);
  if (!out.Write(header.data(), header.size(), error)) return false;
  offset += header.size();
  std::uint32_t sum = 0;
  if (image != nullptr) {
    std::vector<std::uint8_t> part(kCopyPart);
    std::uint64_t done = 0;
    while (done < image->size) {
      const std::size_t ask = image->size - done < kCopyPart ? static_cast<std::size_t>(image->size - done) : kCopyPart;
      std::size_t got = 0;
      std::string reason;
      if (!image->file->Read(part.data(), ask, got, reason) || got != ask) {
        error = std::string("cannot read the ") + image->what + " " + image->path + ": " +
                (reason.empty() ? "it became shorter while it was read" : reason);
        return false;
      }
      sum += ByteSum(part.data(), got);
      if (!out.Write(part.data(), got, error)) return false;
      done += got;
    }
    offset += image->size;
  }
  const std::vector<std::uint8_t> sumBytes = BlockHeader(sum, 0);
  return out.WriteAt(checksumAt, sumBytes.data(), 4, error);
}

void OnInterrupt() {
  platform::RemoveUncommittedOutputs();
  std::_Exit(kExitInterrupted);
}

int Build(const std::vector<std::string>& args) {
  const std::string* options[5] = {};
  const char* const names[5] = {"-o", "--software", "--fpga", "--version", "--date"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (IsHelp(args[i])) {
      std::fputs(kBuildHelp, stdout);
      return FinishOutput(kExitOk);
    }
    int which = -1;
    for (int k = 0; k < 5; ++k)
      if (args[i] == names[k]) which = k;
    if (which < 0) return Usage("unknown argument " + args[i], kBuildHelp);
    if (i + 1 >= args.size()) return Usage(args[i] + " needs a value", kBuildHelp);
    options[which] = &args[++i];
  }
  const std::string* out = options[0];
  if (out == nullptr) return Usage("-o OUT is required", kBuildHelp);
  if (options[3] == nullptr) return Usage("--version is required", kBuildHelp);
  if (options[4] == nullptr) return Usage("--date is required", kBuildHelp);

  PackageContents contents;
  if (!platform::ToWindowText(*options[3], contents.versionField))
    return Usage("the version text has characters the window cannot show", kBuildHelp);
  for (unsigned char c : contents.versionField)
    if (c < 0x20 || c == 0x7F) return Usage("the version text holds control characters", kBuildHelp);
  if (contents.versionField.size() > 7) return Usage("the version text has more than 7 characters", kBuildHelp);
  if (!ParseBuildDate(*options[4], contents.date))
    return Usage("the date is not a real date in the form \"YYYY-MM-DD HH:MM:SS\"", kBuildHelp);

  Image software{"software image", options[1] ? *options[1] : "", nullptr, 0};
  Image fpga{"FPGA image", options[2] ? *options[2] : "", nullptr, 0};
  std::string error;
  for (Image* image : {&software, &fpga})
    if (!image->path.empty() && !OpenImage(*image, error)) return Failed(error);
  const std::uint64_t total = PackageSize(software.size, fpga.size);
  if (total > kMaxPackageSize) {
    std::fprintf(stderr, "tvf: the package would be larger than 4 GiB (%llu bytes)\n",
                 static_cast<unsigned long long>(total));
    return kExitFailed;
  }

  platform::RunOnInterrupt(OnInterrupt);
  std::unique_ptr<platform::OutputFile> file = platform::CreateReplacing(*out, error);
  bool written = file != nullptr;
  if (written) {
    const std::vector<std::uint8_t> header =
        PackageHeader(contents.versionField, contents.date, static_cast<std::uint32_t>(total));
    std::uint64_t offset = header.size();
    written = file->Write(header.data(), header.size(), error) &&
              WriteBlock(*file, offset, software.path.empty() ? nullptr : &software, error) &&
              WriteBlock(*file, offset, fpga.path.empty() ? nullptr : &fpga, error) && file->Commit(error);
  }
  if (!written) {
    file.reset();  // the temporary file goes
    return Failed(error);
  }
  std::printf("%s: %llu bytes\n", out->c_str(), static_cast<unsigned long long>(total));
  return FinishOutput(kExitOk);
}

}  // namespace

// Reads "--name VALUE" options and one PACKAGE; false with the usage message.
bool SignatureArguments(const std::vector<std::string>& args, const std::vector<std::string>& names,
                        std::vector<std::string>& values, std::string& package, std::string& error) {
  values.assign(names.size(), "");
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::size_t which = names.size();
    for (std::size_t k = 0; k < names.size(); ++k)
      if (args[i] == names[k]) which = k;
    if (which < names.size()) {
      if (i + 1 >= args.size()) return error = args[i] + " needs a value", false;
      // An empty name (a variable never set) names no file: never the option left out.
      if (args[i + 1].empty()) return error = args[i] + " was given an empty file name", false;
      values[which] = args[++i];
    } else if (!args[i].empty() && args[i][0] == '-') {
      return error = "unknown argument " + args[i], false;
    } else if (package.empty()) {
      package = args[i];
    } else {
      return error = "one PACKAGE only", false;
    }
  }
  if (package.empty()) return error = "no PACKAGE given", false;
  return true;
}

int Sign(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) {
    std::fputs(kSignHelp, stdout);
    return FinishOutput(kExitOk);
  }
  std::vector<std::string> values;
  std::string package, error;
  if (!SignatureArguments(args, {"--key"}, values, package, error)) return Usage(error, kSignHelp);
  if (values[0].empty()) return Usage("--key KEY is required", kSignHelp);
  std::string pem, reason;
  if (!platform::ReadWholeFile(values[0], 1u << 20, pem, reason))
    return Failed("cannot read the key " + values[0] + ": " + reason);
  platform::Digest digest;
  std::uint64_t bytes = 0;
  if (!HashFile(package, digest, bytes, error)) return Failed(error);
  std::vector<std::uint8_t> signature;
  if (!platform::SignDigest(pem, digest, signature, reason))
    return Failed("cannot sign with " + values[0] + ": " + reason);
  const std::string out = DefaultSignaturePath(package);
  // Ctrl+C leaves no temporary file beside the signature, as with a build.
  platform::RunOnInterrupt(OnInterrupt);
  std::unique_ptr<platform::OutputFile> file = platform::CreateReplacing(out, error);
  if (!file || !file->Write(signature.data(), signature.size(), error) || !file->Commit(error)) return Failed(error);
  std::printf("%s: signed (SHA-256 %s, %llu bytes)\n", out.c_str(), platform::Hex(digest).c_str(),
              static_cast<unsigned long long>(bytes));
  return FinishOutput(kExitOk);
}

int Verify(const std::vector<std::string>& args) {
  if (AsksForHelp(args)) {
    std::fputs(kVerifyHelp, stdout);
    return FinishOutput(kExitOk);
  }
  std::vector<std::string> values;
  std::string package, error;
  if (!SignatureArguments(args, {"--trusted-keys", "--signature"}, values, package, error))
    return Usage(error, kVerifyHelp);
  const platform::TrustPolicy policy = platform::ReadTrustPolicy();
  if (values[0].empty() && !policy.present) return Usage("--trusted-keys FILE is required", kVerifyHelp);
  platform::TrustedKeys keys;
  bool required = true;
  if (!ResolveTrustedKeys(policy, values[0], keys, required, error)) return Failed(error, kExitUsage);
  // The package checked as a write would load it, and hashed in the same
  // pass: a package no front end would write is never called signed.
  CapturedView view;
  PackageSummary summary;
  SeenPackage seen;
  std::string openReason;
  const LoadResult checked = CheckPackageSeen(package.c_str(), view, platform::FileSharing::Readers, seen, summary,
                                              nullptr, &openReason);
  if (!checked.Ok()) {
    std::string message = checked.Text();
    if (checked.kind == LoadResult::Kind::ReadError) message = "reading failed: " + message;
    if (checked.FailedWith(LoadMessage::kOpenError) && !openReason.empty()) message += " (" + openReason + ")";
    return Failed(package + ": " + message);
  }
  std::string signer;
  const std::string signature = values[1].empty() ? DefaultSignaturePath(package) : values[1];
  if (CheckSignature(keys, signature, seen.digest, signer, error) != SignatureCheck::Verified)
    return Failed(package + ": " + error);
  std::printf("%s: signed by %s\n", package.c_str(), signer.c_str());
  return FinishOutput(kExitOk);
}

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  if (args.empty()) return Usage("no command given", kMainHelp);
  if (IsHelp(args[0])) {
    std::fputs(kMainHelp, stdout);
    return FinishOutput(kExitOk);
  }
  if (args[0] == "--version") {
    std::printf("tvf %s\n", LW_VERSION);
    return FinishOutput(kExitOk);
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "inspect") return Inspect(rest);
  if (args[0] == "build") return Build(rest);
  if (args[0] == "sign") return Sign(rest);
  if (args[0] == "verify") return Verify(rest);
  return Usage("unknown command " + args[0], kMainHelp);
}

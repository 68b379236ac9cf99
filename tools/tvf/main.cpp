// tvf: builds, inspects, signs and verifies .tvf update packages.
#include <CLI/CLI.hpp>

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
#include "platform/terminal.h"
#include "resources/product.h"
#include "tools/common/command_line.h"
#include "tools/common/escape.h"
#include "package/trust.h"
#include "platform/trust_policy.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The shell's convention for a program ended by Ctrl+C: 128 plus the number of SIGINT, 2.
constexpr int kExitInterrupted = 130;

// A raw literal, so the backslash at the end of an example's line is printed and does not join the
// lines. The exit statuses listed here must stay in step with the constants above.
const char kMainFooter[] = R"help(
Run 'tvf COMMAND --help' for a command's options. A PACKAGE given as - is
read from standard input (tvf inspect, tvf verify), and tvf build -o - writes
the package to standard output.

examples:
  tvf build -o update.tvf --software main.bin --fpga fpga.bin --version 1.2 \
      --date "2010-09-09 18:05:03"
  tvf inspect update.tvf
  tvf sign --key maker.key update.tvf
  tvf verify --trusted-keys makers.pem update.tvf

exit status:
  0    done: a package loaded, written, signed or verified
  1    a check failed, a file could not be read or written, or a signature
       did not verify with a trusted key
  2    usage: an unknown command or option, a keys file or trust policy
       that cannot be used
  130  interrupted (tvf build, tvf sign: no file left half-written)

files:
  /etc/loadwright/trusted-keys.pem
       the machine's trust policy on Linux: the keys tvf verify trusts
       (Windows: HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Loadwright,
       TrustedKeys)
  PACKAGE.sig
       a package's signature, beside it

see also:
  tavo-update(1), tavo-devsim(1), openssl-dgst(1)
)help";

const char kInspectFooter[] = R"help(
Checks PACKAGE field by field exactly as Loadwright's File Select does.
On success prints the path, the version and date captions as the window
shows them, and one line per component: caption, length, checksum, mark.
Bytes that are not printable (control bytes, bytes past ASCII) are shown
escaped as \xNN and a backslash as \\; --raw prints the captions' bytes as
they are. On a failed check the loader's message is the last line on
standard error. A FIFO, a device or a directory is "File open error" at once.
PACKAGE - is standard input (from a pipe it is read whole first).

exit status: 0 loaded, 1 a check or a read failed (or the output could not
be written), 2 bad usage
)help";

const char kBuildFooter[] = R"help(
Writes a package. An image not given is an empty block; an image must be a
regular file, and the package at most 4 GiB (refused before anything is
read). TEXT is stored as the window shows it (its ANSI code page on Windows,
Windows-1252 elsewhere), at most 7 bytes there, without control characters.
The images are streamed into a temporary file of its own beside OUT, made
exclusively; only the final rename touches OUT, so an existing OUT is never
left half-written, and the temporary file goes on every failure and on an
interrupt (Ctrl+C, Ctrl+Break, the terminal or console closed).
-o - writes the package to standard output instead (never to a terminal),
each image read twice: once for its checksum, once to write it.

exit status: 0 written, 1 an image could not be read or OUT not written,
2 bad usage, 130 interrupted
)help";

const char kSignFooter[] = R"help(
Writes PACKAGE.sig: an ECDSA signature over P-256 of the SHA-256 of the whole
file, DER-encoded, exactly what `openssl dgst -sha256 -sign PRIVATE.pem -out
PACKAGE.sig PACKAGE` writes (so either may sign, and `openssl dgst -sha256
-verify PUBLIC.pem -signature PACKAGE.sig PACKAGE` checks either). The key is
PEM (PKCS#8 or SEC1), not encrypted. The signature file is replaced whole.
Signing needs the native tvf, on OpenSSL.

exit status: 0 signed, 1 the package or the key could not be read or the
signature not written, 2 bad usage
)help";

const char kVerifyFooter[] = R"help(
Checks that SIG (PACKAGE.sig unless given) is a signature of the whole
PACKAGE by one of the public keys in FILE (PEM, one or more
-----BEGIN PUBLIC KEY----- blocks, ECDSA over P-256), and prints the
fingerprint of the key that signed it: the hexadecimal SHA-256 of its DER
SubjectPublicKeyInfo (`openssl pkey -pubin -in KEY.pem -outform DER | sha256sum`).
PACKAGE is checked first, field by field as `tvf inspect` checks it, in the
same single pass as it is hashed: a failed check is the loader's message.
PACKAGE - is standard input (from a pipe it is read whole first); --signature
is then needed.

When the machine has a trust policy (Linux: /etc/loadwright/trusted-keys.pem;
Windows: HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Loadwright, TrustedKeys),
its keys are the trusted ones and --trusted-keys may be left out; given,
it narrows them (a key must be in both). A policy that cannot be read, or
holds no usable key, refuses every package.

exit status: 0 signed by a trusted key, 1 a failed check of the package,
unsigned, changed after signing, signed by another key, or a signature
that is none, 2 bad usage, a keys file that is missing, unreadable, holds
no key, a key of another kind or a private key, or a trust policy that
refuses every package
)help";

// The program's name for its messages, then the statuses for bad usage and for failed output. The
// parse in Run and the commands' own refusals share it, so both kinds of usage error end alike.
const CommandLineSettings kCommandLine{"tvf", kExitUsage, kExitFailed};

// Images are copied in parts of this size, each summed on the way.
constexpr std::size_t kCopyPart = 1u << 20;

// The file name that stands for a standard stream.
const char kStandardStream[] = "-";

// The message on standard error; `status` to return.
int Failed(const std::string& message, int status = kExitFailed) {
  std::fprintf(stderr, "tvf: %s\n", message.c_str());
  return status;
}

// What a terminal can be trusted with: printable ASCII, and (for a path, the
// user's own UTF-8) bytes past ASCII; every other byte escaped.
std::string Escaped(const std::string& text, bool keepHighBytes) {
  EscapeRules rules;
  rules.keepHighBytes = keepHighBytes;
  // The EscapeRules argument selects the overload from tools/common/escape.h, so this is no call
  // to itself.
  return Escaped(text, rules);
}

// Standard output written and flushed; false (with a message) when it failed.
int FinishOutput(int status) {
  // The flush brings out errors of text still in the buffer, and ferror those of an earlier write
  // that the flush would no longer report. Success hands back `status` unchanged, failure turns it
  // into kExitFailed; every command that prints a result ends through here.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tvf: cannot write the output: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  return status;
}

// A package on standard input, given as "-": refused from a terminal, where
// nobody types one; read whole first when its size is unknown (a pipe).
std::unique_ptr<platform::RawFile> PackageFromInput(bool sized, std::string& error) {
  // A null result always comes with `error` set, or with the reason ReadIntoMemory gives; callers
  // test the pointer and print the text.
  if (platform::StandardInputIsTerminal()) {
    error = "standard input is a terminal: give the package through a pipe or a redirection";
    return nullptr;
  }
  std::unique_ptr<platform::RawFile> input = platform::StandardInput();
  std::uint64_t size = 0;
  std::string unknown;
  // A failing Size is no error here, only the sign that the input is a pipe; its reason is dropped
  // and the input is read into memory, up to the largest package. With `sized` false the size is
  // not even asked for.
  if (!sized || input->Size(size, unknown)) return input;
  return platform::ReadIntoMemory(*input, kMaxPackageSize, error);
}

struct InspectArguments {
  bool raw = false;
  std::string package;
};

int Inspect(const InspectArguments& args) {
  const std::string& path = args.package;
  const bool fromInput = path == kStandardStream;
  std::string inputError;
  // Null has two meanings here: a named file, opened later by the callback, or an input that could
  // not be had. The next line tells them apart by `fromInput`.
  std::unique_ptr<platform::RawFile> input = fromInput ? PackageFromInput(true, inputError) : nullptr;
  if (fromInput && !input) return Failed("cannot read standard input: " + inputError);
  CapturedView view;
  PackageSummary summary;
  // Checked by the loader's own steps without keeping a block: nothing here
  // is written. Shared with other readers, as every tool opens a package.
  std::string openReason;
  LoadResult result = CheckPackage(path.c_str(), view, [&](const char* name) {
    // Gives the input away, so the callback can deliver it once only; a second call would return
    // null.
    if (fromInput) return std::move(input);
    return platform::OpenRawFileForReading(name, openReason, platform::FileSharing::Readers);
  }, summary);
  // Up to one line of detail about the path comes first and the loader's own message last, because
  // the help promises that message as the last line on standard error. For standard input
  // `openReason` stays empty, so no reason for opening is printed.
  if (!result.Ok()) {
    if (result.kind == LoadResult::Kind::ReadError)
      std::fprintf(stderr, "tvf: reading %s failed\n", Escaped(path, true).c_str());
    if (result.FailedWith(LoadMessage::kOpenError) && !openReason.empty())
      std::fprintf(stderr, "tvf: cannot open %s: %s\n", Escaped(path, true).c_str(), openReason.c_str());
    std::fprintf(stderr, "%s\n", result.Text());
    return kExitFailed;
  }
  // The path keeps its bytes past ASCII, being the user's own text; captions come out of the
  // package and have them escaped. With --raw neither is touched.
  auto show = [&](const std::string& text, bool keepHigh) { return args.raw ? text : Escaped(text, keepHigh); };
  std::printf("%s\n%s\n%s\n", show(view.path, true).c_str(), show(view.version, false).c_str(), view.date.c_str());
  for (int i = 0; i < kSlotCount; ++i) {
    // The version string's slot takes its caption from the checked package's view; the other slots
    // have fixed ones.
    const char* caption = i == kVersionStringSlot ? view.thirdMarkCaption.c_str() : kSlotCaptions[i];
    // The casts match %lu, since the width of unsigned long differs between platforms.
    std::printf("%-7s length %10lu  checksum 0x%08lx  %s\n", caption, static_cast<unsigned long>(summary.lengths[i]),
                static_cast<unsigned long>(summary.checksums[i]), MarkName(view.marks[i]));
  }
  // A listing that could not be written ends with status 1, even though the package passed its
  // check.
  return FinishOutput(kExitOk);
}

// One image given on the command line, opened and sized before anything is written.
struct Image {
  const char* what;  // "software image", "FPGA image"
  // Empty when the option was not given; Build then never opens the image, and its size stays 0.
  std::string path;
  std::unique_ptr<platform::RawFile> file;
  std::uint64_t size = 0;
};

// Fills both `file` and `size`, which ReadImage relies on. WriteToOutput calls it a second time on
// the same image to start again at the first byte; the new handle then replaces the old one.
bool OpenImage(Image& image, std::string& error) {
  std::string reason;
  // Other readers may read an image too (one file given as both images).
  image.file = platform::OpenRawFileForReading(image.path.c_str(), reason, platform::FileSharing::Readers);
  // `reason` comes from whichever step failed: the open, or the size of a file that did open.
  if (!image.file || !image.file->Size(image.size, reason)) {
    error = std::string("cannot read the ") + image.what + " " + image.path + ": " + reason;
    return false;
  }
  return true;
}

// Reads `image` whole in parts, handing each to `take`, and sums it; false
// with the message when a read fails or the file is not as long as it was.
template <typename Take>
bool ReadImage(Image& image, std::uint32_t& sum, Take take, std::string& error) {
  std::vector<std::uint8_t> part(kCopyPart);
  std::uint64_t done = 0;
  sum = 0;
  // The size taken at opening rules the loop. An image of 2.5 MiB is read as 1 MiB, 1 MiB and 512
  // KiB; an empty one is not read at all and sums to 0; bytes added to the file since then are not
  // read.
  while (done < image.size) {
    const std::size_t ask = image.size - done < kCopyPart ? static_cast<std::size_t>(image.size - done) : kCopyPart;
    std::size_t got = 0;
    std::string reason;
    // Each part must come whole. A read that succeeds but falls short leaves `reason` empty, and
    // that is how the message below knows the file shrank. Going on would leave fewer bytes than
    // the block's header announces.
    if (!image.file->Read(part.data(), ask, got, reason) || got != ask) {
      error = std::string("cannot read the ") + image.what + " " + image.path + ": " +
              (reason.empty() ? "it became shorter while it was read" : reason);
      return false;
    }
    // Unsigned 32-bit arithmetic: the sum wraps modulo 2^32, so adding part by part gives the same
    // as adding byte by byte.
    sum += ByteSum(part.data(), got);
    // When `take` refuses, nothing is added to `error` here, so `take` must have set it itself.
    if (!take(part.data(), got)) return false;
    done += got;
  }
  return true;
}

// The block of `image` (absent: an empty one) appended to `out`, its data
// streamed and summed on the way, its checksum written once it is known.
bool WriteBlock(platform::OutputFile& out, std::uint64_t& offset, Image* image, std::string& error) {
  // The narrowing holds because Build has refused a package above kMaxPackageSize before any block
  // is written.
  const std::uint32_t length = image != nullptr ? static_cast<std::uint32_t>(image->size) : 0;
  // The checksum sits behind the block's 4-byte length. With a block at offset 100, the length is
  // at 100 and the checksum at 104. The position is kept now because `offset` moves on below.
  const std::uint64_t checksumAt = offset + 4;
  // The checksum goes out as 0 for now and is overwritten at the end, so the image need be read
  // only once.
  std::vector<std::uint8_t> header = BlockHeader(length, 0);
  if (!out.Write(header.data(), header.size(), error)) return false;
  offset += header.size();
  std::uint32_t sum = 0;
  if (image != nullptr) {
    if (!ReadImage(*image, sum, [&](const std::uint8_t* data, std::size_t size) { return out.Write(data, size, error); },
                   error))
      return false;
    // Leaves `offset` just past this block, where the next call starts; its checksum position
    // would be wrong otherwise.
    offset += image->size;
  }
  // BlockHeader serves as the encoder: the sum is passed in the place of the length, so the first
  // 4 bytes are the sum in the file's byte order, and only those are written. The next block is
  // appended with Write again, which relies on WriteAt not moving the place where Write goes on.
  const std::vector<std::uint8_t> sumBytes = BlockHeader(sum, 0);
  return out.WriteAt(checksumAt, sumBytes.data(), 4, error);
}

// The package on standard output: a stream cannot go back for a checksum, so
// each image is summed first, then read again and written, and must give the
// same sum the second time.
bool WriteToOutput(const PackageContents& contents, std::uint64_t total, Image* images[2], std::string& error) {
  // An absent image keeps the sum 0 and is written as a header with length 0, just as WriteBlock
  // does it.
  std::uint32_t sums[2] = {0, 0};
  // The first pass only sums: its callback drops the data. An unreadable image is therefore found
  // before a single byte has gone to standard output.
  for (int i = 0; i < 2; ++i)
    if (images[i] != nullptr &&
        !ReadImage(*images[i], sums[i], [](const std::uint8_t*, std::size_t) { return true; }, error))
      return false;
  // Sets `error` itself on failure, as ReadImage expects of its callback.
  auto write = [&](const std::uint8_t* data, std::size_t size) {
    std::string reason;
    if (platform::WriteStandardOutput(reinterpret_cast<const char*>(data), size, reason)) return true;
    error = "cannot write the package to standard output: " + reason;
    return false;
  };
  const std::vector<std::uint8_t> header =
      PackageHeader(contents.versionField, contents.date, static_cast<std::uint32_t>(total));
  if (!write(header.data(), header.size())) return false;
  for (int i = 0; i < 2; ++i) {
    Image* image = images[i];
    const std::vector<std::uint8_t> block = BlockHeader(image != nullptr ? static_cast<std::uint32_t>(image->size) : 0,
                                                        sums[i]);
    if (!write(block.data(), block.size())) return false;
    if (image == nullptr) continue;
    std::uint32_t again = 0;
    // The first pass left the handle at the end of the image, and ReadImage reads on from where
    // the handle stands, so the image is opened anew.
    if (!OpenImage(*image, error) || !ReadImage(*image, again, write, error)) return false;
    // The header with the first sum has been sent by now and cannot be taken back. The failure
    // status is what tells the caller that the output is not to be used.
    if (again != sums[i]) {
      error = std::string("the ") + image->what + " " + image->path + " changed while it was read";
      return false;
    }
  }
  return true;
}

// The removal must come first: _Exit runs no destructors and no exit handlers, so nothing after it
// would clear a temporary file away.
void OnInterrupt() {
  platform::RemoveUncommittedOutputs();
  std::_Exit(kExitInterrupted);
}

struct BuildArguments {
  std::string out, software, fpga, version, date;
};

int Build(const BuildArguments& args) {
  PackageContents contents;
  auto refused = [](const std::string& message) { return RefuseCommandLine(kCommandLine, message); };
  // The later checks work on the converted bytes, the ones the package stores, not on the text as
  // typed. An é typed in UTF-8 is two bytes, but one in Windows-1252, so it counts once towards
  // the limit of 7.
  if (!platform::ToWindowText(args.version, contents.versionField))
    return refused("--version: the text has characters the window cannot show");
  // The unsigned type is needed: where char is signed, a byte such as 0xE9 would be negative, fall
  // below 0x20 and be refused as a control character.
  for (unsigned char c : contents.versionField)
    if (c < 0x20 || c == 0x7F) return refused("--version: the text holds control characters");
  if (contents.versionField.size() > 7) return refused("--version: the text has more than 7 characters");
  if (!ParseBuildDate(args.date, contents.date))
    return refused("--date: " + args.date + " is not a real date in the form \"YYYY-MM-DD HH:MM:SS\"");
  // All checks of the arguments alone end here or just below; they come before any image is
  // opened, so bad usage gives status 2 even when an image is missing as well.
  const bool toOutput = args.out == kStandardStream;
  if (toOutput && platform::StandardOutputTerminal().terminal)
    return refused("-o -: standard output is a terminal; send the package to a file or a pipe");

  Image software{"software image", args.software, nullptr, 0};
  Image fpga{"FPGA image", args.fpga, nullptr, 0};
  std::string error;
  for (Image* image : {&software, &fpga})
    if (!image->path.empty() && !OpenImage(*image, error)) return Failed(error);
  // Worked out from the sizes alone, before any image is read or output made. The same total goes
  // into the package's header as 32 bits, so this check must stay ahead of both ways of writing.
  const std::uint64_t total = PackageSize(software.size, fpga.size);
  if (total > kMaxPackageSize) {
    std::fprintf(stderr, "tvf: the package would be larger than 4 GiB (%llu bytes)\n",
                 static_cast<unsigned long long>(total));
    return kExitFailed;
  }
  if (toOutput) {
    // Null stands for an image not given. The order, software and then FPGA, is the order of the
    // blocks and must match the one used for a file below.
    Image* images[2] = {software.path.empty() ? nullptr : &software, fpga.path.empty() ? nullptr : &fpga};
    // No summary line is printed on this way out: standard output is the package itself, and any
    // text would end up inside it.
    return WriteToOutput(contents, total, images, error) ? kExitOk : Failed(error);
  }

  // Set before the temporary file is made, so that there is no moment when an interrupt would
  // leave it behind. Writing to standard output makes no file and needs no handler.
  platform::RunOnInterrupt(OnInterrupt);
  std::unique_ptr<platform::OutputFile> file = platform::CreateReplacing(args.out, error);
  bool written = file != nullptr;
  if (written) {
    const std::vector<std::uint8_t> header =
        PackageHeader(contents.versionField, contents.date, static_cast<std::uint32_t>(total));
    // The first block starts right behind the package's header; each WriteBlock then moves the
    // offset on for the next.
    std::uint64_t offset = header.size();
    // The chain stops at the first failure, with `error` from that step, and Commit is reached
    // only when the header and both blocks are complete. An existing OUT is thus replaced by a
    // whole package or not at all.
    written = file->Write(header.data(), header.size(), error) &&
              WriteBlock(*file, offset, software.path.empty() ? nullptr : &software, error) &&
              WriteBlock(*file, offset, fpga.path.empty() ? nullptr : &fpga, error) && file->Commit(error);
  }
  if (!written) {
    file.reset();  // the temporary file goes
    return Failed(error);
  }
  std::printf("%s: %llu bytes\n", args.out.c_str(), static_cast<unsigned long long>(total));
  // OUT is already in place at this point; status 1 from here means only that the summary line
  // could not be written.
  return FinishOutput(kExitOk);
}

struct SignArguments {
  std::string key, package;
};

// The key is read, the package hashed and the signature made before any output file exists, so a
// failure in those steps leaves a previous signature as it was.
int Sign(const SignArguments& args) {
  if (args.package == kStandardStream)
    return RefuseCommandLine(kCommandLine, "PACKAGE: - cannot be signed: its signature goes beside the package");
  std::string pem, reason, error;
  // At most 1 MiB is accepted as a key, so a wrong path to something huge does not fill the
  // memory.
  if (!platform::ReadWholeFile(args.key, 1u << 20, pem, reason))
    return Failed("cannot read the key " + args.key + ": " + reason);
  platform::Digest digest;
  std::uint64_t bytes = 0;
  // Gives the digest that is signed, and the byte count for the closing line, so what is reported
  // is what was hashed.
  if (!HashFile(args.package, digest, bytes, error)) return Failed(error);
  std::vector<std::uint8_t> signature;
  if (!platform::SignDigest(pem, digest, signature, reason))
    return Failed("cannot sign with " + args.key + ": " + reason);
  const std::string out = DefaultSignaturePath(args.package);
  // Ctrl+C leaves no temporary file beside the signature, as with a build.
  platform::RunOnInterrupt(OnInterrupt);
  std::unique_ptr<platform::OutputFile> file = platform::CreateReplacing(out, error);
  // As in Build, Commit comes last and only after a complete write.
  if (!file || !file->Write(signature.data(), signature.size(), error) || !file->Commit(error)) return Failed(error);
  std::printf("%s: signed (SHA-256 %s, %llu bytes)\n", out.c_str(), platform::Hex(digest).c_str(),
              static_cast<unsigned long long>(bytes));
  return FinishOutput(kExitOk);
}

struct VerifyArguments {
  std::string trustedKeys, signature, package;
};

// The keys are settled first, then the package is checked and hashed, then the signature is
// compared with that hash. Trouble with the keys or the policy ends with status 2, trouble with
// the package or the signature with 1, so a script can tell a bad setup from a bad package.
int Verify(const VerifyArguments& args) {
  const bool fromInput = args.package == kStandardStream;
  if (fromInput && args.signature.empty())
    return RefuseCommandLine(kCommandLine, "PACKAGE: - has no signature beside it: give --signature SIG");
  const platform::TrustPolicy policy = platform::ReadTrustPolicy();
  // One source of keys is enough. With a policy present the option may be missing; when both are
  // there, ResolveTrustedKeys gets both and works out the keys that count.
  if (args.trustedKeys.empty() && !policy.present)
    return RefuseCommandLine(kCommandLine, "--trusted-keys FILE is required (the machine has no trust policy)");
  platform::TrustedKeys keys;
  bool required = true;
  std::string error;
  if (!ResolveTrustedKeys(policy, args.trustedKeys, keys, required, error)) return Failed(error, kExitUsage);
  // The package checked as a write would load it, and hashed in the same
  // pass: a package no front end would write is never called signed.
  CapturedView view;
  PackageSummary summary;
  // Carries the digest from the checking pass to CheckSignature. Hashing the file in a second pass
  // would allow the bytes checked and the bytes hashed to differ.
  SeenPackage seen;
  std::string openReason;
  LoadResult checked;
  if (fromInput) {
    // Shared ownership, so the callback can return a copy each time it is called and the input
    // stays open here as well; Inspect gives its only pointer away instead.
    std::shared_ptr<platform::RawFile> input = PackageFromInput(true, error);
    if (!input) return Failed("cannot read standard input: " + error);
    checked = CheckPackageSeen(args.package.c_str(), view, [&](const char*) { return input; }, seen, summary, nullptr);
  } else {
    checked = CheckPackageSeen(args.package.c_str(), view, platform::FileSharing::Readers, seen, summary, nullptr,
                               &openReason);
  }
  if (!checked.Ok()) {
    std::string message = checked.Text();
    if (checked.kind == LoadResult::Kind::ReadError) message = "reading failed: " + message;
    // The system's reason is added only for a package opened by name; `openReason` stays empty for
    // standard input.
    if (checked.FailedWith(LoadMessage::kOpenError) && !openReason.empty()) message += " (" + openReason + ")";
    return Failed(args.package + ": " + message);
  }
  std::string signer;
  // The default is filled in here and not at the option's declaration, because it depends on
  // PACKAGE.
  const std::string signature = args.signature.empty() ? DefaultSignaturePath(args.package) : args.signature;
  // Any answer other than Verified is a failure, so a new kind of result is refused until someone
  // handles it. `signer` is printed only after this test.
  if (CheckSignature(keys, signature, seen.digest, signer, error) != SignatureCheck::Verified)
    return Failed(args.package + ": " + error);
  std::printf("%s: signed by %s\n", args.package.c_str(), signer.c_str());
  return FinishOutput(kExitOk);
}

int Run(int argc, char** argv) {
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  CLI::App app{"Builds, inspects, signs and verifies QM-TAVO update packages (.tvf).", "tvf"};
  SetUpCommandLine(app, kMainFooter);
  app.set_version_flag("--version", std::string("tvf ") + LW_VERSION, "show the program's version and end");

  // The options declared below write into these structures by reference during the parse, so they
  // have to stay in scope until ParseCommandLine has returned.
  InspectArguments inspect;
  CLI::App* inspectCommand =
      app.add_subcommand("inspect", "check a package as Loadwright does and show what it holds");
  inspectCommand->group("Commands");
  inspectCommand->footer(kInspectFooter);
  inspectCommand->add_flag("--raw", inspect.raw, "print the captions' bytes as they are");
  NamesFile(inspectCommand->add_option("PACKAGE", inspect.package, "the package (- for standard input)")->required());

  BuildArguments build;
  CLI::App* buildCommand = app.add_subcommand("build", "write a package from a software and an FPGA image");
  buildCommand->group("Commands");
  buildCommand->footer(kBuildFooter);
  NamesFile(buildCommand->add_option("-o,--output", build.out, "the package to write (- for standard output)"))
      ->option_text("OUT")
      ->required();
  NamesFile(buildCommand->add_option("--software", build.software, "the main software image"))->option_text("FILE");
  NamesFile(buildCommand->add_option("--fpga", build.fpga, "the FPGA image"))->option_text("FILE");
  // This belongs to the build command and takes a text, unlike the flag of the same name on the
  // program: `tvf --version` shows the version, `tvf build --version 1.2` sets the package's.
  buildCommand->add_option("--version", build.version, "the version text, at most 7 characters")
      ->option_text("TEXT")
      ->required();
  buildCommand->add_option("--date", build.date, "the build date")
      ->option_text("\"YYYY-MM-DD HH:MM:SS\"")
      ->required();

  SignArguments sign;
  CLI::App* signCommand = app.add_subcommand("sign", "write PACKAGE.sig, the maker's signature (native tvf)");
  signCommand->group("Commands");
  signCommand->footer(kSignFooter);
  NamesFile(signCommand->add_option("--key", sign.key, "the maker's private key (PEM)"))
      ->option_text("PRIVATE.pem")
      ->required();
  NamesFile(signCommand->add_option("PACKAGE", sign.package, "the package to sign")->required());

  VerifyArguments verify;
  CLI::App* verifyCommand =
      app.add_subcommand("verify", "check a package's signature against the trusted keys");
  verifyCommand->group("Commands");
  verifyCommand->footer(kVerifyFooter);
  NamesFile(verifyCommand->add_option("--trusted-keys", verify.trustedKeys,
                                      "the makers' public keys (PEM); the machine's trust policy when left out"))
      ->option_text("FILE");
  NamesFile(verifyCommand->add_option("--signature", verify.signature, "the signature (default PACKAGE.sig)"))
      ->option_text("SIG");
  NamesFile(verifyCommand->add_option("PACKAGE", verify.package, "the package (- for standard input)")->required());

  // Zero or more is the status to end with, after the help, the version or a refusal; a negative
  // value means a command is to be run.
  const int parsed = ParseCommandLine(app, args, kCommandLine);
  if (parsed >= 0) return parsed;
  if (inspectCommand->parsed()) return Inspect(inspect);
  if (buildCommand->parsed()) return Build(build);
  if (signCommand->parsed()) return Sign(sign);
  // Verify is what remains after the three tests above. A new command needs its own test before
  // this line, or it would run as verify with empty arguments.
  return Verify(verify);
}

}  // namespace

int main(int argc, char** argv) {
  // Catching the exception here also makes sure the stack is unwound, so an open OutputFile is
  // destroyed on the way out; an exception that nobody catches may end the program without running
  // destructors.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // Memory that runs out is said, and the program ends with a status, never with an abort.
    std::fprintf(stderr, "tvf: %s\n", e.what());
    return kExitFailed;
  }
}

// The window's File Select load of one package, timed in process as the
// window runs it (no chooser, no window): without the machine's trust
// policy, and with a policy naming KEYS (the package hashed in the load's own
// pass, PACKAGE.sig checked with CNG). Prints each median of five, and the
// difference: what the policy costs.
// usage: window_load_bench PACKAGE KEYS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "package/captured_view.h"
#include "package/seen_load.h"
#include "package/trust.h"
#include "platform/files.h"

namespace {

constexpr int kRuns = 5;

template <class Load>
double Median(Load load) {
  std::vector<double> seconds;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!load()) return -1;
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[kRuns / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_load_bench PACKAGE KEYS\n");
    return 2;
  }
  const char* path = argv[1];
  platform::TrustPolicy policy;
  policy.present = true;
  policy.keysPath = argv[2];
  // The platform reads the policy's keys once per check, from the file it checked.
  std::string error;
  if (!platform::ReadWholeFile(policy.keysPath, platform::kTrustedKeysLimit, policy.keys, error)) {
    std::fprintf(stderr, "window_load_bench: %s: %s\n", argv[2], error.c_str());
    return 2;
  }
  const double plain = Median([&] {
    UpdateJob job;
    CapturedView view;
    return LoadPackage(job, path, view).Ok();
  });
  const double signedLoad = Median([&] {
    UpdateJob job;
    CapturedView view;
    SeenPackage seen;
    return LoadPackageSeen(job, path, view, platform::FileSharing::None, seen, [&](const SeenPackage& whole) {
             return CheckUnderPolicy(policy, path, whole.digest);
           }).Ok();
  });
  if (plain < 0 || signedLoad < 0) {
    std::fprintf(stderr, "window_load_bench: the package did not load\n");
    return 1;
  }
  std::printf("without the policy %.3f s, with it %.3f s, the policy adds %.3f s\n", plain, signedLoad,
              signedLoad - plain);
  return 0;
}

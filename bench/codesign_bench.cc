// Verification of signed executables of 1 MiB and 20 MiB: the median time of
// checkValidity, and its throughput against `openssl dgst -sha256` of the
// same file in the same run (hashing dominates both).
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bench_support.h"
#include "dev-identity/certificate_factory.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signer.h"
#include "platform/codesign/verdict_cache.h"
#include "platform/codesign/verifier.h"
#include "platform/process/unique_fd.h"

namespace {

// Milliseconds, the median of 21 rounds.
template <typename Body>
double medianMilliseconds(Body body) {
  // The body is passed on by copy, but the lambdas in main capture by reference, so the copies
  // still update main's own variables.
  return ulmik::bench::medianMicroseconds(21, body) / 1000.0;
}

}  // namespace

// Makes its own authority and leaf certificate, signs a generated file of each size, and times a
// full check, a cached check and the openssl digest on it.
int main() {
  using namespace ulmik;  // NOLINT(google-build-using-namespace)
  const auto authority = devpki::makeAuthority("Bench Root");
  devpki::LeafOptions options;
  // Must equal the subject.OU in the requirement below, just as the name given to signFile must
  // equal its identifier; otherwise the checks fail and the rows are marked.
  options.organizationalUnits = {"BENCHTEAM1"};
  const auto leaf = devpki::makeLeaf(options, &authority);
  codesign::Checked<codesign::TrustAnchors> loaded = codesign::loadTrustAnchors(authority.certificatePem());
  // The result holds either anchors or a verdict with the reason, so it is tested before being
  // dereferenced.
  if (!loaded.ok()) {
    throw std::runtime_error("bench trust anchor: " + loaded.verdict().reason);
  }
  const codesign::TrustAnchors anchors = std::move(*loaded);
  const auto requirement = codesign::compileRequirement(
      "identifier \"bench\" and anchor apple generic and certificate leaf[subject.OU] = \"BENCHTEAM1\"");
  const std::string directory = std::filesystem::temp_directory_path() / "ulmik-codesign-bench";
  std::filesystem::create_directories(directory);

  std::printf("%-8s %16s %12s %22s %12s\n", "size", "verify (ms)", "MB/s", "openssl dgst (ms)", "MB/s");
  std::vector<double> cachedMilliseconds;
  // The closing line prints cachedMilliseconds[0] and [1] as 1 MiB and 20 MiB, so a change to
  // these sizes must be carried there too.
  for (const std::size_t mebibytes : {1U, 20U}) {
    const std::string path = directory + "/signed-" + std::to_string(mebibytes);
    {
      std::vector<char> bytes(mebibytes << 20U);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps the low eight bits, so the content is the same on each run: index 2 gives
        // 262, stored as 6.
        bytes[i] = static_cast<char>(i * 131);
      }
      // The temporary stream is destroyed at the end of this statement, so the file is flushed and
      // closed before it is signed.
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    codesign::signFile(path, {leaf.certificatePem(), leaf.privateKeyPem(), ""}, "bench");
    const process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    bool valid = true;
    const double verify = medianMilliseconds(
        [&] { valid = valid && codesign::checkValidity(fd.get(), requirement.requirement, anchors).ok(); });
    codesign::VerdictCache cache;
    // This first check is left out of the timing so that the rounds below measure only repeats.
    valid = valid && cache.checkValidity(fd.get(), requirement.requirement, anchors).ok();
    const double repeated = medianMilliseconds(
        [&] { valid = valid && cache.checkValidity(fd.get(), requirement.requirement, anchors).ok(); });
    cachedMilliseconds.push_back(repeated);
    // Includes starting the openssl process, which weighs more on the small file.
    const double digest = medianMilliseconds([&] { ulmik::bench::spawnQuietly({"openssl", "dgst", "-sha256", path}); });
    // Decimal megabytes of the generated content: 20 MiB is 20,971,520 bytes, or about 20.97 MB.
    // Verified in 10 ms, that makes about 2,097 MB/s.
    const double megabytes = static_cast<double>(mebibytes << 20U) / 1e6;
    std::printf("%4zu MiB %16.2f %12.0f %22.2f %12.0f%s\n", mebibytes, verify, megabytes / verify * 1e3, digest,
                megabytes / digest * 1e3, valid ? "" : "  (VERIFICATION FAILED)");
  }
  std::printf("repeated admission from the verdict cache: %.4f ms (1 MiB), %.4f ms (20 MiB)\n", cachedMilliseconds[0],
              cachedMilliseconds[1]);
  std::filesystem::remove_all(directory);
  return 0;
}

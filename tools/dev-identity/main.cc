// Writes a development signing identity into a directory: a CA (the trust
// anchor a development build embeds, with its key for issuing test leaves)
// and a team leaf certificate with its key, so that a fresh build can sign
// its own client.
//   ulmik-dev-identity DIR TEAM
//   ulmik-dev-identity --issue CA.pem CA.key OU OUT.pem OUT.key   (another leaf, for tests)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "dev-identity/certificate_factory.h"
#include "platform/process/unique_fd.h"

namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  out = text.str();
  return static_cast<bool>(in);
}

// Writes `text` to `path` with `mode` from the first byte on (a key is never
// readable by others, not even for a moment); throws when it cannot.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  const ulmik::process::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd || ::fchmod(fd.get(), mode) != 0) {
    throw std::system_error(errno, std::generic_category(), "ulmik-dev-identity: cannot write " + path);
  }
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::system_error(errno, std::generic_category(), "ulmik-dev-identity: cannot write " + path);
    }
    written += static_cast<std::size_t>(n);
  }
}

int issue(char** argv) {
  std::string certificatePem;
  std::string keyPem;
  if (!readFile(argv[2], certificatePem) || !readFile(argv[3], keyPem)) {
    std::cerr << "ulmik-dev-identity: cannot read the CA\n";
    return 2;
  }
  ulmik::codesign::BioPtr certificateBio(
      BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
  ulmik::codesign::BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  ulmik::devpki::Identity authority;
  authority.certificate.reset(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
  authority.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!authority.certificate || !authority.key) {
    std::cerr << "ulmik-dev-identity: the CA does not parse\n";
    return 2;
  }
  ulmik::devpki::LeafOptions options;
  options.commonName = std::string("test leaf ") + argv[4];
  options.organizationalUnits = {argv[4]};
  const auto leaf = ulmik::devpki::makeLeaf(options, &authority);
  writeFile(argv[5], leaf.certificatePem(), 0644);
  writeFile(argv[6], leaf.privateKeyPem(), 0600);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--issue") {
    try {
      return issue(argv);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  if (argc != 3) {
    std::cerr << "usage: ulmik-dev-identity DIR TEAM | --issue CA.pem CA.key OU OUT.pem OUT.key\n";
    return 2;
  }
  const std::string directory = argv[1];
  try {
    const auto authority = ulmik::devpki::makeAuthority("ulmik development CA");
    ulmik::devpki::LeafOptions leaf;
    leaf.commonName = "ulmik development signing";
    leaf.organizationalUnits = {argv[2]};
    const auto team = ulmik::devpki::makeLeaf(leaf, &authority);
    writeFile(directory + "/dev-ca.pem", authority.certificatePem(), 0644);
    writeFile(directory + "/dev-ca.key", authority.privateKeyPem(), 0600);
    writeFile(directory + "/dev-team.pem", team.certificatePem(), 0644);
    writeFile(directory + "/dev-team.key", team.privateKeyPem(), 0600);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

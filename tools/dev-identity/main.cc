// Writes a development signing identity into a directory: a CA (the trust
// anchor a development build embeds) and a team leaf certificate with its
// key, so that a fresh build can sign its own client.
//   ulmik-dev-identity DIR TEAM
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "dev-identity/certificate_factory.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ulmik-dev-identity DIR TEAM\n";
    return 2;
  }
  const std::string directory = argv[1];
  try {
    const auto authority = ulmik::devpki::makeAuthority("ulmik development CA");
    ulmik::devpki::LeafOptions leaf;
    leaf.commonName = "ulmik development signing";
    leaf.organizationalUnits = {argv[2]};
    const auto team = ulmik::devpki::makeLeaf(leaf, &authority);
    const auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
      const std::string path = directory + "/" + name;
      std::ofstream(path) << text;
      ::chmod(path.c_str(), mode);
    };
    write("dev-ca.pem", authority.certificatePem(), 0644);
    write("dev-team.pem", team.certificatePem(), 0644);
    write("dev-team.key", team.privateKeyPem(), 0600);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

// What a client learns from the kernel when the helper closed its
// connection unread: how many connections to the helper's path there are,
// and how many of them are its user's. A real listening socket, with
// connections accepted and not.
#include "platform/ipc/connection_count.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/unique_fd.h"

namespace ulmik::ipc {
namespace {

using process::UniqueFd;

UniqueFd unixSocket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

TEST(ConnectionCount, CountsTheAcceptedConnectionsOfTheHelpersPathByUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the helper's sockets are root's: this test makes them as root";
  }
  const std::string path =
      (std::filesystem::temp_directory_path() / ("count-" + std::to_string(::getpid()) + ".sock")).string();
  std::filesystem::remove(path);
  const UniqueFd listening = unixSocket();
  const sockaddr_un address = addressOf(path);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening.get(), 16), 0);
  // Another listening socket with its own connection: not the helper's.
  const std::string otherPath = path + ".other";
  std::filesystem::remove(otherPath);
  const UniqueFd other = unixSocket();
  const sockaddr_un otherAddress = addressOf(otherPath);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&otherAddress), sizeof otherAddress), 0);
  ASSERT_EQ(::listen(other.get(), 4), 0);
  std::vector<UniqueFd> ends;
  const auto connectTo = [&](const sockaddr_un& to, int listener) {
    UniqueFd client = unixSocket();
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    ends.push_back(std::move(client));
    ends.push_back(std::move(accepted));
  };
  for (int i = 0; i < 3; ++i) {
    connectTo(address, listening.get());
  }
  connectTo(otherAddress, other.get());
  const std::optional<HelperConnections> counted = countHelperConnections(path.c_str(), ::getuid());
  ASSERT_TRUE(counted) << "the kernel could not be asked";
  EXPECT_EQ(counted->total, 3U);
  EXPECT_EQ(counted->ofUser, 3U);
  const std::optional<HelperConnections> ofOther = countHelperConnections(path.c_str(), ::getuid() + 1);
  ASSERT_TRUE(ofOther);
  EXPECT_EQ(ofOther->total, 3U);
  EXPECT_EQ(ofOther->ofUser, 0U) << "another user's count";
  ends.erase(ends.begin(), ends.begin() + 2);  // one connection ends
  EXPECT_EQ(countHelperConnections(path.c_str(), ::getuid())->ofUser, 2U);
  std::filesystem::remove(path);
  std::filesystem::remove(otherPath);
}

// Any user can bind a socket to the same path text in a mount namespace of
// its own and hold connections there; sock_diag lists them beside the
// helper's. Only root's sockets are the helper's, or another user could
// make a client believe the helper is full.
TEST(ConnectionCount, AnotherUsersSocketsAtThePathAreNotTheHelpers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making another user's sockets needs root";
  }
  const uid_t nobody = 65534;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("count-lie-" + std::to_string(::getpid()) + ".sock")).string();
  std::filesystem::remove(path);
  // The socket belongs to whoever created it (the effective user then).
  ASSERT_EQ(::seteuid(nobody), 0);
  const UniqueFd listening = unixSocket();
  ASSERT_EQ(::seteuid(0), 0);
  const sockaddr_un address = addressOf(path);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening.get(), 4), 0);
  const UniqueFd client = unixSocket();
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::seteuid(nobody), 0);
  const UniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_TRUE(accepted);
  const std::optional<HelperConnections> counted = countHelperConnections(path.c_str(), ::getuid());
  ASSERT_TRUE(counted) << "the kernel could not be asked";
  EXPECT_EQ(counted->total, 0U) << "another user's listener counted as the helper";
  EXPECT_EQ(counted->ofUser, 0U);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ulmik::ipc

// One listener per socket path, found without connecting; a stale socket
// file replaced, a listening one never; the listener's own socket removed
// when it ends, and only while the path still names it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/ipc/listener.h"
#include "platform/ipc/unix_sockets.h"

namespace ulmik::ipc {
namespace {

class ListenerInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() / ("ulmik-instance-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    socket_ = directory_ + "/helper.sock";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // A socket bound at the path, listening or not, as another program holds it.
  [[nodiscard]] process::UniqueFd boundSocket(bool listening) const {
    process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_.copy(address.sun_path, socket_.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd.get(), 1), 0);
    }
    return fd;
  }

  static std::string errorOf(const std::string& path) {
    try {
      const Listener listener(path);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(started)";
  }

  std::string directory_;
  std::string socket_;
};

TEST_F(ListenerInstance, TheKernelTellsWhetherASocketFileIsListenedOn) {
  struct stat file {};
  // The directory can never be a bound socket; a neighbouring inode number
  // could be another process's listening socket.
  struct stat directory {};
  ASSERT_EQ(::stat(directory_.c_str(), &directory), 0);
  {
    const process::UniqueFd held = boundSocket(true);
    ASSERT_EQ(::stat(socket_.c_str(), &file), 0);
    EXPECT_EQ(listeningSocketBoundTo(file.st_dev, file.st_ino), std::optional<bool>(true));
    EXPECT_EQ(listeningSocketBoundTo(directory.st_dev, directory.st_ino), std::optional<bool>(false));
  }
  EXPECT_EQ(listeningSocketBoundTo(file.st_dev, file.st_ino), std::optional<bool>(false));
}

TEST_F(ListenerInstance, ASecondListenerOnThePathStopsWithoutTouchingTheFirst) {
  Listener first(socket_);
  struct stat before {};
  ASSERT_EQ(::stat(socket_.c_str(), &before), 0);
  EXPECT_EQ(errorOf(socket_),
            "another helper is already running on " + socket_ + " (pid " + std::to_string(::getpid()) + " holds " +
                directory_ + "/helper.lock)");
  struct stat after {};
  ASSERT_EQ(::stat(socket_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(first.socketActivated());
  EXPECT_EQ(first.socketPath(), socket_);
}

TEST_F(ListenerInstance, AStaleSocketIsReplacedAListeningOneAndOtherFilesAreNot) {
  { const process::UniqueFd stale = boundSocket(false); }
  { const Listener listener(socket_); }
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "the listener's own socket outlived it";

  {
    const process::UniqueFd held = boundSocket(true);
    EXPECT_EQ(errorOf(socket_), "something already listens on " + socket_ +
                                    " (a socket unit, or a helper of another lock); not replacing it");
    EXPECT_TRUE(std::filesystem::exists(socket_));
  }
  std::filesystem::remove(socket_);

  { std::ofstream(socket_) << "data"; }
  EXPECT_EQ(errorOf(socket_), socket_ + " exists and is not a socket; not replacing it");
  std::filesystem::remove(socket_);
}

TEST_F(ListenerInstance, OnlyTheFileItBoundIsRemoved) {
  Listener listener(socket_);
  // Someone replaced the socket file meanwhile: it is not the listener's.
  std::filesystem::remove(socket_);
  const process::UniqueFd other = boundSocket(false);
  listener.removeOwnSocket();
  EXPECT_TRUE(std::filesystem::exists(socket_));
}

}  // namespace
}  // namespace ulmik::ipc

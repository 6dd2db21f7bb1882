// A stand-in for the helper's socket in the client tests: listens at a
// path of its own in the temporary directory, accepts one connection on a
// thread of its own and hands it to `serve`, which owns it from then on.
// It listens until it ends, so that a connection it closes reads as the
// helper's close, not as a helper that is gone.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/process/unique_fd.h"

namespace ulmik::test_support {

class OneConnectionServer {
 public:
  // `name` tells the servers of different tests apart in the path.
  OneConnectionServer(const std::string& name, std::function<void(int connection)> serve)
      : path_(std::filesystem::temp_directory_path() / ("ulmik-" + name + "-" + std::to_string(::getpid()) + ".sock")) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::filesystem::remove(path_);
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0) {
      ADD_FAILURE() << "cannot listen at " << path_;
      return;
    }
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int connection = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        serve(connection);
      }
    });
  }
  ~OneConnectionServer() {
    if (thread_.joinable()) {
      thread_.join();
    }
    std::filesystem::remove(path_);
  }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;
  [[nodiscard]] const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
  process::UniqueFd listener_;
  std::thread thread_;
};

}  // namespace ulmik::test_support

// Stand-ins for the helper's socket in the client tests, each listening at
// a path of its own in the temporary directory.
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

// A socket listening at a temporary path (`name` tells the tests apart)
// with a queue of `backlog` connections; the path goes with it.
class TemporaryListener {
 public:
  TemporaryListener(const std::string& name, int backlog)
      : path_(std::filesystem::temp_directory_path() / ("ulmik-" + name + "-" + std::to_string(::getpid()) + ".sock")) {
    address_.sun_family = AF_UNIX;
    std::filesystem::remove(path_);
    path_.copy(address_.sun_path, sizeof address_.sun_path - 1);
    if (!socket_ || ::bind(socket_.get(), address(), sizeof address_) != 0 || ::listen(socket_.get(), backlog) != 0) {
      ADD_FAILURE() << "cannot listen at " << path_;
      socket_.reset();
    }
  }
  ~TemporaryListener() { std::filesystem::remove(path_); }
  TemporaryListener(const TemporaryListener&) = delete;
  TemporaryListener& operator=(const TemporaryListener&) = delete;

  [[nodiscard]] bool listening() const { return static_cast<bool>(socket_); }
  [[nodiscard]] int socket() const { return socket_.get(); }
  [[nodiscard]] const char* path() const { return path_.c_str(); }
  [[nodiscard]] const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  [[nodiscard]] static socklen_t addressSize() { return sizeof(sockaddr_un); }

 private:
  std::string path_;
  sockaddr_un address_{};
  process::UniqueFd socket_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

// Accepts one connection on a thread of its own and hands it to `serve`,
// which owns it from then on. It listens until it ends, so that a
// connection it closes reads as the helper's close, not as a helper that
// is gone.
class OneConnectionServer {
 public:
  OneConnectionServer(const std::string& name, std::function<void(int connection)> serve) : listener_(name, 1) {
    if (!listener_.listening()) {
      return;
    }
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int connection = ::accept4(listener_.socket(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        serve(connection);
      }
    });
  }
  ~OneConnectionServer() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;
  [[nodiscard]] const char* path() const { return listener_.path(); }

 private:
  TemporaryListener listener_;
  std::thread thread_;
};

}  // namespace ulmik::test_support

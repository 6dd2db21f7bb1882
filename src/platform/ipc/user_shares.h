// Who may hold how much of the helper at once.
//
// Connections are counted per user (the uid the kernel recorded at
// connect), so that one user holding many connections, idle or busy,
// cannot starve the others: each user gets a share of the connection
// slots. Messages are what cost memory while they arrive (a message may be
// up to 128 MiB, and the bus library holds it until it is whole), so each
// user may have only a few messages arriving at once; a connection of that
// user whose next message begins meanwhile waits for its turn before any
// byte of it is read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace ulmik::ipc {

class UserShares {
 public:
  struct Limits {
    std::size_t connections = 128;        // in all: each is a thread and a descriptor
    std::size_t connectionsPerUser = 16;  // a share: 8 users are needed to fill the helper
    std::size_t arrivingPerUser = 1;      // at most 128 MiB of one user's messages in flight
  };

  // One admitted connection's place; gives it back when destroyed.
  class Slot {
   public:
    Slot(UserShares& shares, uid_t user) : shares_(&shares), user_(user) {}
    ~Slot();
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Waits until a message of this connection may arrive; false when the
    // deadline passed first.
    bool beginArrival(std::chrono::steady_clock::time_point deadline);
    // The key this slot is counted under (a uid, or otherNamespaces).
    [[nodiscard]] uid_t user() const { return user_; }
    // The message is whole (or the connection ends).
    void endArrival();

   private:
    UserShares* shares_;
    uid_t user_;
    bool arriving_ = false;
  };

  // The one share of every peer outside the helper's user namespace: such
  // a peer is never admitted, and a user with subordinate ids could
  // otherwise bring a share of its own for each of them.
  static constexpr uid_t otherNamespaces = static_cast<uid_t>(-2);

  UserShares() : UserShares(Limits{}) {}
  explicit UserShares(Limits limits) : limits_(limits) {}

  // Why there was no slot.
  enum class Full : unsigned char { user, helper };

  // A slot for a new connection of `user`, or nothing when the user has
  // its share or the helper is full (`full`, when given, says which).
  std::optional<Slot> admit(uid_t user, Full* full = nullptr);

 private:
  struct Usage {
    std::size_t connections = 0;
    std::size_t arriving = 0;
  };

  void release(uid_t user);

  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable arrivalEnded_;
  std::map<uid_t, Usage> usage_;
  std::size_t connections_ = 0;
};

}  // namespace ulmik::ipc

// What the loopback server's accept loop admits, and how: the table of admitted connections with
// the connection cap (ConnectionTable), what one batch of queued connections keeps (BatchWindow),
// and the helpers that let several threads drain a flood and close what it gives up
// (run_beside, SocketsToClose). Used by server.cpp alone.
//
// Threads: ConnectionTable is shared by the accept thread and the connection threads (one lock);
// a BatchWindow and a SocketsToClose belong to the accept loop, behind its drain's lock while
// several threads drain.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/queued_accept.h"
#include "service/http_session.h"
#include "service/server.h"

namespace norta::admission {

namespace asio = boost::asio;

// The most connections one batch accepts before the accept loop admits what it keeps of them: a
// full listen queue on most systems.
constexpr std::size_t ACCEPT_BATCH_LIMIT = 4096;

// How many connections of one batch the accept thread takes alone, and how many threads join it
// beyond that (accept_queued).
constexpr std::size_t DRAIN_ALONE = 128;
constexpr int DRAIN_HELPERS = 3;
// Beyond this many connections kept in one group, they are set up on as many threads.
constexpr std::size_t DRAIN_SETUP_ALONE = 16;

// Runs `work` on this thread and on `helpers` more, each calling it until it returns false.
inline void run_beside(int helpers, const std::function<bool()>& work) {
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < helpers; ++i) {
      threads.emplace_back([&work] {
        while (work()) {
        }
      });
    }
  } catch (...) {
    // No thread for a helper: the others do its share.
  }
  while (work()) {
  }
  for (std::thread& thread : threads) thread.join();
}

// Calls `each` once for every index below `count`: on this thread alone up to `alone` of them,
// beyond that with DRAIN_HELPERS more threads taking the next index as they come free.
inline void for_each_beside(std::size_t count, std::size_t alone,
                            const std::function<void(std::size_t)>& each) {
  std::atomic<std::size_t> next = 0;
  run_beside(count > alone ? DRAIN_HELPERS : 0, [&] {
    const std::size_t i = next++;
    if (i >= count) return false;
    each(i);
    return true;
  });
}

// The bare sockets a batch gave up, closed only once what it kept has been admitted (a close is
// a round trip to the wine server under wine, as an accept is); whatever is left when it goes is
// closed then.
class SocketsToClose {
 public:
  SocketsToClose() = default;
  ~SocketsToClose() {
    for (const NativeSocket socket : sockets_) close_native_socket(socket);
  }
  SocketsToClose(SocketsToClose&& other) noexcept : sockets_(std::exchange(other.sockets_, {})) {}
  SocketsToClose(const SocketsToClose&) = delete;
  SocketsToClose& operator=(const SocketsToClose&) = delete;
  SocketsToClose& operator=(SocketsToClose&&) = delete;

  std::size_t size() const { return sockets_.size(); }

  // Takes `socket` (its caller keeps it from being closed twice).
  void add(NativeSocket socket) { sockets_.push_back(socket); }

  // Closes them all, a flood's on several threads.
  void close_all() {
    for_each_beside(sockets_.size(), DRAIN_ALONE,
                    [this](std::size_t i) { close_native_socket(sockets_[i]); });
    sockets_.clear();
  }

 private:
  std::vector<NativeSocket> sockets_;
};

// One accepted connection with its private io_context, owned by its thread.
struct Connection {
  asio::io_context io_context{1};
  boost::beast::tcp_stream stream{io_context};
  IdleMark idle;
};

// The admitted connections, oldest first: at most MAX_CONNECTIONS, each with its thread. Shared
// by the accept thread and the connection threads, which may outlive the server.
class ConnectionTable {
 public:
  // Admits `connection` when a slot is free or an idle connection can be taken back to free
  // one; false when every slot serves a request.
  bool admit(const std::shared_ptr<Connection>& connection) {
    const std::lock_guard lock(mutex_);
    if (live_.size() >= MAX_CONNECTIONS && !take_back_idle_locked()) return false;
    live_.push_back(connection);
    return true;
  }

  // Takes back the connection that has been admitted longest among those waiting for a request:
  // it leaves the table at once and its thread closes it. False when none is idle.
  bool take_back_idle() {
    const std::lock_guard lock(mutex_);
    return take_back_idle_locked();
  }

  // How many connections could be admitted now: the free slots and the idle connections.
  std::size_t room() {
    const std::lock_guard lock(mutex_);
    const auto idle = std::count_if(live_.begin(), live_.end(),
                                    [](const auto& live) { return live->idle.idle(); });
    return MAX_CONNECTIONS - live_.size() + static_cast<std::size_t>(idle);
  }

  // A connection's thread, as it ends: frees its slot (unless it was taken back).
  void remove(const Connection* connection) {
    const std::lock_guard lock(mutex_);
    std::erase_if(live_, [connection](const auto& live) { return live.get() == connection; });
  }

  // Connection threads, counted from before each starts until it has let go of everything.
  void thread_starting() {
    const std::lock_guard lock(mutex_);
    ++threads_;
  }
  void thread_ended() {
    {
      const std::lock_guard lock(mutex_);
      --threads_;
    }
    idle_.notify_all();
  }
  bool wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return threads_ == 0; });
  }

 private:
  bool take_back_idle_locked() {
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (!(*it)->idle.take_back()) continue;
      // Runs on the connection's own thread, inside its wait for a request.
      asio::post((*it)->io_context, [weak = std::weak_ptr<Connection>(*it)] {
        if (const auto connection = weak.lock()) connection->stream.cancel();
      });
      live_.erase(it);
      return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Connection>> live_;
  std::size_t threads_ = 0;
};

// What the accept loop keeps of one batch of accepted connections: at most the room the table
// has, so that no connection gets a thread only to give way to a newer one of the same batch. A
// connection whose request has already arrived is kept before any silent one (first come, first
// kept; beyond the room it is closed, as when every slot serves a request), and of the silent
// ones the newest are kept (the oldest idle connection gives way to a newcomer). A connection that
// is not kept is closed as the next one arrives, before its owner is asked for and before any of
// its bytes is read.
class BatchWindow {
 public:
  // A connection of the batch, and whether its request has arrived. The batch's first connection
  // is an Asio socket already; the others stay bare sockets until they are admitted.
  struct Kept {
    std::shared_ptr<Connection> connection;
    std::optional<NativeSocket> native;
    bool sent = false;
  };

  // `room` tells how many connections the table could admit now; it is asked again before one
  // is given up, since slots free up while a long batch is accepted.
  explicit BatchWindow(std::function<std::size_t()> room)
      : room_(std::move(room)), known_room_(room_()) {}
  ~BatchWindow() {
    for (Kept& kept : kept_) close_surplus(kept);
  }
  BatchWindow(const BatchWindow&) = delete;
  BatchWindow& operator=(const BatchWindow&) = delete;

  // Keeps `offered`, or gives up the surplus it makes: returned, for the caller to close.
  std::optional<Kept> offer(Kept offered) {
    kept_.push_back(std::move(offered));
    if (kept_.size() <= known_room_) return std::nullopt;
    known_room_ = room_();
    if (kept_.size() <= known_room_) return std::nullopt;
    auto surplus =
        std::find_if(kept_.begin(), kept_.end(), [](const Kept& kept) { return !kept.sent; });
    // Every one kept has sent its request: the newcomer is beyond the room.
    if (surplus == kept_.end()) surplus = std::prev(kept_.end());
    Kept given_up = std::move(*surplus);
    kept_.erase(surplus);
    return given_up;
  }

  // The connections kept, in the order they were accepted.
  std::vector<Kept> take() { return std::exchange(kept_, {}); }

  // Closes a connection given up.
  static void close_surplus(Kept& kept) {
    if (kept.native) close_native_socket(*std::exchange(kept.native, std::nullopt));
    if (kept.connection) {
      boost::system::error_code ignored;
      kept.connection->stream.socket().close(ignored);
      kept.connection.reset();
    }
  }

 private:
  std::function<std::size_t()> room_;
  std::size_t known_room_;
  std::vector<Kept> kept_;
};

}  // namespace norta::admission

// The memory budget of request bodies: POST "/drafts" holds its whole body in memory until the
// draft's work ends, so the bodies held at once are counted against one limit, and a request
// whose declared length would take them past it is refused before its body is read.
//
//   BodyBudget budget(default_body_budget(physical_memory_bytes()));
//   if (std::optional<BodyReservation> held = budget.try_reserve(length)) {
//     ...read and keep the body; the reservation goes when it is destroyed...
//   } else {
//     ...503: budget.held_bytes() are taken...
//   }
//
// All members may be used from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace norta {

inline constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// The smaller of 2 GiB and half of `physical_memory` (2 GiB when that is 0, unknown).
std::uint64_t default_body_budget(std::uint64_t physical_memory);

// Bytes of a budget reserved for one body; released when destroyed. Move-only.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(BodyReservation&& other) noexcept;
  BodyReservation& operator=(BodyReservation&& other) noexcept;
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation();

  std::uint64_t bytes() const { return bytes_; }

 private:
  friend class BodyBudget;
  BodyReservation(std::shared_ptr<std::atomic<std::uint64_t>> held, std::uint64_t bytes)
      : held_(std::move(held)), bytes_(bytes) {}
  void release();

  std::shared_ptr<std::atomic<std::uint64_t>> held_;
  std::uint64_t bytes_ = 0;
};

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit_bytes) : limit_(limit_bytes) {}

  // A reservation of `bytes`, or nothing when the bodies already held plus `bytes` would pass
  // the limit. A body alone is always taken, whatever its size: a budget smaller than the largest
  // body the form reader accepts must not refuse that body for ever.
  std::optional<BodyReservation> try_reserve(std::uint64_t bytes);

  std::uint64_t limit_bytes() const { return limit_; }
  // Bytes reserved now by the bodies in memory.
  std::uint64_t held_bytes() const { return held_->load(); }

 private:
  std::uint64_t limit_;
  // Shared with the reservations, so one that outlives the budget still releases safely.
  std::shared_ptr<std::atomic<std::uint64_t>> held_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace norta

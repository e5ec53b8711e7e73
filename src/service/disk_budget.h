// The disk budget of request bodies: POST "/drafts" writes the files of its body into the
// request's folder as the body arrives, so a body is admitted only when its declared length fits
// the free space of the temporary location, less what the bodies still arriving have yet to write
// and a margin; a request that does not fit is refused before its body is read.
//
// On a machine whose temporary location is memory (tmpfs), its free space is memory, and the
// check then counts the one copy of each body that is written there: nothing else of a body is
// held.
//
//   DiskBudget budget;
//   if (std::optional<DiskReservation> held = budget.try_reserve(tmp.path(), length)) {
//     ...read the body, held->written(n) as bytes reach the disk; what is left goes with it...
//   } else {
//     ...503: budget.available(tmp.path()) bytes would have fitted...
//   }
//
// All members may be used from any number of threads; a reservation by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/units.h"

namespace norta {

// Space the bodies leave free on the temporary location's disk, for everything else.
inline constexpr std::uint64_t DISK_MARGIN_BYTES = 256 * MIB;

// Bytes of a body not yet written; what is still unwritten is released when destroyed.
// Move-only.
class DiskReservation {
 public:
  DiskReservation() = default;
  DiskReservation(DiskReservation&& other) noexcept;
  DiskReservation& operator=(DiskReservation&& other) noexcept;
  DiskReservation(const DiskReservation&) = delete;
  DiskReservation& operator=(const DiskReservation&) = delete;
  ~DiskReservation();

  // `bytes` of the body have reached the disk (beyond the declared length: nothing more).
  void written(std::uint64_t bytes);
  std::uint64_t unwritten() const { return unwritten_; }

 private:
  friend class DiskBudget;
  DiskReservation(std::shared_ptr<std::atomic<std::uint64_t>> pending, std::uint64_t bytes)
      : pending_(std::move(pending)), unwritten_(bytes) {}
  void release();

  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
  std::uint64_t unwritten_ = 0;
};

class DiskBudget {
 public:
  // The free bytes of the disk that holds a folder; throws std::filesystem::filesystem_error.
  using FreeSpace = std::function<std::uint64_t(const std::filesystem::path& folder)>;

  // `free_space` is std::filesystem::space's "available" when empty (tests give their own).
  explicit DiskBudget(FreeSpace free_space = {}, std::uint64_t margin = DISK_MARGIN_BYTES);

  // A reservation of `bytes`, or nothing when they do not fit available(folder).
  std::optional<DiskReservation> try_reserve(const std::filesystem::path& folder,
                                             std::uint64_t bytes);
  // The free space of `folder`'s disk less the margin and the bytes reserved and not yet written
  // (0 when those take it all).
  std::uint64_t available(const std::filesystem::path& folder) const;
  // Bytes reserved by the bodies being received and not yet written.
  std::uint64_t pending_bytes() const { return pending_->load(); }

 private:
  FreeSpace free_space_;
  std::uint64_t margin_;
  // Admissions one at a time, so that two bodies never both count the same free space.
  std::shared_ptr<std::mutex> admitting_ = std::make_shared<std::mutex>();
  // Shared with the reservations, so one that outlives the budget still releases safely.
  std::shared_ptr<std::atomic<std::uint64_t>> pending_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace norta

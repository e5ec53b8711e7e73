#include "service/disk_budget.h"

#include <algorithm>
#include <utility>

namespace norta {

DiskReservation::DiskReservation(DiskReservation&& other) noexcept
    : pending_(std::move(other.pending_)), unwritten_(std::exchange(other.unwritten_, 0)) {}

DiskReservation& DiskReservation::operator=(DiskReservation&& other) noexcept {
  if (this != &other) {
    release();
    pending_ = std::move(other.pending_);
    unwritten_ = std::exchange(other.unwritten_, 0);
  }
  return *this;
}

DiskReservation::~DiskReservation() { release(); }

void DiskReservation::written(std::uint64_t bytes) {
  const std::uint64_t done = std::min(bytes, unwritten_);
  unwritten_ -= done;
  if (pending_) pending_->fetch_sub(done);
}

void DiskReservation::release() {
  if (pending_) pending_->fetch_sub(unwritten_);
  pending_.reset();
  unwritten_ = 0;
}

DiskBudget::DiskBudget(FreeSpace free_space, std::uint64_t margin)
    : free_space_(std::move(free_space)), margin_(margin) {
  if (!free_space_) {
    free_space_ = [](const std::filesystem::path& folder) {
      return static_cast<std::uint64_t>(std::filesystem::space(folder).available);
    };
  }
}

std::uint64_t DiskBudget::available(const std::filesystem::path& folder) const {
  const std::uint64_t free = free_space_(folder);
  const std::uint64_t taken = margin_ + pending_->load();
  return free > taken ? free - taken : 0;
}

std::optional<DiskReservation> DiskBudget::try_reserve(const std::filesystem::path& folder,
                                                       std::uint64_t bytes) {
  std::lock_guard lock(*admitting_);
  if (bytes > available(folder)) return std::nullopt;
  pending_->fetch_add(bytes);
  return DiskReservation(pending_, bytes);
}

}  // namespace norta

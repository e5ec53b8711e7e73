#include "service/body_budget.h"

#include <algorithm>
#include <utility>

namespace norta {

std::uint64_t default_body_budget(std::uint64_t physical_memory) {
  constexpr std::uint64_t ceiling = 2048 * MIB;
  return physical_memory == 0 ? ceiling : std::min(ceiling, physical_memory / 2);
}

BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : held_(std::move(other.held_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyReservation::~BodyReservation() { release(); }

void BodyReservation::release() {
  if (held_) held_->fetch_sub(bytes_);
  held_.reset();
  bytes_ = 0;
}

std::optional<BodyReservation> BodyBudget::try_reserve(std::uint64_t bytes) {
  std::uint64_t held = held_->load();
  do {
    if (held != 0 && (bytes > limit_ || held > limit_ - bytes)) return std::nullopt;
  } while (!held_->compare_exchange_weak(held, held + bytes));
  return BodyReservation(held_, bytes);
}

}  // namespace norta

/*
 * The memory budget of the threaded conversion pass, held in reservations.
 * A reservation holds some of the budget's bytes; its holder resizes it as
 * what it holds changes, and the bytes go back to the budget when it goes.
 * So what is reserved is always the sum of the live reservations, and
 * nothing is given back by hand.  Used on one thread only (the pass's main
 * thread).
 */
#ifndef OSTEVIN_MEMORY_BUDGET_H
#define OSTEVIN_MEMORY_BUDGET_H

#include <atomic>
#include <cstdint>
#include <utility>

namespace ostevin {

class BudgetReservation;

class MemoryBudget {
  public:
    explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget &) = delete;
    MemoryBudget &operator=(const MemoryBudget &) = delete;

    uint64_t limit() const { return limit_; }
    /* The bytes the live reservations hold. */
    uint64_t reserved() const { return reserved_; }
    /* Whether more bytes fit beside those reserved. */
    bool fits(uint64_t more) const { return reserved_ + more <= limit_; }
    /* Whether more bytes fit were held resized to bytes. */
    inline bool fits_resized(const BudgetReservation &held, uint64_t bytes, uint64_t more) const;

  private:
    friend class BudgetReservation;
    const uint64_t limit_;
    uint64_t reserved_ = 0;
};

/* Bytes held of a budget, from its creation (empty) until it goes; a
 * default one belongs to no budget and holds nothing.  Move-only: the
 * bytes have one holder.  The budget must outlive it. */
class BudgetReservation {
  public:
    BudgetReservation() = default;
    explicit BudgetReservation(MemoryBudget &budget) : budget_(&budget) {}
    ~BudgetReservation() { resize(0); }
    BudgetReservation(BudgetReservation &&other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    BudgetReservation &operator=(BudgetReservation &&other) noexcept {
        if (this != &other) {
            resize(0);
            budget_ = std::exchange(other.budget_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }

    uint64_t bytes() const { return bytes_; }
    /* Holds bytes from now on, more or fewer than before. */
    void resize(uint64_t bytes) {
        if (!budget_) return;
        budget_->reserved_ = budget_->reserved_ - bytes_ + bytes;
        bytes_ = bytes;
    }

  private:
    MemoryBudget *budget_ = nullptr;
    uint64_t bytes_ = 0;
};

/* Bytes another thread holds beside the pass while it runs (the game
 * bundle written ahead): set before that thread takes them, lowered by it
 * as it lets them go.  The pass counts them beside its reservations, so
 * its conversions get that much less while they are held.  Thread-safe. */
class HeldAside {
  public:
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    void set(uint64_t bytes) { bytes_.store(bytes, std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> bytes_{0};
};

bool MemoryBudget::fits_resized(const BudgetReservation &held, uint64_t bytes,
                                uint64_t more) const {
    return reserved_ - held.bytes() + bytes + more <= limit_;
}

}  // namespace ostevin

#endif

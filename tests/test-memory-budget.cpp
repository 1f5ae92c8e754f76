/* The threaded pass's memory budget: what is reserved is always the sum of
 * the live reservations, whichever way they are resized, moved or dropped. */
#include "memory-budget.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace ostevin;

TEST(BudgetReservation, HoldsItsBytesUntilItGoes) {
    MemoryBudget budget(100);
    {
        BudgetReservation a(budget), b(budget);
        EXPECT_EQ(budget.reserved(), 0u);
        a.resize(60);
        b.resize(30);
        EXPECT_EQ(budget.reserved(), 90u);
        a.resize(20); /* smaller: the rest goes back */
        EXPECT_EQ(budget.reserved(), 50u);

        /* Moved, the bytes have one holder. */
        BudgetReservation c(std::move(a));
        EXPECT_EQ(a.bytes(), 0u);
        EXPECT_EQ(c.bytes(), 20u);
        a.resize(40); /* moved from: belongs to no budget */
        EXPECT_EQ(budget.reserved(), 50u);

        /* Assigned over, a reservation gives back what it held. */
        b = std::move(c);
        EXPECT_EQ(b.bytes(), 20u);
        EXPECT_EQ(budget.reserved(), 20u);

        /* Held in a growing vector (moved on each growth) as the tasks hold
         * theirs. */
        std::vector<BudgetReservation> held;
        for (int i = 0; i < 10; i++) {
            held.emplace_back(budget);
            held.back().resize(1);
        }
        EXPECT_EQ(budget.reserved(), 30u);
    }
    EXPECT_EQ(budget.reserved(), 0u);

    BudgetReservation none; /* of no budget: resizing it holds nothing */
    none.resize(5);
    EXPECT_EQ(none.bytes(), 0u);
}

/* Admission: what fits beside the reservations, and what would fit were a
 * reservation resized (a task read, then started with its estimate). */
TEST(BudgetReservation, RoomIsTheLimitLessWhatIsHeld) {
    MemoryBudget budget(100);
    BudgetReservation input(budget), other(budget);
    input.resize(30);
    other.resize(50);
    EXPECT_TRUE(budget.fits(20));
    EXPECT_FALSE(budget.fits(21));
    EXPECT_TRUE(budget.fits_resized(input, 50, 0));  /* 50 + 50 */
    EXPECT_FALSE(budget.fits_resized(input, 50, 1)); /* and one byte more */
    EXPECT_TRUE(budget.fits_resized(input, 0, 50));
}

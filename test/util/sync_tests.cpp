#include <sync.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace {

// Whether another thread can take the mutex right now.
template <typename M>
bool FreeForOthers(M& mutex)
{
    return std::async(std::launch::async, [&] {
        if (!mutex.try_lock()) return false;
        mutex.unlock();
        return true;
    }).get();
}

std::errc ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::system_error& e) {
        return static_cast<std::errc>(e.code().value());
    }
    return std::errc{};
}

TEST(SyncTests, UniqueLockTryAndStandardErrors)
{
    Mutex m;
    {
        UniqueLock lock(m);
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_FALSE(FreeForOthers(m));
        // A try from another thread fails while this one holds it.
        EXPECT_FALSE(std::async(std::launch::async, [&] { return UniqueLock(m, true).owns_lock(); }).get());
        EXPECT_EQ(ErrorOf([&] { lock.lock(); }), std::errc::resource_deadlock_would_occur);
        lock.unlock();
        EXPECT_EQ(ErrorOf([&] { lock.unlock(); }), std::errc::operation_not_permitted);
    }
    EXPECT_TRUE(UniqueLock(m, true).owns_lock());
    EXPECT_TRUE(FreeForOthers(m)); // the destructor released it
    UniqueLock<Mutex> none;
    EXPECT_EQ(ErrorOf([&] { none.lock(); }), std::errc::operation_not_permitted);

    // The same thread may take a recursive mutex again.
    RecursiveMutex rm;
    UniqueLock outer(rm);
    UniqueLock inner(rm);
    EXPECT_TRUE(inner.owns_lock());
    EXPECT_EQ(WITH_LOCK(rm, return 7), 7);
}

TEST(SyncTests, ReverseLockReleasesForTheScope)
{
    Mutex m;
    UniqueLock lock(m);
    {
        reverse_lock unlocked(lock, m);
        EXPECT_TRUE(FreeForOthers(m));
        EXPECT_FALSE(lock.owns_lock());
        EXPECT_EQ(lock.mutex(), nullptr); // the caller's lock holds nothing meanwhile
    }
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), &m);
    EXPECT_FALSE(FreeForOthers(m));

    // Left by an exception: held again all the same.
    try {
        reverse_lock unlocked(lock, m);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(FreeForOthers(m));

    // A recursive mutex held once works the same way.
    RecursiveMutex rm;
    UniqueLock rlock(rm);
    {
        reverse_lock unlocked(rlock, rm);
        EXPECT_TRUE(FreeForOthers(rm));
    }
    EXPECT_TRUE(rlock.owns_lock());
}

TEST(SyncTests, ReverseLockOnLockThatDoesNotOwn)
{
    Mutex m;
    UniqueLock lock(m);
    lock.unlock();
    EXPECT_EQ(ErrorOf([&] { reverse_lock unlocked(lock, m); }), std::errc::operation_not_permitted);
    // Nothing was swapped away.
    EXPECT_EQ(lock.mutex(), &m);
    EXPECT_FALSE(lock.owns_lock());
}

TEST(SyncDeathTest, ReverseLockOnAnotherMutex)
{
    Mutex m, other;
    UniqueLock lock(m);
    EXPECT_DEATH(reverse_lock(lock, other), "Assertion `std::addressof\\(mutex\\) == lock.mutex\\(\\)' failed");
}

} // namespace

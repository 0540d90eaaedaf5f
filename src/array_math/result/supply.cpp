#include "result/supply.hpp"

#include "result/objects.hpp"

#include <algorithm>

namespace zelkon::supply {
namespace {

// A spin lock: it is held for the copy of one batch of pointers.
class spin_lock {
public:
    void lock()
    {
        while (__atomic_exchange_n(&held_, true, __ATOMIC_ACQUIRE)) {
            while (__atomic_load_n(&held_, __ATOMIC_RELAXED)) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        }
    }
    void unlock() { __atomic_store_n(&held_, false, __ATOMIC_RELEASE); }

private:
    bool held_;
};

// Plain, zero-initialised storage that nothing destroys: threads may still give back to
// it while the process ends.
struct shared_supply {
    spin_lock lock;
    int count;
    result_owner *items[shared_capacity];
    result_owner *surplus;
};

shared_supply shared;

void move(result_owner **from, int &from_count, result_owner **to, int &to_count, int most)
{
    for (; most > 0 && from_count > 0; --most)
        to[to_count++] = from[--from_count];
}

struct thread_supply {
    result_owner *items[thread_capacity];
    int count;
    bool closed;  // destroyed: whatever comes later on this thread goes the long way

    // A thread leaves its owners to the shared supply; what does not fit waits there as
    // surplus for the next holder of the interpreter lock (none is to be had here).
    ~thread_supply()
    {
        shared.lock.lock();
        move(items, count, shared.items, shared.count, shared_capacity - shared.count);
        while (count > 0) {
            result_owner *owner = items[--count];
            owner->next_ready = shared.surplus;
            shared.surplus = owner;
        }
        shared.lock.unlock();
        closed = true;
    }
};

thread_local thread_supply mine;

}  // namespace

result_owner *take()
{
    thread_supply &s = mine;
    // A glance without the lock saves taking it when the shared supply is empty.
    if (s.count == 0 && !s.closed &&
        (__atomic_load_n(&shared.count, __ATOMIC_RELAXED) > 0 ||
         __atomic_load_n(&shared.surplus, __ATOMIC_RELAXED) != nullptr)) {
        shared.lock.lock();
        // The surplus first: it is what the shared supply holds beyond its bound.
        for (; s.count < batch && shared.surplus != nullptr; shared.surplus = shared.surplus->next_ready)
            s.items[s.count++] = shared.surplus;
        move(shared.items, shared.count, s.items, s.count, batch - s.count);
        shared.lock.unlock();
    }
    return s.count > 0 ? s.items[--s.count] : nullptr;
}

bool give(result_owner *owner)
{
    thread_supply &s = mine;
    if (s.closed)
        return false;
    if (s.count == thread_capacity) {
        shared.lock.lock();
        move(s.items, s.count, shared.items, shared.count, std::min(batch, shared_capacity - shared.count));
        shared.lock.unlock();
        if (s.count == thread_capacity)
            return false;
    }
    s.items[s.count++] = owner;
    return true;
}

int room() { return mine.closed ? 0 : thread_capacity - mine.count; }

result_owner *take_surplus()
{
    if (__atomic_load_n(&shared.surplus, __ATOMIC_RELAXED) == nullptr)
        return nullptr;
    shared.lock.lock();
    result_owner *surplus = shared.surplus;
    shared.surplus = nullptr;
    shared.lock.unlock();
    return surplus;
}

}  // namespace zelkon::supply

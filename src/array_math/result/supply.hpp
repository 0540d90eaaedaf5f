// The supplies of ready owners: result objects made under the interpreter lock and kept,
// alive and private, for the next result. Nothing here calls the interpreter or takes its
// lock; a thread takes and gives from a supply of its own, and only its batches of
// refills and spills pass through the shared one, under a lock of its own.
#pragma once

namespace zelkon {

struct result_owner;

namespace supply {

// This thread's supply holds at most this many; a refill or spill moves half of it.
constexpr int thread_capacity = 32;
constexpr int batch = thread_capacity / 2;
// The shared supply, which the threads' batches pass through and exiting threads leave
// their owners in.
constexpr int shared_capacity = 512;

// A ready owner of this thread's supply, refilled from the shared one (its surplus
// first); null when both are empty.
result_owner *take();

// Puts a ready owner into this thread's supply, spilling a batch to the shared one when
// it is full; false when both are full.
bool give(result_owner *owner);

// How many ready owners this thread's supply can take without spilling.
int room();

// What exited threads left beyond the shared supply's bound, linked through
// result_owner::next_ready, for the lock's holder to destroy; null if nothing.
result_owner *take_surplus();

}  // namespace supply
}  // namespace zelkon

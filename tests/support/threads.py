"""Threads released together at a barrier, so that the kernels really run at once."""
import threading


def run_at_once(count, work):
    """Runs work(t) for t in range(count) on `count` threads started together; returns
    the results in order, and re-raises the first exception a thread met."""
    barrier = threading.Barrier(count)
    results, errors = [None] * count, []

    def run(t):
        barrier.wait()
        try:
            results[t] = work(t)
        except BaseException as e:  # reported to the test below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results

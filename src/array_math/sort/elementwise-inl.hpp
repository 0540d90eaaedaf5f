// The element-by-element pieces of the sorts, written once: the depth-limit heapsort
// and the move of NaNs behind the numbers. Included inside the namespace of the code that
// uses them, so that they are compiled for the level of that code; includes nothing
// itself (no include guard).
//
// Elements are reached by index through `x`, which gives x[i] and x.set(i, value): a
// strided view of the kernels, or elements_at over a plain array.

template <class T>
struct elements_at {
    T *a;
    T operator[](std::size_t i) const { return a[i]; }
    void set(std::size_t i, const T &value) const { a[i] = value; }
};

// Sorts x[0, n) in place by `less`: O(n log n) on any input, allocates nothing, and
// touches only those n elements.
template <class Elements, class Less>
void heapsort(const Elements &x, std::size_t n, Less less)
{
    auto sift_down = [&x, less](std::size_t root, std::size_t end) {
        const auto value = x[root];
        while (2 * root + 1 < end) {
            std::size_t child = 2 * root + 1;
            if (child + 1 < end && less(x[child], x[child + 1]))
                ++child;
            if (!less(value, x[child]))
                break;
            x.set(root, x[child]);
            root = child;
        }
        x.set(root, value);
    };
    for (std::size_t start = n / 2; start-- > 0;)
        sift_down(start, n);
    for (std::size_t end = n; end-- > 1;) {
        const auto top = x[0];
        x.set(0, x[end]);
        x.set(end, top);
        sift_down(0, end);
    }
}

// Moves the NaNs of the doubles x[from, n) behind every number there, x[0, from) being
// numbers already; returns how many numbers x[0, n) holds.
template <class Elements>
std::size_t move_nans_last(const Elements &x, std::size_t n, std::size_t from = 0)
{
    std::size_t kept = from;
    for (std::size_t i = from; i < n; ++i) {
        const double v = x[i];
        if (v == v) {
            x.set(i, x[kept]);
            x.set(kept++, v);
        }
    }
    return kept;
}

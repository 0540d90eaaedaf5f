// Reading optional-argument records: a null record, or a count of 0 or less, gives every
// default; a count of k gives the first k fields.
#pragma once

namespace zelkon {

struct tolerances {
    double rtol = 1e-5;
    double atol = 1e-8;
};

// The four tolerance records share one layout: count 1 reads rtol only.
template <class Record>
tolerances resolve_tolerances(const Record *record)
{
    tolerances t;
    if (record != nullptr && record->__pyx_n > 0) {
        t.rtol = record->rtol;
        if (record->__pyx_n > 1)
            t.atol = record->atol;
    }
    return t;
}

template <class Record>
double resolve_order(const Record *record)
{
    return record != nullptr && record->__pyx_n > 0 ? record->order : 2.0;
}

template <class Record>
bool resolve_reverse(const Record *record)
{
    return record != nullptr && record->__pyx_n > 0 && record->reverse != 0;
}

}  // namespace zelkon

// The export table (__pyx_capi__) and the binding of entries from another module.
#pragma once

#include "py_ref.hpp"
#include "zelkon_ops.h"

#include <cstddef>

namespace zelkon {

struct export_entry {
    const char *name;
    const char *signature;  // static storage: it names the capsule for the process's life
    void *address;
};

// One export_entry from a row of the interface's entry lists. The cast only compiles if
// the kernel named `field` has exactly the C type its signature string spells.
#define ZELKON_EXPORT_ENTRY(field, name, ret, params) \
    {name, ZELKON_OPS_SIGNATURE(ret, params), reinterpret_cast<void *>(static_cast<zelkon_ops_##field##_fn>(field))},

// The module's __pyx_capi__, made and set if the module has none; null with the error set.
py_ref export_table(PyObject *module);

// The context of every capsule this package makes: the entry's address mixed with a fixed
// key. A capsule made elsewhere has no context (PyCapsule_New's) or another one, so a
// binder can tell this package's entries from stand-ins by comparing two numbers,
// without reading through a context it did not make.
void *export_tag(const void *address);

// Adds one capsule to the table.
bool add_export(PyObject *table, const export_entry &entry);

// Reads the table once, so that no failure part-way can replace the entries added so far.
template <std::size_t N>
bool add_exports(PyObject *module, const export_entry (&entries)[N])
{
    py_ref table = export_table(module);
    if (!table)
        return false;
    for (const export_entry &entry : entries)
        if (!add_export(table.get(), entry))
            return false;
    return true;
}

// Binds `name` of `module` into *place if its capsule's name is `signature`, byte for
// byte; fails with ImportError or TypeError. Compiled callers bind through the same routine.
template <class Function>
bool bind_entry(PyObject *module, const char *name, const char *signature, Function *place)
{
    return zelkon_ops_bind_entry(module, name, signature, place) == 0;
}

// Whether `name` of `module`, bound at `address`, is this package's own entry: its capsule
// carries export_tag(address). False for a stand-in, and when the look-up fails (its
// error cleared: the entry is then used like a stand-in's).
bool is_own_entry(PyObject *module, const char *name, const void *address);

}  // namespace zelkon

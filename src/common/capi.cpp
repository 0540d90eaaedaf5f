#include "capi.hpp"

#include "py_ref.hpp"

#include <cstdint>

namespace zelkon {

void *export_tag(const void *address)
{
    constexpr std::uintptr_t key = 0x7A656C6B6F6E6F70u;  // "zelkonop"
    return reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(address) ^ key);
}

py_ref export_table(PyObject *module)
{
    py_ref table = py_ref::steal(PyObject_GetAttrString(module, "__pyx_capi__"));
    if (table)
        return table;
    // Only a missing attribute means "no table yet": any other failure (out of memory
    // above all) must not put an empty table over the one built so far.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return table;
    PyErr_Clear();
    table = py_ref::steal(PyDict_New());
    if (table && PyObject_SetAttrString(module, "__pyx_capi__", table.get()) < 0)
        return py_ref();
    return table;
}

bool add_export(PyObject *table, const export_entry &entry)
{
    py_ref capsule = py_ref::steal(PyCapsule_New(entry.address, entry.signature, nullptr));
    // Fails when an existing __pyx_capi__ is not a dictionary.
    return capsule && PyCapsule_SetContext(capsule.get(), export_tag(entry.address)) == 0 &&
           PyDict_SetItemString(table, entry.name, capsule.get()) == 0;
}

bool is_own_entry(PyObject *module, const char *name, const void *address)
{
    py_ref table = py_ref::steal(PyObject_GetAttrString(module, "__pyx_capi__"));
    PyObject *capsule = table && PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;
    const bool own = capsule != nullptr && PyCapsule_CheckExact(capsule) &&
                     PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)) == address &&
                     PyCapsule_GetContext(capsule) == export_tag(address);
    PyErr_Clear();
    return own;
}

}  // namespace zelkon

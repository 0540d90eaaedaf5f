#include "capi.hpp"

#include "py_ref.hpp"

namespace zelkon {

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
    return capsule && PyDict_SetItemString(table, entry.name, capsule.get()) == 0;
}

}  // namespace zelkon

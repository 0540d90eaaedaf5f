#include "capi.hpp"

#include "py_ref.hpp"

namespace zelkon {

bool add_export(PyObject *module, const export_entry &entry)
{
    py_ref table = py_ref::steal(PyObject_GetAttrString(module, "__pyx_capi__"));
    if (!table) {
        PyErr_Clear();
        table = py_ref::steal(PyDict_New());
        if (!table || PyObject_SetAttrString(module, "__pyx_capi__", table.get()) < 0)
            return false;
    }
    py_ref capsule = py_ref::steal(PyCapsule_New(entry.address, entry.signature, nullptr));
    // Fails when an existing __pyx_capi__ is not a dictionary.
    return capsule && PyDict_SetItemString(table.get(), entry.name, capsule.get()) == 0;
}

}  // namespace zelkon

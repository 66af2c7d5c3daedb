#pragma once
// Registers a class with wxWidgets' run-time class information under a
// name of our choosing (wxIMPLEMENT_DYNAMIC_CLASS takes the name from the
// written class): a few classes are known to resource files by their name
// without namespace. The class declares wxDECLARE_DYNAMIC_CLASS.

#include <wx/object.h>

#define PANELI_IMPLEMENT_DYNAMIC_CLASS_NAMED(Name, Class, Base)                                              \
  wxObject* Class::wxCreateObject() { return new Class; }                                                   \
  wxClassInfo Class::ms_classInfo(wxT(Name), &Base::ms_classInfo, nullptr, static_cast<int>(sizeof(Class)), \
                                  Class::wxCreateObject);                                                   \
  wxClassInfo* Class::GetClassInfo() const { return &Class::ms_classInfo; }

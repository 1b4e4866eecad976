// Field setters of system objects: compare first, so an equal value starts no
// change and notifies nobody; otherwise assign inside the object's own bracket.
#pragma once

namespace vorlak {

// A configuration field: assigned between BeginChange and EndChange.
template <class Obj, class T, class V>
void SetConfigField(Obj& obj, T& field, const V& value) {
    if (field == value) return;
    obj.BeginChange();
    field = value;
    obj.EndChange();
}

// A status field: assigned between BeginStatusChange and EndStatusChange.
template <class Obj, class T, class V>
void SetStatusField(Obj& obj, T& field, const V& value) {
    if (field == value) return;
    obj.BeginStatusChange();
    field = value;
    obj.EndStatusChange();
}

}  // namespace vorlak

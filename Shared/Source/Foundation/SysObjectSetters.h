// Field setters of system objects: compare first, so an equal value starts no
// change and notifies nobody; otherwise assign inside the object's own bracket.
// And the update brackets that gather several changes into one notice.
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

// Runs body between BeginUpdate and EndUpdate; when body raises, the update is
// cancelled and the exception goes on.
template <class Obj, class F>
void RunUpdate(Obj& obj, F&& body) {
    obj.BeginUpdate();
    try {
        body();
    } catch (...) {
        obj.CancelUpdate();
        throw;
    }
    obj.EndUpdate();
}

// The same with BeginStatusUpdate, CancelStatusUpdate and EndStatusUpdate.
template <class Obj, class F>
void RunStatusUpdate(Obj& obj, F&& body) {
    obj.BeginStatusUpdate();
    try {
        body();
    } catch (...) {
        obj.CancelStatusUpdate();
        throw;
    }
    obj.EndStatusUpdate();
}

}  // namespace vorlak

// libFuzzer target: value and read limits as a node takes them: a Variant of
// any code from the core's binary form, and a limit text as a database
// column gives it. Oracles: a refused limit raises the exact text with the
// value and changes nothing; NaN and infinities are refused; a node's
// out-of-limits flag always agrees with the limits it holds.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Database/DBUtils.h"
#include "Foundation/BaseProtocol.h"
#include "ServerNode.h"

using namespace vorlak;

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
std::string Text(const Variant& v) {
    try {
        return v.AsString();
    } catch (const std::exception&) {
        return std::string();
    }
}
bool Same(const Variant& a, const Variant& b) {
    return a.Type() == b.Type() && (a.IsNullOrEmpty() || Text(a) == Text(b));
}
bool Outside(const Variant& value, const Variant& lo, const Variant& hi) {
    if (value.IsNullOrEmpty()) return !lo.IsNull();  // Null counts as the lowest
    double x = value.AsDouble();
    return (!lo.IsNull() && x < lo.AsDouble()) || (!hi.IsNull() && x > hi.AsDouble());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t which = data[0] % 4;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    Variant v;
    if (which == 3) {
        // a limit text from a database column, read as the node's reader reads it
        try {
            v = Variant(Variant(rest).AsDouble());
        } catch (const std::exception&) {
            return 0;
        }
    } else {
        try {
            TBufferProtocol in(rest);
            v = in.ReadVariant();
        } catch (const std::exception&) {
            return 0;
        }
    }
    auto node = TCustomSysObject::CreateLocalStatus<TServerNode>();
    node->SetId(1);
    node->SetValueMax(Variant(100.0));
    node->SetStatus(uint8_t(nsEnabled | nsValid), Variant(50.0));
    const Variant oldMin = node->ValueMin(), oldMax = node->ValueMax(), oldTrigger = node->TriggerLimit();
    bool finite = v.IsNull() || ((v.Type() == varSingle || v.Type() == varDouble || v.Type() == varCurrency) &&
                                 std::isfinite(v.AsDouble()));
    try {
        if (which == 1)
            node->SetTriggerLimit(v);
        else if (which == 2)
            node->SetValueMax(v);
        else
            node->SetValueMin(v);
        if (which != 1) Check(finite);
    } catch (const EDisplayError& e) {
        std::string shown = Text(v).c_str();  // the message is formatted from a C string
        std::string expect = which == 1 ? "Invalid out-of-bounds read limit - \"" + shown + "\""
                                        : "Invalid value limit - \"" + shown + "\"";
        Check(e.what() == expect);
        Check(Same(node->ValueMin(), oldMin) && Same(node->ValueMax(), oldMax) &&
              Same(node->TriggerLimit(), oldTrigger));
        if (which != 1) Check(!finite);
    }
    Check(bool(node->StatusFlags() & nsOutOfLimits) == Outside(node->Value(), node->ValueMin(), node->ValueMax()));
    return 0;
}

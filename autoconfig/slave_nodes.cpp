// The codes of the FMMU and sync manager types of the slave nodes.
#include "autoconfig/slave_nodes.h"

#include <cstring>
#include <iterator>

namespace tarn::autoconf {

namespace {

// One row ties a type's text to its FMMU code and its sync manager code, so all four look-ups
// below read the same table, in either direction.
struct TypeName {
    const char* text;
    std::uint32_t fmmu; // 0: no FMMU type
    std::uint32_t sm;   // 0: no sync manager type
};

constexpr TypeName kTypes[] = {
    {"Outputs", kTypeOutputs, kTypeOutputs},
    {"Inputs", kTypeInputs, kTypeInputs},
    {"MBoxState", kTypeMailboxState, 0},
    {"MBoxOut", 0, kTypeMailboxOut},
    {"MBoxIn", 0, kTypeMailboxIn},
    {"DynamicOutputs", kTypeDynamicOutputs, kTypeDynamicOutputs},
    {"DynamicInputs", kTypeDynamicInputs, kTypeDynamicInputs},
};

// The match is exact, including case; null and unknown texts both give null.
const TypeName* by_text(const char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    for (const TypeName& type : kTypes) {
        if (std::strcmp(type.text, text) == 0) {
            return &type;
        }
    }
    return nullptr;
}

} // namespace

// The 0 covers unknown texts as well as known ones without an FMMU type, such as "MBoxOut".
std::uint32_t fmmu_type_code(const char* text)
{
    const TypeName* type = by_text(text);
    return type != nullptr ? type->fmmu : 0;
}

std::uint32_t sm_type_code(const char* text)
{
    const TypeName* type = by_text(text);
    return type != nullptr ? type->sm : 0;
}

const char* fmmu_type_text(std::uint32_t code)
{
    for (const TypeName& type : kTypes) {
        // Without the test for 0, code 0 would match the first row that has no FMMU type and
        // return "MBoxOut".
        if (code != 0 && type.fmmu == code) {
            return type.text;
        }
    }
    return nullptr;
}

const char* sm_type_text(std::uint32_t code)
{
    for (const TypeName& type : kTypes) {
        // Here code 0 would otherwise return "MBoxState".
        if (code != 0 && type.sm == code) {
            return type.text;
        }
    }
    return nullptr;
}

} // namespace tarn::autoconf

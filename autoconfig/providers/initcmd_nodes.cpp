// The init commands of the register generators, written into and removed from the tree.
#include "autoconfig/providers/initcmd_nodes.h"

#include "autoconfig/providers/tree_access.h"

#include <cstring>

namespace tarn::autoconf {

namespace {

// Writes init commands into the tree from InitCmdSpec records and removes them again.
// initcmd_append adds the command node and its optional reference, then writes the fields through
// this helper, which keeps the first failing result and skips later writes, so one check at the
// end is enough. Removal relies on what the append left behind: the reference node below the
// owner, or the Identify text that is compared with the tags.
struct Fields {
    TARN_ENV* env;
    TARN_AUTOCONF_OBJECT* object;
    std::uint32_t command;
    TARN_RESULT result;

    void dword(const char* path, std::uint32_t value)
    {
        if (TARN_SUCCEEDED(result)) {
            result = tree_set_dword(env, object, command, path, value);
        }
    }
    void text(const char* path, const char* value, std::uint32_t index = 0)
    {
        if (TARN_SUCCEEDED(result)) {
            result = tree_set_string(env, object, command, path, value, index);
        }
    }
    void blob(const char* path, std::uint32_t value, std::uint16_t length)
    {
        // The buffer starts as zeros and takes at most four bytes of the value, lowest first:
        // 0x1234 with length 2 gives 34 12, with length 6 it gives 34 12 00 00 00 00. The length
        // must not exceed kInitCmdDataMax, as that many bytes are passed on from this array.
        std::uint8_t data[kInitCmdDataMax] = {};
        for (std::uint32_t i = 0; i < 4 && i < length; ++i) {
            data[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        if (TARN_SUCCEEDED(result)) {
            result = tree_set_blob(env, object, command, path, data, length);
        }
    }
};

} // namespace

TARN_RESULT initcmd_append(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t owner,
                           const InitCmdSpec& spec, bool has_adp, std::uint32_t adp,
                           std::uint32_t* id)
{
    std::uint32_t command = 0;
    TARN_RESULT result = tree_add(env, object, owner, kInitCmd, &command);
    if (TARN_SUCCEEDED(result) && spec.reference != nullptr) {
        // The reference is set before the fields, so a command whose fields fail halfway already
        // has its reference node.
        result = service_call(env, SVC_AUTOCONF_SET_DWORD_REF, object, owner, spec.reference, 0u,
                              command, static_cast<std::uint32_t*>(nullptr));
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // The id is handed out before the fields are written, so the caller also has it when a later
    // write fails. If adding the node or its reference fails, *id is left as it was.
    if (id != nullptr) {
        *id = command;
    }
    Fields f{env, object, command, TARN_S_OK};
    if ((spec.fields & kInitCmdBeforeSlave) != 0) {
        f.dword("BeforeSlave", 1);
    }
    f.dword("Priority", spec.priority);
    f.dword("Retries", spec.retries);
    f.text("Requires", "cycle");
    if ((spec.fields & kInitCmdCnt) != 0) {
        f.dword("Cnt", 1);
    }
    f.text("Comment", spec.comment);
    f.text(kIdentify, spec.identify);
    f.dword("Cmd", spec.cmd);
    f.dword("Ado", spec.ado);
    if (has_adp) {
        f.dword(kAdp, adp);
    }
    f.blob("Data", spec.data, spec.data_length);
    const std::size_t letters = std::strlen(spec.transitions);
    // Each pair of letters becomes one Transition node with index t. "IPIB" has four letters: t =
    // 0 gives IP, t = 1 gives IB, and t = 2 stops because 5 is not below 4. A single letter left
    // over at the end is ignored.
    for (std::uint32_t t = 0; 2 * t + 1 < letters; ++t) {
        const char transition[3] = {spec.transitions[2 * t], spec.transitions[2 * t + 1], '\0'};
        f.text("Transition", transition, t);
    }
    if ((spec.fields & kInitCmdValidate) != 0) {
        f.blob("Validate/Data", spec.validate_data, 2);
        f.blob("Validate/DataMask", spec.validate_mask, 2);
        f.dword("Validate/Timeout", spec.validate_timeout);
    }
    return f.result;
}

TARN_RESULT initcmd_remove_reference(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object,
                                     std::uint32_t owner, const char* reference)
{
    std::uint32_t target = 0;
    std::uint32_t node = 0;
    // A failed lookup counts as nothing to remove, so this can be called before a command was ever
    // appended.
    if (TARN_FAILED(service_call(env, SVC_AUTOCONF_GET_DWORD_REF, object, owner, reference, 0u,
                                 &target, &node))) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_AUTOCONF_REMOVE, object, node);
}

TARN_RESULT initcmd_remove_tagged(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t owner,
                                  const char* const* tags, std::uint32_t count)
{
    const std::uint32_t list = tree_find(env, object, owner, kInitCmdList);
    if (list == 0) {
        return TARN_S_OK;
    }
    // The index moves on only past commands that stay, because the loop counts on a removal to
    // move the later ones down. With two tagged commands and then a foreign one, index 0 is
    // removed twice, the third is kept there, and index 1 finds the end.
    for (std::uint32_t i = 0;;) {
        const std::uint32_t command = tree_find(env, object, list, kInitCmdEntry, i);
        if (command == 0) {
            return TARN_S_OK;
        }
        const char* tag = nullptr;
        bool tagged = false;
        if (TARN_SUCCEEDED(tree_get_string(env, object, command, kIdentify, &tag))) {
            for (std::uint32_t t = 0; t < count && !tagged; ++t) {
                tagged = std::strcmp(tag, tags[t]) == 0;
            }
        }
        if (!tagged) {
            ++i;
            continue;
        }
        const TARN_RESULT removed = service_call(env, SVC_AUTOCONF_REMOVE, object, command);
        // Going on after a failed removal would find the same command at the same index again and
        // never end.
        if (TARN_FAILED(removed)) {
            return removed;
        }
    }
}

} // namespace tarn::autoconf

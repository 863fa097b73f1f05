// The loader of the tree's XML dump: the master environment's XML parser in its private mode,
// fed in portions, makes one node per element.
//
// An element's node is made as soon as it is known whole: a node without value at its Type
// attribute, a node with value at its text. Parents precede their children in a dump, so every
// node is appended under the most recent node of its parent's path (the last equally named one at
// every level), which rebuilds the dumped tree; the node takes the id of its Id attribute unless
// another node has it already.
#include "autoconfig/autoconfig_tree.h"
#include "master/xml/xml_services.h"
#include "runtime/events/eventhandler_services.h"

#include <cstring>

namespace {

// First size of the path buffer; keep_path enlarges it for longer paths.
constexpr std::uint32_t kPathStart = 1024;

void raise(TARN_AUTOCONF_OBJECT* object, std::uint32_t code, std::uint32_t p1)
{
    service_call(object->env, SVC_EVENTHANDLER_RAISE, code, p1, 0u, 0u);
}

// TARN_AUTOCONF_NODE_NONE is left out because on_attribute_text deals with it before asking here.
bool known_type(std::uint32_t type)
{
    switch (type) {
    case TARN_AUTOCONF_NODE_DWORD:
    case TARN_AUTOCONF_NODE_SDWORD:
    case TARN_AUTOCONF_NODE_STRING:
    case TARN_AUTOCONF_NODE_BLOB:
    case TARN_AUTOCONF_NODE_ATTRIBUTE:
    case TARN_AUTOCONF_NODE_DWORD_REF:
        return true;
    default:
        return false;
    }
}

// Copies the parser's path into the object's own buffer, which is NUL-terminated for strchr and
// may be written to, as create_element does.
TARN_RESULT keep_path(TARN_AUTOCONF_OBJECT* object, const char* path, std::uint32_t length)
{
    // The extra byte is for the NUL: a path of 1023 characters fits the first buffer, one of 1024
    // makes it grow to 1025.
    if (length + 1u > object->path_size) {
        // The buffer and its size change together and only on success, so the object keeps a
        // matching pair when memory runs out.
        void* block = object->path_buffer;
        service_call(object->env, SVC_MEMORY_REALLOC, static_cast<std::size_t>(length) + 1, &block);
        if (block == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        object->path_buffer = static_cast<char*>(block);
        object->path_size = length + 1;
    }
    std::memcpy(object->path_buffer, path, length);
    object->path_buffer[length] = '\0';
    return TARN_S_OK;
}

// Makes the node of the current element, whose path (without its attribute part) is in the path
// buffer, with the value given (data is taken over). The result is also the object's status.
TARN_RESULT create_element(TARN_AUTOCONF_OBJECT* object, std::uint32_t number, std::uint8_t* data,
                           std::uint32_t length)
{
    // A node without value is made while its Type attribute is being read, so the path still ends
    // in "#Type". Cutting it there leaves the element's path for autoconf_resolve.
    char* const hash = std::strchr(object->path_buffer, '#');
    if (hash != nullptr) {
        *hash = '\0';
    }
    const std::uint32_t type = object->element.type;
    TARN_AUTOCONF_NODE* node = nullptr;
    TARN_RESULT result =
        autoconf_resolve(object, 0, object->path_buffer, 0,
                         TARN_AUTOCONF_PATH_APPEND | TARN_AUTOCONF_PATH_LAST, type, &node);
    if (TARN_SUCCEEDED(result)) {
        if (type != TARN_AUTOCONF_NODE_NONE) {
            result = autoconf_set_value(object, node, type, number, data, length);
            // autoconf_set_value has taken the block over, so the env_free below must not see it.
            // The block is freed there if no node could be made for it.
            data = nullptr;
        }
        // An id of 0 stands for an element without an Id attribute; its node keeps the id it was
        // made with. The Id must have been read by now, which holds for a dump because the open
        // tag writes Id before Type.
        if (object->element.id != 0) {
            autoconf_change_id(object, node, object->element.id);
        }
    }
    env_free(object->env, data);
    object->status = result;
    return result;
}

// The element's text as a fresh NUL-terminated heap copy.
TARN_RESULT read_text(TARN_AUTOCONF_OBJECT* object, std::uint8_t** data, std::uint32_t* length)
{
    // The first call passes no buffer and just asks for the size, so TARN_E_BUFFER_LIMIT is an
    // expected answer here and not a failure.
    std::uint32_t size = 0;
    TARN_RESULT result =
        service_call_upward(object->env, SVC_XML_GET_STRING, static_cast<char*>(nullptr), &size);
    if (result != TARN_E_BUFFER_LIMIT && TARN_FAILED(result)) {
        return result;
    }
    // One zeroed byte more than the reported size leaves room for a NUL. The length handed out is
    // measured with strlen and counts the NUL, so "abc" gives 4.
    auto* text = static_cast<std::uint8_t*>(env_alloc_zeroed(object->env, size + 1u));
    if (text == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::uint32_t room = size + 1u;
    result =
        service_call_upward(object->env, SVC_XML_GET_STRING, reinterpret_cast<char*>(text), &room);
    if (TARN_FAILED(result)) {
        env_free(object->env, text);
        return result;
    }
    *data = text;
    *length = static_cast<std::uint32_t>(std::strlen(reinterpret_cast<char*>(text))) + 1u;
    return TARN_S_OK;
}

// Reads a blob in the same two calls as read_text, one for the size and one for the bytes. The
// caller owns the block on success; on failure nothing is handed out.
TARN_RESULT read_hex(TARN_AUTOCONF_OBJECT* object, std::uint8_t** data, std::uint32_t* length)
{
    std::uint32_t size = 0;
    TARN_RESULT result = service_call_upward(object->env, SVC_XML_GET_HEX_DATA,
                                             static_cast<std::uint8_t*>(nullptr), &size);
    if (result != TARN_E_BUFFER_LIMIT && TARN_FAILED(result)) {
        return result;
    }
    // An empty blob asks for one byte, so the null test below does not depend on what an
    // allocation of size 0 returns. Its length is still taken from the service.
    auto* bytes = static_cast<std::uint8_t*>(env_alloc_zeroed(object->env, size == 0 ? 1 : size));
    if (bytes == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Goes in as the block's size and comes back as the length reported for the blob.
    std::uint32_t room = size;
    result = service_call_upward(object->env, SVC_XML_GET_HEX_DATA, bytes, &room);
    if (TARN_FAILED(result)) {
        env_free(object->env, bytes);
        return result;
    }
    *data = bytes;
    *length = room;
    return TARN_S_OK;
}

// Runs at the start of an element and of an attribute alike; a "#" in the path tells them apart,
// with the attribute's name behind it.
TARN_RESULT on_start(TARN_ENV*, void* context, const char* path, std::uint32_t length)
{
    auto* object = static_cast<TARN_AUTOCONF_OBJECT*>(context);
    if (path == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_RESULT kept = keep_path(object, path, length);
    if (TARN_FAILED(kept)) {
        return kept;
    }
    const char* const hash = std::strchr(object->path_buffer, '#');
    if (hash == nullptr) {
        // A new element begins with no id and no type. Without this an element lacking an Id would
        // try to take the id of the one before it.
        object->element = TARN_AUTOCONF_ELEMENT{};
        return TARN_S_OK;
    }
    // Other attribute names are turned down here, before their text is read.
    if (std::strcmp(hash + 1, "Type") != 0 && std::strcmp(hash + 1, "Id") != 0) {
        raise(object, TARN_AUTOCONF_EVENT_INVALID_ATTRIBUTE, 0);
        return TARN_E_XML_CONTENT;
    }
    return TARN_S_OK;
}

TARN_RESULT on_attribute_text(TARN_AUTOCONF_OBJECT* object, const char* attribute)
{
    if (std::strcmp(attribute, "Id") == 0) {
        // The id is only kept for now; create_element gives it to the node once the node exists.
        return service_call_upward(object->env, SVC_XML_GET_UINT32, &object->element.id);
    }
    if (std::strcmp(attribute, "Type") != 0) {
        raise(object, TARN_AUTOCONF_EVENT_INVALID_ATTRIBUTE, 0);
        return TARN_E_XML_CONTENT;
    }
    std::uint32_t type = 0;
    const TARN_RESULT read = service_call_upward(object->env, SVC_XML_GET_UINT32, &type);
    if (TARN_FAILED(read)) {
        return read;
    }
    // Such a node has no text that on_text could make it from, so it is made here. Its children
    // come later in the dump and need it in place to be appended under it.
    if (type == TARN_AUTOCONF_NODE_NONE) {
        object->element.type = type;
        const TARN_RESULT made = create_element(object, 0, nullptr, 0);
        if (TARN_FAILED(made)) {
            raise(object, TARN_AUTOCONF_EVENT_INVALID_ATTRIBUTE, 0);
        }
        return made;
    }
    if (!known_type(type)) {
        raise(object, TARN_AUTOCONF_EVENT_INVALID_ATTRIBUTE, 0);
        return TARN_E_XML_CONTENT;
    }
    // For a node with a value the type is only remembered; it tells on_text how to read the
    // element's text.
    object->element.type = type;
    return TARN_S_OK;
}

// Receives the texts of attributes and of elements. An attribute's text sets up the current
// element, while an element's text completes it and makes the node.
TARN_RESULT on_text(TARN_ENV*, void* context, const char* path, std::uint32_t length)
{
    auto* object = static_cast<TARN_AUTOCONF_OBJECT*>(context);
    if (path == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The path is kept anew because the buffer may still hold that of the last attribute, such as
    // one ending in "#Type".
    const TARN_RESULT kept = keep_path(object, path, length);
    if (TARN_FAILED(kept)) {
        return kept;
    }
    if (const char* hash = std::strchr(object->path_buffer, '#'); hash != nullptr) {
        return on_attribute_text(object, hash + 1);
    }
    const std::uint32_t type = object->element.type;
    std::uint32_t number = 0;
    std::uint8_t* data = nullptr;
    // The size of a number; read_text and read_hex replace it with the length of their data.
    std::uint32_t size = 4;
    TARN_RESULT result = TARN_S_OK;
    switch (type) {
    case TARN_AUTOCONF_NODE_DWORD:
    case TARN_AUTOCONF_NODE_DWORD_REF:
        result = service_call_upward(object->env, SVC_XML_GET_UINT32, &number);
        break;
    case TARN_AUTOCONF_NODE_SDWORD: {
        std::int32_t value = 0;
        result = service_call_upward(object->env, SVC_XML_GET_INT32, &value);
        // The cast keeps the bits, so -1 is stored as 0xFFFFFFFF, which the dump casts back to
        // "-1".
        number = static_cast<std::uint32_t>(value);
        break;
    }
    case TARN_AUTOCONF_NODE_STRING:
    case TARN_AUTOCONF_NODE_ATTRIBUTE:
        result = read_text(object, &data, &size);
        break;
    case TARN_AUTOCONF_NODE_BLOB:
        result = read_hex(object, &data, &size);
        break;
    default:
        // A node without value has no text; nor has an element that never said its type.
        raise(object, TARN_AUTOCONF_EVENT_INVALID_TYPE, type);
        return TARN_E_XML_CONTENT;
    }
    // Nothing is to be freed here: the readers set data only when they succeed and free their own
    // block when they fail.
    if (TARN_FAILED(result)) {
        return result;
    }
    return create_element(object, number, data, size);
}

} // namespace

TARN_RESULT autoconf_load_start(TARN_AUTOCONF_OBJECT* object)
{
    // The dump, too, marks the object busy, so the tree is not emptied under a cursor that points
    // into it.
    if ((object->flags & TARN_AUTOCONF_FLAG_BUSY) != 0) {
        return TARN_E_BUSY;
    }
    // The loaded tree replaces the old one. Removing relies on autoconf_remove unlinking the node,
    // so that the next child becomes the first. The old tree stays gone even if a later step
    // fails.
    while (object->root.first_child != nullptr) {
        autoconf_remove(object, object->root.first_child);
    }
    TARN_ENV* const env = object->env;
    TARN_RESULT result = service_call_upward(env, SVC_XML_PARSER_CREATE,
                                             reinterpret_cast<std::uintptr_t>(object->queue));
    if (TARN_FAILED(result)) {
        return result;
    }
    // The steps from here on run only while the ones before succeeded; the first failure falls
    // through to the parser's destruction below.
    result = service_call_upward(env, SVC_XML_USE_PRIVATE_HANDLERS);
    if (TARN_SUCCEEDED(result)) {
        result = service_call_upward(env, SVC_XML_SET_START_HANDLER, on_start,
                                     static_cast<void*>(object));
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call_upward(env, SVC_XML_SET_TEXT_HANDLER, on_text, static_cast<void*>(object));
    }
    if (TARN_SUCCEEDED(result)) {
        // Allocated as the last step that can fail, so a failed start has only the parser to undo.
        object->path_buffer = static_cast<char*>(env_alloc_zeroed(env, kPathStart));
        object->path_size = object->path_buffer != nullptr ? kPathStart : 0;
        if (object->path_buffer == nullptr) {
            result = TARN_E_NO_MEMORY;
        }
    }
    if (TARN_FAILED(result)) {
        service_call_upward(env, SVC_XML_PARSER_DESTROY);
        return result;
    }
    object->element = TARN_AUTOCONF_ELEMENT{};
    // Set once everything is in place. The loading flag is what lets autoconf_load_data and
    // autoconf_load_done through and tells autoconf_load_release that there is a parser to
    // destroy.
    object->flags |= TARN_AUTOCONF_FLAG_BUSY | TARN_AUTOCONF_FLAG_LOADING;
    return TARN_S_OK;
}

TARN_RESULT autoconf_load_data(TARN_AUTOCONF_OBJECT* object, const char* data, std::uint32_t length)
{
    if ((object->flags & TARN_AUTOCONF_FLAG_LOADING) == 0) {
        return TARN_E_ABORTED;
    }
    // The 0 at the end says that more may follow; autoconf_load_done passes 1 with no data to end
    // the document. The handlers above run inside this call and make the nodes.
    return service_call_upward(object->env, SVC_XML_PARSE, data, length, std::uint8_t{0});
}

TARN_RESULT autoconf_load_done(TARN_AUTOCONF_OBJECT* object)
{
    if ((object->flags & TARN_AUTOCONF_FLAG_LOADING) == 0) {
        return TARN_E_ABORTED;
    }
    // The document has to be ended before the release, which destroys the parser and frees the
    // path buffer that the handlers write to.
    service_call_upward(object->env, SVC_XML_PARSE, static_cast<const char*>(nullptr), 0u,
                        std::uint8_t{1});
    autoconf_load_release(object);
    return TARN_S_OK;
}

void autoconf_load_release(TARN_AUTOCONF_OBJECT* object)
{
    // Without a load in progress the parser and the busy flag are left alone, since the object may
    // be busy with something else.
    if ((object->flags & TARN_AUTOCONF_FLAG_LOADING) != 0) {
        service_call_upward(object->env, SVC_XML_PARSER_DESTROY);
        object->flags &= ~(TARN_AUTOCONF_FLAG_BUSY | TARN_AUTOCONF_FLAG_LOADING);
    }
    env_free(object->env, object->path_buffer);
    object->path_buffer = nullptr;
    // Size 0 goes with the null pointer, so a later keep_path could not take the buffer for large
    // enough.
    object->path_size = 0;
}

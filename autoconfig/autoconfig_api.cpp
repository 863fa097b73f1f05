// The exports of the autoconfigurator (tarn/tarn_autoconfig.h): thin shells over the module's
// services in the master environment that the handle was registered with.
#include "autoconfig/autoconfig_services.h"
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "tarn/tarn_autoconfig.h"

namespace {

// Args is deduced from the service constant alone: std::type_identity_t keeps the trailing
// arguments out of deduction, so they convert to the types the service declares. Without it, an
// argument of another type, such as a plain nullptr for a uint32_t*, would give a conflicting
// deduction and not compile. A service whose first parameter is not TARN_AUTOCONF_OBJECT* does not
// match, and neither does a wrong number of arguments.
template <std::uint32_t Id, typename... Args>
TARN_RESULT object_call(TARN_HANDLE autoconfigurator,
                        Service<Id, TARN_AUTOCONF_OBJECT*, Args...> service,
                        std::type_identity_t<Args>... args)
{
    // The object pointer is not among the arguments passed here, though the service takes it
    // first: handle_call_record has to supply it from the handle's record, with the kind saying
    // which handles are meant. The service's result goes back to the caller unchanged.
    return handle_call_record(library_root_env(), autoconfigurator,
                              TARN_HANDLE_KIND_AUTOCONFIGURATOR, service, args...);
}

} // namespace

extern "C" {

// There is no autoconfigurator handle yet, so this call starts from the master's handle and cannot
// go through object_call.
TARN_API TARN_RESULT TarnAutoconfiguratorCreate(TARN_HANDLE master, TARN_HANDLE queue,
                                                TARN_HANDLE* autoconfigurator)
{
    // The kind is the master's here, and plain handle_call is used because the service has no
    // object to receive. The queue handle is passed on as a value without being resolved here; the
    // benchmarks pass 0 for it.
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_AUTOCONF_CREATE,
                       queue, autoconfigurator);
}

TARN_API TARN_RESULT TarnAutoconfiguratorDestroy(TARN_HANDLE autoconfigurator)
{
    // With no further arguments Args is empty, so the service's only parameter is the object.
    return object_call(autoconfigurator, SVC_AUTOCONF_DESTROY);
}

TARN_API TARN_RESULT TarnAutoconfiguratorRun(TARN_HANDLE autoconfigurator, uint32_t passes)
{
    // The service takes a signed count, hence the cast: values up to 0x7FFFFFFF arrive unchanged,
    // while 0xFFFFFFFF arrives as -1.
    return object_call(autoconfigurator, SVC_AUTOCONF_RUN, static_cast<std::int32_t>(passes));
}

// The returned TARN_RESULT tells how the call itself went; the object's own status comes
// separately, through the pointer.
TARN_API TARN_RESULT TarnAutoconfiguratorGetStatus(TARN_HANDLE autoconfigurator, uint32_t* flags,
                                                   uint32_t* status)
{
    // Both pointers have the same type, so the compiler would not notice them swapped; keep flags
    // before status, as in the service.
    return object_call(autoconfigurator, SVC_AUTOCONF_GET_STATUS, flags, status);
}

// An id found here can serve as the base of later calls, with paths relative to it. In the
// benchmark's tree, base 0 with "cfg/slave" and index 3 gives the slave set with i = 3, whose
// "Info/PhysAddr" under that id is 1004.
TARN_API TARN_RESULT TarnAutoconfiguratorFindByPath(TARN_HANDLE autoconfigurator, uint32_t base,
                                                    const char* path, uint32_t index, uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_FIND_BY_PATH, base, path, index, id);
}

// Takes an id rather than a base, path and index, so a caller first gets one from a look-up or
// from the id result of a set.
TARN_API TARN_RESULT TarnAutoconfiguratorRemove(TARN_HANDLE autoconfigurator, uint32_t id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_REMOVE, id);
}

// Sets a node that carries no value. The benchmark makes each slave this way and then uses the
// returned id as the base for the slave's fields.
TARN_API TARN_RESULT TarnAutoconfiguratorSetNone(TARN_HANDLE autoconfigurator, uint32_t base,
                                                 const char* path, uint32_t index, uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_SET_NONE, base, path, index, id);
}

// The id result may be left out: the benchmarks pass nullptr when they do not need it.
TARN_API TARN_RESULT TarnAutoconfiguratorSetDword(TARN_HANDLE autoconfigurator, uint32_t base,
                                                  const char* path, uint32_t index, uint32_t value,
                                                  uint32_t* id)
{
    // Index and value are neighbours of the same type, so their order matters and the compiler
    // cannot check it.
    return object_call(autoconfigurator, SVC_AUTOCONF_SET_DWORD, base, path, index, value, id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorGetDword(TARN_HANDLE autoconfigurator, uint32_t base,
                                                  const char* path, uint32_t index, uint32_t* value,
                                                  uint32_t* id)
{
    // Value comes before id, and both are uint32_t*; swapped, they would still compile and the
    // caller would read an id as the value.
    return object_call(autoconfigurator, SVC_AUTOCONF_GET_DWORD, base, path, index, value, id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorSetSdword(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index, int32_t value,
                                                   uint32_t* id)
{
    // A service of its own keeps the sign in the type: -1 reaches it as an int32_t, not as
    // 4294967295.
    return object_call(autoconfigurator, SVC_AUTOCONF_SET_SDWORD, base, path, index, value, id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorGetSdword(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index, int32_t* value,
                                                   uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_GET_SDWORD, base, path, index, value, id);
}

// No length goes with the text, so its end has to be marked by a terminating zero.
TARN_API TARN_RESULT TarnAutoconfiguratorSetString(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index,
                                                   const char* text, uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_SET_STRING, base, path, index, text, id);
}

// Size is passed as a pointer, which lets the service both read the buffer's capacity and report a
// length through it.
TARN_API TARN_RESULT TarnAutoconfiguratorGetString(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index, char* buffer,
                                                   uint32_t* size, uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_GET_STRING, base, path, index, buffer, size,
                       id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorSetStringEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                     const char* path, uint32_t index,
                                                     uint32_t offset, const char* text,
                                                     uint32_t* id)
{
    // Offset follows index directly and has the same type; the order must match the service's
    // parameters.
    return object_call(autoconfigurator, SVC_AUTOCONF_SET_STRING_EX, base, path, index, offset,
                       text, id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorGetStringEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                     const char* path, uint32_t index,
                                                     uint32_t offset, char* buffer, uint32_t* size,
                                                     uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_GET_STRING_EX, base, path, index, offset,
                       buffer, size, id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorSetAttribute(TARN_HANDLE autoconfigurator, uint32_t base,
                                                      const char* path, uint32_t index,
                                                      const char* text, uint32_t* id)
{
    // The argument list is the same as for SetString, so only the service constant makes this an
    // attribute call; a wrong constant would still compile.
    return object_call(autoconfigurator, SVC_AUTOCONF_SET_ATTRIBUTE, base, path, index, text, id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorGetAttribute(TARN_HANDLE autoconfigurator, uint32_t base,
                                                      const char* path, uint32_t index,
                                                      char* buffer, uint32_t* size, uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_GET_ATTRIBUTE, base, path, index, buffer,
                       size, id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorSetAttributeEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                        const char* path, uint32_t index,
                                                        uint32_t offset, const char* text,
                                                        uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_SET_ATTRIBUTE_EX, base, path, index, offset,
                       text, id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorGetAttributeEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                        const char* path, uint32_t index,
                                                        uint32_t offset, char* buffer,
                                                        uint32_t* size, uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_GET_ATTRIBUTE_EX, base, path, index, offset,
                       buffer, size, id);
}

// Data is untyped and may contain zero bytes, so unlike the text setters this one needs an
// explicit length.
TARN_API TARN_RESULT TarnAutoconfiguratorSetBlob(TARN_HANDLE autoconfigurator, uint32_t base,
                                                 const char* path, uint32_t index, const void* data,
                                                 uint32_t length, uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_SET_BLOB, base, path, index, data, length,
                       id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorGetBlob(TARN_HANDLE autoconfigurator, uint32_t base,
                                                 const char* path, uint32_t index, void* buffer,
                                                 uint32_t* size, uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_GET_BLOB, base, path, index, buffer, size,
                       id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorSetBlobEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index,
                                                   uint32_t offset, const void* data,
                                                   uint32_t length, uint32_t* id)
{
    // Offset goes before data and length after it, which keeps these two uint32_t values apart.
    return object_call(autoconfigurator, SVC_AUTOCONF_SET_BLOB_EX, base, path, index, offset, data,
                       length, id);
}

TARN_API TARN_RESULT TarnAutoconfiguratorGetBlobEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index,
                                                   uint32_t offset, void* buffer, uint32_t* size,
                                                   uint32_t* id)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_GET_BLOB_EX, base, path, index, offset,
                       buffer, size, id);
}

// The export keeps nothing between calls, so whatever links the start, the pieces and the end of a
// dump is held behind the services. The reserved value is passed on without a check here.
TARN_API TARN_RESULT TarnAutoconfiguratorSerializationStart(TARN_HANDLE autoconfigurator,
                                                            uint32_t reserved)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_SERIALIZATION_START, reserved);
}

// Size is a plain value here, unlike in the getters, and the count comes back through a separate
// pointer, so the caller's size variable is left alone.
TARN_API TARN_RESULT TarnAutoconfiguratorSerialize(TARN_HANDLE autoconfigurator, char* buffer,
                                                   uint32_t size, uint32_t* written)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_SERIALIZE, buffer, size, written);
}

TARN_API TARN_RESULT TarnAutoconfiguratorSerializationTerminate(TARN_HANDLE autoconfigurator)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_SERIALIZATION_TERMINATE);
}

TARN_API TARN_RESULT TarnAutoconfiguratorLoadStart(TARN_HANDLE autoconfigurator, uint32_t reserved)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_LOAD_START, reserved);
}

// The length travels with the data, so a piece need not end in a zero for this layer.
TARN_API TARN_RESULT TarnAutoconfiguratorLoadData(TARN_HANDLE autoconfigurator, const char* data,
                                                  uint32_t length)
{
    return object_call(autoconfigurator, SVC_AUTOCONF_LOAD_DATA, data, length);
}

TARN_API TARN_RESULT TarnAutoconfiguratorLoadDone(TARN_HANDLE autoconfigurator)
{
    // The result is all that a caller gets back from this step, so it should be checked as well as
    // those of the LoadData calls.
    return object_call(autoconfigurator, SVC_AUTOCONF_LOAD_DONE);
}

} // extern "C"

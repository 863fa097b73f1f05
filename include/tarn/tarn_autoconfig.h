/* The autoconfigurator: a typed configuration tree per master, the runs that fill it, and its XML
 * dump. Pure C.
 *
 * A master has at most one autoconfigurator object (TarnAutoconfiguratorCreate); its handle names
 * it in every other function. The object owns a tree of nodes, each with a name, an id (unique in
 * the object, 0 is the root) and at most one value of the types below. A node is addressed by a
 * base node id and a path relative to it: segments joined by "/" ("cfg/slave/Info/PhysAddr"), the
 * last one optionally followed by "#" and an attribute name ("cfg/slave#name"), and an index that
 * picks among equally named nodes of the last segment (0 the first). A segment holds at most 127
 * characters. An empty path names the base node itself.
 *
 * Setters create what the path names when it is missing (the last segment only at the index that
 * follows the existing ones); getters never create. A node with children takes no value, a node
 * with a value only children without value or attributes, and a value keeps its type once set.
 *
 * A run (TarnAutoconfiguratorRun) is a series of passes in which the autoconfigurator's providers
 * look at what changed in the tree in the pass before and add to it; it ends when a pass changes
 * nothing, when its pass budget is spent or at the first error, which becomes the object's status.
 * An object created with an application's sync queue runs there: Run answers 7 at once and the
 * run proceeds whenever that queue is processed. Without a queue Run blocks until the run ended.
 *
 * Every function answers 0x8044 while the library is not started and 0x8047 for a handle that
 * names no autoconfigurator (Create: no master). Texts and blobs the getters return in place
 * belong to the tree and stay valid only until their node changes. */
#ifndef TARN_AUTOCONFIG_H
#define TARN_AUTOCONFIG_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Node value types. */
#define TARN_AUTOCONF_NODE_NONE 0u       /* no value: a node that groups children */
#define TARN_AUTOCONF_NODE_DWORD 8u      /* unsigned 32-bit number */
#define TARN_AUTOCONF_NODE_SDWORD 9u     /* signed 32-bit number */
#define TARN_AUTOCONF_NODE_STRING 13u    /* text */
#define TARN_AUTOCONF_NODE_BLOB 36u      /* bytes */
#define TARN_AUTOCONF_NODE_ATTRIBUTE 50u /* text, an attribute of its parent */
#define TARN_AUTOCONF_NODE_DWORD_REF 51u /* the id of another node, which this node owns */

/* Flags of TarnAutoconfiguratorGetStatus. */
#define TARN_AUTOCONF_FLAG_STARTED 0x01u     /* a pass has started since the creation */
#define TARN_AUTOCONF_FLAG_MODIFIED 0x02u    /* the tree changed in the current pass */
#define TARN_AUTOCONF_FLAG_BUSY 0x04u        /* a run, load or dump is under way */
#define TARN_AUTOCONF_FLAG_SERIALIZING 0x08u /* a dump is under way */
#define TARN_AUTOCONF_FLAG_LOADING 0x10u     /* a load is under way */

/* The pass budget of a run without limit: until a pass changes nothing. */
#define TARN_AUTOCONF_PASSES_UNLIMITED 0xFFFFFFFFu

/* queue: a sync queue handle on which runs proceed, or 0 for blocking runs; 0x803F when the
 * master has an object already. */
TARN_API TARN_RESULT TarnAutoconfiguratorCreate(TARN_HANDLE master, TARN_HANDLE queue,
                                                TARN_HANDLE* autoconfigurator);
/* 0x803F while a run, load or dump is under way. */
TARN_API TARN_RESULT TarnAutoconfiguratorDestroy(TARN_HANDLE autoconfigurator);
/* passes: 0 or 1 one pass, N at most N, TARN_AUTOCONF_PASSES_UNLIMITED until a pass changes
 * nothing. 0 once a blocking run ended (its outcome is the status), 7 with a sync queue, 0x803F
 * while a run is under way. */
TARN_API TARN_RESULT TarnAutoconfiguratorRun(TARN_HANDLE autoconfigurator, uint32_t passes);
/* The flags above and the status: the result of the last run, dump step or created node. */
TARN_API TARN_RESULT TarnAutoconfiguratorGetStatus(TARN_HANDLE autoconfigurator, uint32_t* flags,
                                                   uint32_t* status);

/* The tree. id (where optional, may be null) receives the id of the node read or written;
 * 0x8002 for a path that names no node (getters) or cannot be made (setters), 0x8027 for a
 * segment of more than 127 characters. */
TARN_API TARN_RESULT TarnAutoconfiguratorFindByPath(TARN_HANDLE autoconfigurator, uint32_t base,
                                                    const char* path, uint32_t index, uint32_t* id);
/* Removes the node with its subtree and the nodes its references own. */
TARN_API TARN_RESULT TarnAutoconfiguratorRemove(TARN_HANDLE autoconfigurator, uint32_t id);
TARN_API TARN_RESULT TarnAutoconfiguratorSetNone(TARN_HANDLE autoconfigurator, uint32_t base,
                                                 const char* path, uint32_t index, uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorSetDword(TARN_HANDLE autoconfigurator, uint32_t base,
                                                  const char* path, uint32_t index, uint32_t value,
                                                  uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorGetDword(TARN_HANDLE autoconfigurator, uint32_t base,
                                                  const char* path, uint32_t index, uint32_t* value,
                                                  uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorSetSdword(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index, int32_t value,
                                                   uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorGetSdword(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index, int32_t* value,
                                                   uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorSetString(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index,
                                                   const char* text, uint32_t* id);
/* size: in, the buffer's size; out, the text's length with its NUL. 0x8027 (nothing copied)
 * when the buffer is smaller; a null buffer with size 0 asks for the length. */
TARN_API TARN_RESULT TarnAutoconfiguratorGetString(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index, char* buffer,
                                                   uint32_t* size, uint32_t* id);
/* Writes the text (without its NUL) at the offset, growing the value as needed. */
TARN_API TARN_RESULT TarnAutoconfiguratorSetStringEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                     const char* path, uint32_t index,
                                                     uint32_t offset, const char* text,
                                                     uint32_t* id);
/* Copies from the offset at most size bytes; size receives the count. 1 while more follows, 0
 * with the last portion, 0x8805 for an offset at or past the end, 0x8027 with the whole length
 * for a null buffer. */
TARN_API TARN_RESULT TarnAutoconfiguratorGetStringEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                     const char* path, uint32_t index,
                                                     uint32_t offset, char* buffer, uint32_t* size,
                                                     uint32_t* id);
/* path ends in "#" and the attribute name. */
TARN_API TARN_RESULT TarnAutoconfiguratorSetAttribute(TARN_HANDLE autoconfigurator, uint32_t base,
                                                      const char* path, uint32_t index,
                                                      const char* text, uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorGetAttribute(TARN_HANDLE autoconfigurator, uint32_t base,
                                                      const char* path, uint32_t index,
                                                      char* buffer, uint32_t* size, uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorSetAttributeEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                        const char* path, uint32_t index,
                                                        uint32_t offset, const char* text,
                                                        uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorGetAttributeEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                        const char* path, uint32_t index,
                                                        uint32_t offset, char* buffer,
                                                        uint32_t* size, uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorSetBlob(TARN_HANDLE autoconfigurator, uint32_t base,
                                                 const char* path, uint32_t index, const void* data,
                                                 uint32_t length, uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorGetBlob(TARN_HANDLE autoconfigurator, uint32_t base,
                                                 const char* path, uint32_t index, void* buffer,
                                                 uint32_t* size, uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorSetBlobEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index,
                                                   uint32_t offset, const void* data,
                                                   uint32_t length, uint32_t* id);
TARN_API TARN_RESULT TarnAutoconfiguratorGetBlobEx(TARN_HANDLE autoconfigurator, uint32_t base,
                                                   const char* path, uint32_t index,
                                                   uint32_t offset, void* buffer, uint32_t* size,
                                                   uint32_t* id);

/* The XML dump of the root's first child with its subtree: each node an element with the
 * attributes Id and Type and its value (numbers in decimal, blobs in hex, texts in CDATA,
 * attributes as escaped text). Serialize writes the next portion into the buffer and its length
 * into written: 9 while more follows, 0 with the last, 0x8027 when the buffer took nothing. */
TARN_API TARN_RESULT TarnAutoconfiguratorSerializationStart(TARN_HANDLE autoconfigurator,
                                                            uint32_t reserved);
TARN_API TARN_RESULT TarnAutoconfiguratorSerialize(TARN_HANDLE autoconfigurator, char* buffer,
                                                   uint32_t size, uint32_t* written);
TARN_API TARN_RESULT TarnAutoconfiguratorSerializationTerminate(TARN_HANDLE autoconfigurator);
/* A load clears the tree and rebuilds it from such a dump, given in portions of any size; the
 * nodes keep the ids the dump gives them. */
TARN_API TARN_RESULT TarnAutoconfiguratorLoadStart(TARN_HANDLE autoconfigurator, uint32_t reserved);
TARN_API TARN_RESULT TarnAutoconfiguratorLoadData(TARN_HANDLE autoconfigurator, const char* data,
                                                  uint32_t length);
TARN_API TARN_RESULT TarnAutoconfiguratorLoadDone(TARN_HANDLE autoconfigurator);

#ifdef __cplusplus
}
#endif

#endif /* TARN_AUTOCONFIG_H */

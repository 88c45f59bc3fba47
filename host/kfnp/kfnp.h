// Node paths and file-node lists of the host.
//
// A node path names a node inside a file: an ordered list of components, such as the layer
// (Elevation, _ss_4_, Mask). A file-node list names a file together with a node path in it.
// Both are plain wide texts with this syntax:
//
//   file-node-list := '<' file '>' node-path
//   node-path      := ''  |  component ( ':' component )*
//
// Inside a component the characters '\', ':', '<' and '>' are written with a '\' before them;
// inside the file part, '\' and '>' are. Every other character, whatever it is (spaces,
// parentheses, colons of drive letters in the file part, non-ASCII), stands for itself. So
// "Elevation:_ss_4_" is a node path of two components, "<C:\\data\\world (1).zts>Elevation:_ss_4_"
// (each '\' of the file doubled) a file-node list of that node path in C:\data\world (1).zts.
// The empty text is the root node path, of no components; a component may be empty only where
// the path has more than one ("a::b" has an empty middle component).
//
// Every function here that reads a node path also reads a file-node list and then works on
// its node path, so that a name of either form can be handed back to the plug-in.
//
// Texts returned are host-heap texts (ktxt_TextFree, or a KtxtTextU). Functions that can fail
// take an error report as their last argument and record their failure there (malformed
// syntax, a text over the given limit, an index out of range, a null text, no heap), returning
// -1 or null. Malformed syntax is: a '\' at the end of a text or before a character that is
// not escaped in its part, an unescaped '<' or '>' in a node path, a file part without its
// closing '>' or with no file in it. Lengths and limits count code units without the
// terminating zero. Texts are read up to their terminating zero and never past it.
#pragma once

#include <cstdint>

#include "kerrexception.h"
#include "ktxt.h"

extern "C" {

/// Number of components of a node path (or of a file-node list's node path); -1 after a failure.
int32_t kfnp_NodePathLength(const kchar* path, Kerr_ErrorReport* err);

/// The component at index (0 the first, -1 the last, -2 the one before it, ...), unescaped,
/// as a new text; null when the path has no such component (no failure). maxLength is the
/// largest component, in code units, the caller accepts; a longer one is a failure.
kchar* kfnp_NodePathGet(const kchar* path, int32_t maxLength, int32_t index, Kerr_ErrorReport* err);

/// The root node path, of no components. A constant text: not to be freed.
const kchar* kfnp_NodePathRoot(void);

/// A new node path: path with component set at index. An index equal to the number of
/// components appends; a smaller one replaces that component; -1 replaces the last (-2 the one
/// before it, ...). A larger index, or a negative one beyond the first component, is a failure.
/// Given a file-node list, the result is that list with its node path changed (its file kept).
/// maxLength is the largest result, in code units, the caller accepts; a longer result is a
/// failure. An empty component cannot be the only one of a path (the empty text is the root),
/// so a result of one empty component is a failure too.
kchar* kfnp_NodePathSet(const kchar* path, const kchar* component, int32_t maxLength, int32_t index,
                        Kerr_ErrorReport* err);

/// Parts of a file-node list that kfnp_FileNodeListSet can set; `parts` is a mask of them.
enum {
    KFNP_PART_FILE = 31,       ///< the file (device, folder, name, extension, version): 0x1F
    KFNP_PART_NODEPATH = 448,  ///< the node path (its components): 0x1C0
};

/// A new file-node list from list (null or empty: an empty list) with one part set from text.
///  - parts KFNP_PART_FILE: text is a file path, stored as it is; the list's node path is kept.
///  - parts KFNP_PART_NODEPATH: text is a node path (or a file-node list, whose node path is
///    taken); its components replace the list's components from `component` on (0: all).
/// `entry` selects the file of the list; lists of this host hold one file, so it must be 0.
/// `component` is -1 with KFNP_PART_FILE (no component is touched). The list must have a file
/// before a node path is set into it.
kchar* kfnp_FileNodeListSet(const kchar* list, const kchar* text, int32_t parts, int32_t entry,
                            int32_t component, Kerr_ErrorReport* err);

/// The file of a file-node list as a new text; null when the text has no file part.
kchar* kfnp_FileNodeListGetFile(const kchar* list, Kerr_ErrorReport* err);

/// The node path of a file-node list (or the node path itself) as a new text.
kchar* kfnp_FileNodeListGetNodePath(const kchar* list, Kerr_ErrorReport* err);
}

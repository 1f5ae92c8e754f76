/*
 * Where one folder lies against another, for the checks that keep a
 * program's folders apart (a build's folders, the cache folder, a copy's
 * destination): by name, the links of the part that exists followed and
 * the rest compared as text (a folder need not exist yet), and as files,
 * so that a folder reached by another name (a bind mount, a case-folding
 * file system) is still found.
 */
#ifndef OSTEVIN_FOLDER_RELATION_H
#define OSTEVIN_FOLDER_RELATION_H

namespace ostevin {

enum class FolderRelation {
    apart,  /* neither is the other nor lies inside it */
    same,   /* one folder */
    inside, /* folder lies inside outer, at any depth */
};

/* Where folder lies against outer (around it: folder_relation(outer,
 * folder) is inside). */
FolderRelation folder_relation(const char *folder, const char *outer);

/* Where folder lies against other, looked at both ways: the check that
 * keeps two folders apart, whichever holds the other. */
enum class FolderNesting {
    apart,  /* neither holds the other */
    same,   /* one folder */
    inside, /* folder lies inside other */
    around, /* other lies inside folder */
};
FolderNesting folder_nesting(const char *folder, const char *other);

}  // namespace ostevin

#endif

/*
 * Each change reads the whole list from the settings, edits it and writes it back; nothing is held
 * in memory between calls.
 */
#include "window/RecentDocuments.h"

#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"

namespace recentDocuments {

QStringList list()
{
    return defaults::object(kKey).toStringList();
}

void add(const QString& path)
{
    if (path.isEmpty())
        return;
    QStringList paths = list();
    paths.removeAll(path);
    paths.prepend(path);
    defaults::setObject(kKey, paths.mid(0, kMost));
}

void clear()
{
    defaults::remove(kKey);
}

QStringList menuTitles(const QStringList& paths)
{
    QStringList names;
    for (const QString& p : paths)
        names.append(fsutil::lastPathComponent(p));
    QStringList out;
    // Titles keep the order of `paths`: /a/x.mov and /b/x.mov both show whole, /a/y.mov shows as
    // y.mov.
    for (int i = 0; i < paths.size(); ++i)
        out.append(names.count(names[i]) > 1 ? paths[i] : names[i]);
    return out;
}

}  // namespace recentDocuments

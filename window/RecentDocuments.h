#pragma once
// The items diagnosed lately, most recent first, for File > Open Recent. Kept
// in the user's settings, so every window and every later session shares them.
#include <QString>
#include <QStringList>

namespace recentDocuments {
inline const QString kKey = QStringLiteral("RecentDocuments");
constexpr int kMost = 10;

QStringList list();
// Puts `path` first (once); the oldest beyond kMost are forgotten.
void add(const QString& path);
void clear();
// How the menu names each item: its file name, or its whole path where two
// items share a name.
QStringList menuTitles(const QStringList& paths);
}  // namespace recentDocuments

#pragma once
#include <QByteArray>
#include <QFile>
#include <QString>

// Writes `bytes` to `path`, creating or replacing the file.
inline bool writeTestFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

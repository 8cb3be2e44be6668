#pragma once
// XML property lists (the standard plist 1.0 DTD).
//
// Values map to QVariant as:
//   string  <-> QString            integer <-> qint64 (quint64 above the signed range)
//   real    <-> double (float, too, when writing)
//   true/false <-> bool            date    <-> QDateTime (UTC, second precision)
//   data    <-> QByteArray         array   <-> QVariantList (QStringList when writing)
//   dict    <-> QVariantMap (a Record or a RecordList, too, when writing)
// Writing also takes int, uint, qint64, quint64, float. Anything else cannot be written.
#include <QByteArray>
#include <QString>
#include <QVariant>

namespace plist {

// Parses a whole document. On malformed or hostile input answers an invalid
// QVariant and sets *error to a one-line reason; never a partial value.
QVariant parse(const QByteArray& xml, QString* error = nullptr);

// Serialises a value as a document in the usual layout (tab indentation).
// Answers an empty array and sets *error when the value holds something that a
// property list cannot hold.
QByteArray serialize(const QVariant& value, QString* error = nullptr);

// File forms. readFile refuses files over 256 MiB. writeFile is atomic: the old
// file stays whole until the new one is complete.
QVariant readFile(const QString& path, QString* error = nullptr);
bool writeFile(const QString& path, const QVariant& value, QString* error = nullptr);

}  // namespace plist

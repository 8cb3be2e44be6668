#pragma once
// User defaults, kept by QSettings under the organisation "Kestrova" with the
// system's own key names.
#include <QString>
#include <QVariant>

namespace DefaultsKey {
inline const QString KestrovaFolder = QStringLiteral("KestrovaFolder");
inline const QString StartingPoint = QStringLiteral("StartingPoint");
inline const QString SectorSift = QStringLiteral("SectorSift");
inline const QString Tinker = QStringLiteral("Tinker");
inline const QString lTinker = QStringLiteral("lTinker");
inline const QString AnyGoodFile = QStringLiteral("AnyGoodFile");
inline const QString HideStartingPoint = QStringLiteral("HideStartingPoint");
inline const QString SafariWarning = QStringLiteral("SafariWarning");
inline const QString SliceStop = QStringLiteral("SliceStop");
inline const QString currentProfile = QStringLiteral("currentProfile");
inline const QString profilePage = QStringLiteral("profilePage");
inline const QString currentBitrate = QStringLiteral("currentBitrate");
inline const QString SkipZip = QStringLiteral("SkipZip");
inline const QString SkipContainer = QStringLiteral("SkipContainer");
inline const QString KeepVideo = QStringLiteral("KeepVideo");
// The stages one after the other, none started ahead (the results are the same).
inline const QString SequentialStages = QStringLiteral("SequentialStages");
inline const QString UploadProblems = QStringLiteral("UploadProblems");
inline const QString ftpURL = QStringLiteral("ftpURL");
inline const QString pathOfLastRequest = QStringLiteral("pathOfLastRequest");
inline const QString paidRepair = QStringLiteral("paidRepair");
// Where ffmpeg is, when it is not the one on PATH.
inline const QString FFmpegPath = QStringLiteral("FFmpegPath");
}  // namespace DefaultsKey

namespace defaults {
bool contains(const QString& key);
QVariant object(const QString& key);
// Absent or unreadable values answer NO / "" / 0.
bool boolForKey(const QString& key);
QString stringForKey(const QString& key);
qint64 integerForKey(const QString& key);
void setObject(const QString& key, const QVariant& value);
void remove(const QString& key);
}  // namespace defaults

/*
 * Reads and writes a case's property lists, checking types on the way in and leaving out entries
 * that do not fit. The file map lies directly in the folder given, findings and scan cases in the
 * upload folder below it. A scan case is a map with a report and its clips: scanCaseDictionary
 * builds it, and scanCaseOf recognises it both in its own file and among the findings of a history
 * entry.
 */
#include "diskscan/CaseFiles.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RecordKeys.h"

#include <QDir>

namespace casefiles {

namespace {

// A property list may hold a number as an integer or a real, so both kinds count; a boolean or a
// number written as text does not.
bool isNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

QString uploadFolder(const QString& folder)
{
    return fsutil::join(folder, QStringLiteral("upload-tmp"));
}

std::optional<ScanCase> scanCaseOf(const QVariant& v)
{
    // toMap gives an empty map for a value of another type, so the lookups can stand in one
    // condition with the type test.
    const QVariantMap m = v.toMap();
    // The ranges need only be present: a case with no clips is still a case, while a finding
    // without the key is none.
    if (v.typeId() != QMetaType::QVariantMap || m.value(FindingStatusKey).typeId() != QMetaType::QString ||
        !m.contains(FindingRangesKey))
        return std::nullopt;
    return ScanCase{m.value(FindingStatusKey).toString(), m.value(FindingRangesKey).toList()};
}

}  // namespace

RecordList readFindings(const QString& path)
{
    RecordList out;
    const QVariant list = plist::readFile(path);
    // A file without a list at its top gives an empty result, just as a list with no valid entry
    // does.
    if (list.typeId() != QMetaType::QVariantList)
        return out;
    for (const QVariant& entry : list.toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap m = entry.toMap();
        const QVariant page = m.value(FindingTemplateKey);
        if (m.value(FindingNameKey).typeId() != QMetaType::QString || !isNumber(m.value(FindingRelevanceKey)))
            continue;
        // The page is optional: a missing key gives an invalid variant and passes, but a page of
        // another type drops the whole finding.
        if (page.isValid() && page.typeId() != QMetaType::QString)
            continue;
        out.append(Record::make(m));
    }
    return out;
}

std::optional<RecordList> readFileMap(const QString& repairSubfolder)
{
    const QVariant map = plist::readFile(fsutil::join(repairSubfolder, QStringLiteral("fileMap.plist")));
    // No list at all is nullopt; a list without a single usable entry is an empty map.
    if (map.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    RecordList entries;
    for (const QVariant& e : map.toList())
        if (e.typeId() == QMetaType::QVariantMap)
            entries.append(Record::make(e.toMap()));
    return entries;
}

bool writeFileMap(const QString& repairSubfolder, const RecordList& map, QString* error)
{
    return plist::writeFile(fsutil::join(repairSubfolder, QStringLiteral("fileMap.plist")), records::toVariantList(map),
                            error);
}

bool writeFindings(const QString& repairSubfolder, const QVariantList& findings, QString* error)
{
    const QString upload = uploadFolder(repairSubfolder);
    // True here means that nothing failed, not that a file was written.
    if (!fsutil::isRealDirectory(upload))
        return true;  // no request under way: nothing to keep for it
    return plist::writeFile(fsutil::join(upload, QStringLiteral("case.plist")), findings, error);
}

QVariantMap scanCaseDictionary(const ScanCase& scanCase)
{
    // Both keys are written even when there are no clips, since scanCaseOf would not know the case
    // again without the ranges key.
    return {{FindingStatusKey, scanCase.report}, {FindingRangesKey, scanCase.clips}};
}

bool writeScanCase(const QString& scanFolder, const ScanCase& scanCase, QString* error)
{
    const QString upload = uploadFolder(scanFolder);
    if (!fsutil::isRealDirectory(upload)) {
        // Whatever else holds the name has to go first: mkpath cannot make a directory where a
        // file stands.
        fsutil::removeTree(upload);
        QDir().mkpath(upload);
    }
    return plist::writeFile(fsutil::join(upload, QStringLiteral("SSFCase.plist")), scanCaseDictionary(scanCase), error);
}

std::optional<ScanCase> readScanCase(const QString& scanFolder)
{
    return scanCaseOf(plist::readFile(fsutil::join(uploadFolder(scanFolder), QStringLiteral("SSFCase.plist"))));
}

std::optional<ScanCase> scanCaseInFindings(const QVariantList& findings)
{
    // Findings that are no scan case leave the result alone: from a case, a plain finding and a
    // second case, the second case is returned.
    std::optional<ScanCase> found;
    for (const QVariant& f : findings)
        if (auto c = scanCaseOf(f))
            found = c;  // the last one, as the window stores it
    return found;
}

}  // namespace casefiles

#pragma once
// The files of a case in its repair subfolder, read and written here only:
// "fileMap.plist" (the file map of a diagnostic), "upload-tmp/case.plist" (its
// findings, for the repair request) and "upload-tmp/SSFCase.plist" (a disk
// scan: its report and its clips). What a file holds that is not a record of
// the right kind is left out; nothing is written outside the folder given.
#include "platform/foundation/Record.h"

#include <QString>
#include <QVariantList>
#include <optional>

namespace casefiles {

// The findings of a result file: records with a text name, a number relevance and
// a text page when they have one.
RecordList readFindings(const QString& path);

// The file map next to a case's result folder; nullopt when there is none.
std::optional<RecordList> readFileMap(const QString& repairSubfolder);
bool writeFileMap(const QString& repairSubfolder, const RecordList& map, QString* error = nullptr);
// Only into an upload folder that is there (the request makes it).
bool writeFindings(const QString& repairSubfolder, const QVariantList& findings, QString* error = nullptr);

// A disk scan's case: the report's text and the clips, row 0 the disk summary.
struct ScanCase {
    QString report;
    QVariantList clips;
};
QVariantMap scanCaseDictionary(const ScanCase& scanCase);
// Makes the upload folder when it is missing (or is a file).
bool writeScanCase(const QString& scanFolder, const ScanCase& scanCase, QString* error = nullptr);
std::optional<ScanCase> readScanCase(const QString& scanFolder);
// The scan's case among the findings of a history entry (the one with a text report and clips).
std::optional<ScanCase> scanCaseInFindings(const QVariantList& findings);

}  // namespace casefiles

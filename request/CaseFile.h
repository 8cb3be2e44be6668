#pragma once
// The staging folder "upload-tmp" of a repair subfolder: what a repair request
// packs besides the sample.
#include <QString>

namespace request {

// The folder's name inside a repair subfolder.
inline const QString kStagingFolder = QStringLiteral("upload-tmp");

// Empties the staging folder of `repairFolder` but for its case files, then
// copies there the diagnostic's logs (the entries named "log...") and the
// history file of the Kestrova Folder, and writes "good.mov", a reference movie
// of the good file when one is given and opens as a movie. Copies that fail are
// left out. False when there is no staging folder.
bool prepareCaseFile(const QString& repairFolder, const QString& kestrovaFolder, const QString& goodFile = {});

// A movie of `movie`'s header only, its media staying in `movie`: false when
// `movie` does not open as one.
bool writeReferenceMovie(const QString& movie, const QString& to);

// "repairInfo.txt" in `folder`, UTF-8, put in place at once.
bool prepareUploadFiles(const QString& folder, const QString& repairInformation);

}  // namespace request

#pragma once
// Record keys and hint kinds shared by every layer. Each constant's value is its
// own name, as stored in property-list files.
#include <QString>

#define KESTROVA_KEY(name) inline const QString name = QStringLiteral(#name);

// Finding records
KESTROVA_KEY(FindingNameKey)
KESTROVA_KEY(FindingTemplateKey)
KESTROVA_KEY(FindingRelevanceKey)
KESTROVA_KEY(FindingLocationsKey)
KESTROVA_KEY(FindingFlagKey)
KESTROVA_KEY(FindingStatusKey)
KESTROVA_KEY(FindingSizeKey)
KESTROVA_KEY(FindingFileNameKey)
KESTROVA_KEY(FindingPrimaryBrandKey)
KESTROVA_KEY(FindingDistributionKey)
KESTROVA_KEY(FindingSummaryKey)
KESTROVA_KEY(FindingNextStepKey)
KESTROVA_KEY(FindingRangesKey)
KESTROVA_KEY(FindingLabelsKey)
KESTROVA_KEY(FindingExtras)
// File map entries
KESTROVA_KEY(FindingImagePathKey)

// History cases
KESTROVA_KEY(HistoryCasesKey)
KESTROVA_KEY(HistoryFileKey)
KESTROVA_KEY(HistoryFindingsKey)
KESTROVA_KEY(HistoryVersionKey)
KESTROVA_KEY(HistoryTimeKey)
KESTROVA_KEY(HistoryStatusKey)

// Kinds of hint
KESTROVA_KEY(VideoFormatItemKey)
KESTROVA_KEY(DimensionsItemKey)
KESTROVA_KEY(VideoFourccItemKey)
KESTROVA_KEY(AudioSubtypeItemKey)
KESTROVA_KEY(AudioBlockItemKey)
KESTROVA_KEY(H264TokenItemKey)
KESTROVA_KEY(TmpH264TokenItemKey)
KESTROVA_KEY(HiRankedGenericItemKey)
KESTROVA_KEY(MidRankedGenericItemKey)
KESTROVA_KEY(TopRankedGenericItemKey)

// Media labels
inline const QString MediaLabelPrefix = QStringLiteral("Media: ");
inline const QString NoMediaLabel = QStringLiteral("Media: -");

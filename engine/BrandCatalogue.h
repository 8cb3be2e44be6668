#pragma once
// The brand catalogue: the cameras, recording applications and media Kestrova
// knows, each with a display name, a Footage Handbook page and a typical bitrate
// from which the recording time of a file is estimated. Loaded once, on first
// use, from the resource "brands" and read-only afterwards, so lookups are safe
// from any thread.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// Keys of a brand entry and of its variants.
namespace BrandKey {
inline const QString fullName = QStringLiteral("fullName");
inline const QString guidePage = QStringLiteral("guidePage");
inline const QString bitrateHi = QStringLiteral("bitrateHi");
inline const QString bitrateLo = QStringLiteral("bitrateLo");
inline const QString variants = QStringLiteral("variants");
inline const QString CanPreview = QStringLiteral("CanPreview");
inline const QString subBrand = QStringLiteral("subBrand");
// Present when a repair of this brand does not call for a good file.
inline const QString needGoodFile = QStringLiteral("needGoodFile");
}  // namespace BrandKey

// One choice of the bitrate browser: a brand, or one variant of it.
struct BitrateProfile {
    QString category;
    QString brand;
    QString subBrand;   // empty for a brand chosen without a variant
    QString guidePage;  // the brand's page (variants share it)
    qint64 bitrate = 0; // kbit/s; 0 when the choice names none
    // "brand" or "brand subBrand": the profile's display name.
    QString displayName() const;
    // [category, brand] or [category, brand, subBrand]: the `currentProfile` default.
    QStringList path() const;
};

class BrandCatalogue {
public:
    // category -> brand -> entry. Empty when the resource is missing or unreadable.
    static const QVariantMap& brands();

    // The entry named exactly `name`; else the entry of the longest brand name
    // that begins `name` ("Canon EOS 5D" finds "Canon EOS", else "Canon").
    static std::optional<QVariantMap> brandWithName(const QString& name);
    // "/category/brand" of the brand `brandWithName` would match; null when none.
    static QString pathForBrand(const QString& name);

    // Seconds that `sizeMB` (10^6 bytes) last at `kbps` (1000 bits/s); 1 for a rate of 0.
    static qint64 secondsForSize(qint64 sizeMB, qint64 kbps);
    // Inverse for the bitrate panel: MB recorded in `seconds` at `kbps`.
    static qint64 sizeForSeconds(qint64 seconds, qint64 kbps);
    // The result-page fragment "N MB (S seconds of <brand>)." or, without a
    // bitrate, "N MB Specify profile" with its stopwatch button.
    static QString bestGuessTimeForBrand(const QString& brand, quint64 bytes);
    // "N MB" up to 1 GiB, "N.N GB" up to 10 GiB, "N GB" above.
    static QString readableDataSize(quint64 bytes);

    // A bitrate given as a number or as a numeric string; 0 when absent or not a number.
    static qint64 bitrateValue(const QVariant& value);
    // The entry's "fullName", or `name` itself when it has none.
    static QString fullNameOf(const QString& name);
    // Text of the guide page of `name` in "FootageHandbook"; "No information found" without one.
    static QString guidePageText(const QString& name);
    // Path of the guide page of `name`; null when the brand or its page is missing.
    static QString guidePagePath(const QString& name);
    // NO only when the entry's "CanPreview" starts with "N".
    static bool canPreview(const QString& name);

    // The bitrate browser's columns, in catalogue order.
    static QStringList categories();
    static QStringList brandsInCategory(const QString& category);
    // The subBrand names of a brand (empty for a leaf brand).
    static QStringList variantsOf(const QString& category, const QString& brand);
    // The profile at [category, brand] or [category, brand, subBrand]; nullopt when none.
    static std::optional<BitrateProfile> profileAtPath(const QStringList& path);

    // The defaults of the bitrate panel: `currentProfile` and `profilePage`
    // are stored together; `currentBitrate` is [profile name, bitrate, size, time].
    static void storeCurrentProfile(const BitrateProfile& profile);
    static std::optional<BitrateProfile> currentProfile();
    static QStringList bitrateResult();
    static void storeBitrateResult(const QStringList& result);

    // Tests only: replace the catalogue by the property list at `path`
    // (an empty path goes back to the resource).
    static void reloadForTesting(const QString& path);
};

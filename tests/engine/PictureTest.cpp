/*
 * Checks the JPEG pictures that generatePhotoFile writes to the images folder: their names, their
 * contents and what is reported about them. A null image makes the analyzer draw a picture of the
 * media name, while a given one is written as it is. RecordingApplication collects the reports
 * from the moment it is constructed, so the tests using it put app_ back as the shared application
 * before their local one is destroyed.
 */
#include "tests/engine/EngineFixture.h"

#include <QFileInfo>
#include <QImageReader>

namespace {

// Records what the disk map is told about each picture.
class RecordingApplication : public HeadlessApplication {
public:
    void reportMediaToDeepScan(const QString& media, const QString& slice, bool hasPreview, float location) override
    {
        // Both strings go in with one arg call, so a percent sign in a media name can't be taken
        // for a later placeholder. The flag comes out as 0 or 1.
        reports << QStringLiteral("%1|%2|%3|%4").arg(media, slice).arg(hasPreview).arg(location);
    }
    QStringList reports;
};

}  // namespace

using Pictures = EngineTest;

TEST_F(Pictures, NamesFollowTheFileLocationMediaAndDescription)
{
    RecordingApplication app;
    Analyzer& a = analyzerFor(path("My Clip.mov"));
    struct Case {
        QString media, description;
        float location;
        QString expected;
    };
    // The location field is the percentage times 10,000, padded to seven digits so that names sort
    // by place: 12.5 gives 0125000. An empty name or a dash becomes no_media and drops the
    // description; spaces and slashes become underscores.
    const Case cases[] = {
        {QStringLiteral("DV PAL"), QStringLiteral("720x576"), 0.5f, QStringLiteral("Kestrova-My_Clip.mov-0005000-DV_PAL-720x576.jpg")},
        {QStringLiteral("H.264"), QString(), 12.5f, QStringLiteral("Kestrova-My_Clip.mov-0125000-H.264-.jpg")},
        {QStringLiteral("-"), QStringLiteral("ignored"), 100, QStringLiteral("Kestrova-My_Clip.mov-1000000-no_media-.jpg")},
        {QString(), QString(), 0, QStringLiteral("Kestrova-My_Clip.mov-0000000-no_media-.jpg")},
        {QStringLiteral("a/b"), QStringLiteral("../x"), 50, QStringLiteral("Kestrova-My_Clip.mov-0500000-a_b-.._x.jpg")},
    };
    for (const Case& c : cases) {
        const QString file = a.generatePhotoFile(c.media, c.description, QImage(), c.location);
        EXPECT_EQ(QFileInfo(file).fileName(), c.expected);
        EXPECT_EQ(QFileInfo(file).absolutePath(), a.imagesFolder());
        EXPECT_EQ(QImageReader(file).format(), QByteArray("jpeg")) << file.toStdString();
    }
    // Reports carry the media name as given, with its space, and not the form used in the file
    // name.
    EXPECT_EQ(app.reports.first(), QStringLiteral("DV PAL|My Clip.mov|0|0.5"));
    EXPECT_EQ(app.reports.at(2), QStringLiteral("no media|My Clip.mov|0|100"));
    ApplicationInterface::setShared(&app_);
}

TEST_F(Pictures, TextPicturesShowTheNameOnTheirBackground)
{
    Analyzer& a = analyzerFor(path("clip.mov"));
    struct Case {
        QString media;
        bool darkBackground;
    };
    for (const Case& c : {Case{QStringLiteral("DV PAL"), false}, Case{QString(), true}}) {
        const QImage picture(a.generatePhotoFile(c.media, QString(), QImage(), 25));
        ASSERT_FALSE(picture.isNull());
        EXPECT_GT(picture.width(), 60);  // the text's width plus 20
        // The corner pixel lies in the margin around the text and so shows the background.
        const bool dark = qGray(picture.pixel(1, 1)) < 60;
        EXPECT_EQ(dark, c.darkBackground);
        // Some pixels differ strongly from the background: the text was drawn.
        int ink = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                ink += std::abs(qGray(picture.pixel(x, y)) - qGray(picture.pixel(1, 1))) > 128;
        EXPECT_GT(ink, 50);
    }
}

TEST_F(Pictures, AGivenImageIsWrittenAsItIs)
{
    RecordingApplication app;
    Analyzer& a = analyzerFor(path("clip.mov"));
    QImage frame(64, 48, QImage::Format_RGB32);
    frame.fill(QColor(200, 30, 30));
    const QImage written(a.generatePhotoFile(QStringLiteral("H.264"), QStringLiteral("64x48"), frame, 37.5f));
    ASSERT_EQ(written.size(), QSize(64, 48));
    // JPEG shifts colours a little, so wide bounds replace equality with 200 and 30.
    EXPECT_GT(qRed(written.pixel(32, 24)), 150);
    EXPECT_LT(qGreen(written.pixel(32, 24)), 80);
    EXPECT_EQ(app.reports, QStringList{QStringLiteral("H.264|clip.mov|1|37.5")});
    ApplicationInterface::setShared(&app_);
}

TEST_F(Pictures, OverlongNamesShortenOnlyTheFileNameField)
{
    // 244 bytes: a legal file name, too long once the picture fields are added.
    const QString longName = QString(120, QChar(0x00e9)) + QStringLiteral(".mov");
    Analyzer& a = analyzerFor(QStringLiteral("/cards/") + longName);  // the file itself need not exist
    const QString file = a.generatePhotoFile(QStringLiteral("DV PAL"), QStringLiteral("720x576"), QImage(), 12.5f);
    const QString name = QFileInfo(file).fileName();
    // Common file systems allow 255 bytes, not characters, in a name, and é takes two bytes in
    // UTF-8.
    EXPECT_LE(name.toUtf8().size(), 255);
    // The lower bound makes sure that no more is cut off than necessary.
    EXPECT_GT(name.toUtf8().size(), 250);
    EXPECT_TRUE(name.startsWith(QStringLiteral("Kestrova-") + QString(10, QChar(0x00e9))));
    EXPECT_TRUE(name.endsWith(QStringLiteral("-0125000-DV_PAL-720x576.jpg")));
    EXPECT_TRUE(QFileInfo::exists(file));
}

// The repair request's form check, its repair information, the coupon's shape and
// the staging folder's rebuild.
#include "platform/foundation/Resources.h"
#include "platform/movie/Movie.h"
#include "request/CaseFile.h"
#include "request/RepairForm.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace request;

namespace {

TEST(RepairForm, EmailShapes)
{
    struct Case {
        const char* email;
        bool ok;
    } cases[] = {
        {"jo@ab.cd", true},       {"jo@mail.example.org", true}, {"@ab.cd", false},
        {"jo@ab@cd.ef", false},   {"jo@a.b", false},             {"jo@abc", false},
        {"jo@abcd", false},       {"jo@ab.c", false},            {"jo@a.cd", false},
        {"jo@x.ab.c", false},     {"jo@xy.a.cd", false},         {"jo", false},
        {"", false},              {"jo@.abcd", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hasEmailShape(QString::fromUtf8(c.email)), c.ok) << c.email;
}

struct Brands {
    QMap<QString, QVariantMap> records;
    std::optional<QVariantMap> operator()(const QString& name) const
    {
        if (!records.contains(name))
            return std::nullopt;
        return records.value(name);
    }
};

TEST(RepairForm, CheckUploadFormAsTheFormsAnswer)
{
    const Brands brands{{{QStringLiteral("NeedyCam"), QVariantMap{{QStringLiteral("needGoodFile"), 1}}},
                         {QStringLiteral("EasyCam"), QVariantMap{{QStringLiteral("maker"), QStringLiteral("x")}}},
                         {QStringLiteral("H.264"), QVariantMap{{QStringLiteral("needGoodFile"), true}}}}};
    const QString described = QStringLiteral("Good file: clip.mov [H.264, 1920x1080, 25 fps]");
    const QString askPrivate = QStringLiteral("Please choose a good movie recorded with the same settings as the damaged one. This movie will be seen "
        "by the repair technician, and used to develop the repair kit. We prefer short movies (50 to 100MB).\n\nNo data from the damaged file you want to keep private will be sent.");
    const QString askComment = QStringLiteral("Please choose a good movie recorded with the same settings as the damaged "
                                              "one. If you cannot provide such file, explain why with a comment below.");
    const QString twoLines = QStringLiteral("Good file: clip.mov\n[H.264, 1920x1080, 25 fps]");
    struct Case {
        const char* what;
        const char* name;
        SecondForm form;
        bool goodFile;
        std::optional<const char*> brand;
        const char* media;
        const char* comments;
        bool ok;
        std::optional<QString> text;
        std::optional<const char*> image;
    };
    const Case cases[] = {
        {"one-letter name", "J", SecondForm::Automated, false, {}, "NotIdentified", "", false, {}, {}},
        {"two-letter name", "Jo", SecondForm::Automated, false, {}, "NotIdentified", "", true, {}, {}},
        {"extraction form", "Jo", SecondForm::Extract, false, "NeedyCam", "Multiple", "", true, {}, {}},
        {"private, no good file", "Jo", SecondForm::Private, false, {}, "H.264", "", false, askPrivate, {}},
        {"private, good file", "Jo", SecondForm::Private, true, {}, "H.264", "",
         true, QStringLiteral("This movie will be used to develop the Repair Kit.\n") + twoLines, "NewHintFile"},
        {"standard, good file", "Jo", SecondForm::Upload, true, "NeedyCam", "H.264", "", true, twoLines, "NewHintFile"},
        {"standard, needy brand, no comment", "Jo", SecondForm::Upload, false, "NeedyCam", "Multiple", "",
         false, askComment, "MandatoryHintFile"},
        {"standard, needy brand, comment", "Jo", SecondForm::Upload, false, "NeedyCam", "Multiple", "no good file",
         true, askComment, "MandatoryHintFile"},
        {"standard, easy brand", "Jo", SecondForm::Upload, false, "EasyCam", "H.264", "", true, askComment, "NewHintFile"},
        {"standard, brand not in the catalogue", "Jo", SecondForm::Upload, false, "Unknown", "H.264", "",
         true, askComment, "NewHintFile"},
        {"standard, no brand, needy media", "Jo", SecondForm::Upload, false, {}, "H.264", "",
         false, askComment, "MandatoryHintFile"},
        {"standard, no brand, other media", "Jo", SecondForm::Upload, false, {}, "DV", "", true, askComment, "NewHintFile"},
        {"standard, no brand, several media", "Jo", SecondForm::Upload, false, {}, "Multiple", "",
         false, askComment, "MandatoryHintFile"},
        {"standard, no brand, nothing identified", "Jo", SecondForm::Upload, false, {}, "NotIdentified", "x",
         true, askComment, "MandatoryHintFile"},
    };
    for (const Case& c : cases) {
        FormCheckInput in;
        in.name = QString::fromUtf8(c.name);
        in.email = QStringLiteral("jo@example.org");
        in.comments = QString::fromUtf8(c.comments);
        in.form = c.form;
        in.goodFileDescr = c.goodFile ? described : QString();
        if (c.brand)
            in.brand = QString::fromUtf8(*c.brand);
        in.mediaFound = QString::fromUtf8(c.media);
        in.brandWithName = brands;
        const FormCheck check = checkUploadForm(in);
        EXPECT_EQ(check.ok, c.ok) << c.what;
        EXPECT_EQ(check.goodFileText, c.text) << c.what;
        EXPECT_EQ(check.hintImage, c.image ? std::optional<QString>(QString::fromUtf8(*c.image)) : std::nullopt) << c.what;
    }
    // A bad address fails whatever else the form holds.
    FormCheckInput bad;
    bad.name = QStringLiteral("Jo");
    bad.email = QStringLiteral("jo@a.b");
    bad.form = SecondForm::Automated;
    EXPECT_FALSE(checkUploadForm(bad).ok);
}

TEST(RepairForm, CouponShapes)
{
    struct Case {
        const char* coupon;
        bool ok;
    } cases[] = {
        {"S012345678-AB", true},   {"D012345678-12", true},  {"M012345678-AT", true},
        {"SABCDEFGHI-KLMNOPQRST", true},
        {"M012345678-", false},    {"S012345678-A", false},  {"S0123456789AB", false},
        {"A012345678-AB", false},  {"s012345678-AB", false}, {"S012345678-Ab", false},
        {"S012345678-AU", false},  {"S012345678 -AB", false}, {"S012345678-A B", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifyCouponSyntax(QString::fromUtf8(c.coupon)), c.ok) << c.coupon;
}

TEST(RepairForm, UuidShape)
{
    const QRegularExpression shape(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    const QString a = uuid(), b = uuid();
    EXPECT_TRUE(shape.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);
}

TEST(RepairForm, RepairInformationLinesInTagOrder)
{
    MachineFacts facts;
    facts.version = QStringLiteral("0.1");
    facts.model = QStringLiteral("LENOVO 20HR");
    facts.arch = QStringLiteral("Intel");
    facts.osVersion = QStringLiteral("Debian 12, Linux 6.1");
    facts.sectorSift = true;
    facts.priceQuote = 120;
    facts.date = QDateTime(QDate(2026, 12, 19), QTime(10, 5, 7), Qt::OffsetFromUTC, 3600 + 1800);
    // Every tag a form may hold, labelled or not: only the labelled ones give lines.
    QMap<int, QString> values;
    for (int tag = 1; tag <= 22; ++tag)
        values.insert(tag, QStringLiteral("v%1").arg(tag));
    values[11] = QStringLiteral("two\nlines");
    const QString text = repairInformation(values, facts);
    EXPECT_EQ(text, QStringLiteral("Name - v3\nEmail - v4\nAudio - v5\nVideo - v6\nMultiple - v7\nQuality - v8\n"
                                   "Device - v9\nLast - v10\nComments - two\nlines\nUrgent - v17\nPrivacy - v19\n"
                                   "Coupon - v22\nVersion - 0.1\nDate - 2026-12-19 10:05:07 +0130\n"
                                   "Model - LENOVO 20HR Intel\nOS Version - Debian 12, Linux 6.1\nSectorSift - 1\n"
                                   "Quote - 120\n"));
    for (int tag : {1, 2, 12, 13, 14, 15, 16, 18, 20, 21})
        EXPECT_FALSE(text.contains(QStringLiteral("v%1\n").arg(tag))) << tag;

    // Controls the forms lack give no line; a zone west of Greenwich a minus sign.
    facts.sectorSift = false;
    facts.date = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::OffsetFromUTC, -5 * 3600);
    EXPECT_EQ(repairInformation({{4, QStringLiteral("jo@ab.cd")}}, facts),
              QStringLiteral("Email - jo@ab.cd\nVersion - 0.1\nDate - 2026-01-02 03:04:05 -0500\n"
                             "Model - LENOVO 20HR Intel\nOS Version - Debian 12, Linux 6.1\nSectorSift - 0\nQuote - 120\n"));
}

QStringList entries(const QString& folder)
{
    QStringList out;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        out.append(name);
    return out;
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

TEST(CaseFile, RebuiltTheSameTwiceKeepingTheCaseFile)
{
    QTemporaryDir dir;
    const QString kestrova = dir.filePath(QStringLiteral("K"));
    const QString r = kestrova + QStringLiteral("/clip.mov");
    const QString staging = r + QStringLiteral("/upload-tmp");
    ASSERT_TRUE(QDir().mkpath(staging + QStringLiteral("/old-folder")));
    auto write = [](const QString& path, const QByteArray& data) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    };
    write(kestrova + QStringLiteral("/history.plist"), "history");
    write(r + QStringLiteral("/logz.txt"), "zip log");
    write(r + QStringLiteral("/logc.txt"), "container log");
    write(r + QStringLiteral("/Logbook.txt"), "not a log of ours");
    write(r + QStringLiteral("/extract"), "sample");
    write(staging + QStringLiteral("/case.plist"), "findings");
    write(staging + QStringLiteral("/upload.dmg"), "old image");
    write(staging + QStringLiteral("/repairInfo.txt"), "old answers");
    write(staging + QStringLiteral("/old-folder/x"), "x");
    ASSERT_TRUE(QFile::link(r + QStringLiteral("/extract"), r + QStringLiteral("/loglink")));

    ASSERT_TRUE(prepareCaseFile(r, kestrova));
    const QStringList first = entries(staging);
    EXPECT_EQ(first, (QStringList{QStringLiteral("case.plist"), QStringLiteral("history.plist"),
                                  QStringLiteral("logc.txt"), QStringLiteral("logz.txt")}));
    EXPECT_EQ(contents(staging + QStringLiteral("/case.plist")), "findings");
    EXPECT_EQ(contents(staging + QStringLiteral("/logz.txt")), "zip log");
    EXPECT_EQ(contents(staging + QStringLiteral("/history.plist")), "history");

    ASSERT_TRUE(prepareUploadFiles(staging, QStringLiteral("Name - Jö\n")));
    EXPECT_EQ(contents(staging + QStringLiteral("/repairInfo.txt")), QStringLiteral("Name - Jö\n").toUtf8());
    ASSERT_TRUE(prepareCaseFile(r, kestrova));
    EXPECT_EQ(entries(staging), first);
    EXPECT_EQ(contents(staging + QStringLiteral("/case.plist")), "findings");

    // A good file that opens as a movie gives a reference movie of it; one that
    // does not, none.
    const QString good = resources::pathForResource(QStringLiteral("generic"), QStringLiteral("mov"));
    ASSERT_FALSE(good.isEmpty());
    ASSERT_TRUE(prepareCaseFile(r, kestrova, good));
    const QString ref = staging + QStringLiteral("/good.mov");
    ASSERT_TRUE(QFile::exists(ref));
    EXPECT_LT(QFileInfo(ref).size(), QFileInfo(good).size());
    std::unique_ptr<movie::Movie> original = movie::Movie::open(QFile::encodeName(good).toStdString());
    std::unique_ptr<movie::Movie> reference = movie::Movie::open(QFile::encodeName(ref).toStdString());
    ASSERT_TRUE(original && reference);
    ASSERT_EQ(reference->trackCount(), original->trackCount());
    EXPECT_EQ(reference->duration(), original->duration());
    std::vector<std::uint8_t> fromOriginal, fromReference;
    ASSERT_TRUE(original->readSample(original->track(0), 1, fromOriginal));
    ASSERT_TRUE(reference->readSample(reference->track(0), 1, fromReference)) << "read through its data reference";
    EXPECT_EQ(fromReference, fromOriginal);
    ASSERT_TRUE(prepareCaseFile(r, kestrova, r + QStringLiteral("/logz.txt")));
    EXPECT_FALSE(QFile::exists(ref));

    // Without its staging folder there is nothing to prepare.
    EXPECT_FALSE(prepareCaseFile(dir.filePath(QStringLiteral("none")), kestrova));
}

}  // namespace

/*
 * Tests the inspection of the damaged file on its own, without running a diagnostic. Each test
 * first lays out files in the temporary folder, and most then build an analyzer for the item, call
 * performFileInspection or prepareRepairFolder, and look up findings by name or examine the disk.
 * Finder codes and resource forks come from a companion file, made by appleDouble and stored
 * beside the item with the prefix "._".
 */
#include "tests/engine/EngineFixture.h"

#include "platform/foundation/FileSystem.h"

#include <QtEndian>

namespace {

// An AppleDouble companion holding Finder info (type, creator) and a resource fork.
QByteArray appleDouble(const QByteArray& type, const QByteArray& creator, quint32 resourceLength)
{
    // The fixed header: magic and version of 4 bytes each, 16 filler bytes, and the entry count at
    // offset 24.
    QByteArray d(26, '\0');
    qToBigEndian<quint32>(0x00051607, d.data());
    qToBigEndian<quint32>(0x00020000, d.data() + 4);
    qToBigEndian<quint16>(2, d.data() + 24);
    // The quint32 parameters matter: qToBigEndian writes as many bytes as its argument's type has,
    // and an entry is three 4-byte fields.
    auto entry = [&](quint32 id, quint32 offset, quint32 length) {
        QByteArray e(12, '\0');
        qToBigEndian(id, e.data());
        qToBigEndian(offset, e.data() + 4);
        qToBigEndian(length, e.data() + 8);
        d += e;
    };
    // Two entries of 12 bytes follow the 26-byte header, so the Finder info starts at 50 and the
    // fork at 50 + 32 = 82. The fork's bytes are never written; only its length is declared, and
    // that is the size the finding reports.
    entry(9, 50, 32);
    entry(2, 82, resourceLength);
    // Padding and truncation force each code to exactly 4 bytes, so an empty one becomes four
    // NULs.
    QByteArray finder = type.leftJustified(4, '\0', true) + creator.leftJustified(4, '\0', true);
    d += finder.leftJustified(32, '\0');
    return d;
}

}  // namespace

using FileInspection = EngineTest;

TEST_F(FileInspection, SizeClassesAtTheirLimits)
{
    struct Case {
        qint64 size;
        bool small, huge;
    };
    // Both limits belong to the middle class: 1000000 is no longer small and 4000000000 is not yet
    // huge.
    const Case cases[] = {{0, true, false},
                          {999999, true, false},
                          {1000000, false, false},
                          {4000000000LL, false, false},
                          {4000000001LL, false, true}};
    for (const Case& c : cases) {
        Analyzer& a = analyzerFor(makeFile(QStringLiteral("clip.mov"), c.size));
        // True even for an empty file: being small adds a finding but does not end the diagnostic.
        EXPECT_TRUE(a.performFileInspection());
        EXPECT_EQ(a.fileSize(), quint64(c.size));
        EXPECT_EQ(a.smallFile(), c.small) << c.size;
        EXPECT_EQ(a.hugeFile(), c.huge) << c.size;
        EXPECT_EQ(bool(a.findingWithName(QStringLiteral("Small File!"))), c.small);
    }
}

TEST_F(FileInspection, SizeThroughASymbolicLinkIsTheTargetsSize)
{
    const QString target = makeFile(QStringLiteral("real.mov"), 2500000);
    const QString link = path("link.mov");
    ASSERT_TRUE(QFile::link(target, link));
    Analyzer& a = analyzerFor(link);
    EXPECT_TRUE(a.performFileInspection());
    // The link's own size is just the length of a path, which would have made the file small.
    EXPECT_EQ(a.fileSize(), 2500000u);
    EXPECT_FALSE(a.smallFile());
    // A link that leads nowhere is a missing file.
    ASSERT_TRUE(QFile::link(path("gone.mov"), path("dangling.mov")));
    // This replaces the fixture's analyzer and window, so the reference a must not be used from
    // here on.
    Analyzer& b = analyzerFor(path("dangling.mov"));
    EXPECT_FALSE(b.performFileInspection());
    EXPECT_EQ(b.findingWithName(QStringLiteral("Error!")).string(FindingTemplateKey), QStringLiteral("File not found"));
}

TEST_F(FileInspection, AttributesFindingOnlyWhenCodesOrAResourceForkExist)
{
    struct Case {
        const char* name;
        QByteArray companion;  // empty: none
        QStringList rows;      // expected values: creator, type, fork; empty: no finding
    };
    // Four spaces count as no code, while four NULs count as a code and show as ''. The explicit
    // length in "nul ends code" keeps the V behind the NUL, so the reader has to stop there
    // itself. Cutting at 40 splits the second entry, which spans 38 to 50; cutting at 50 keeps
    // both entries but none of the data they point to.
    const Case cases[] = {
        {"plain", {}, {}},
        {"blanks", appleDouble("    ", "    ", 0), {}},
        {"zeros", appleDouble("", "", 0), {QStringLiteral("''"), QStringLiteral("''"), QStringLiteral("-")}},
        {"codes", appleDouble("MooV", "TVOD", 1234),
         {QStringLiteral("'TVOD'"), QStringLiteral("'MooV'"), QStringLiteral("1234 bytes")}},
        {"fork only", appleDouble("    ", "    ", 286),
         {QStringLiteral("'    '"), QStringLiteral("'    '"), QStringLiteral("286 bytes")}},
        {"nul ends code", appleDouble(QByteArray("Mo\0V", 4), "TVOD", 0),
         {QStringLiteral("'TVOD'"), QStringLiteral("'Mo'"), QStringLiteral("-")}},
        // Damaged companions are ignored: no codes, no fork.
        {"truncated", appleDouble("MooV", "TVOD", 1234).left(40), {}},
        {"bad magic", QByteArray(64, 'x'), {}},
        {"entries past the end", appleDouble("MooV", "TVOD", 0).left(50), {}},
    };
    for (const Case& c : cases) {
        const QString item = makeFile(QStringLiteral("clip.mov"), 1000000);
        const QString companion = path("._clip.mov");
        // The cases share one folder, so the previous case's companion would otherwise be read
        // again.
        QFile::remove(companion);
        if (!c.companion.isEmpty())
            writeTestFile(companion, c.companion);
        Analyzer& a = analyzerFor(item);
        EXPECT_TRUE(a.performFileInspection()) << c.name;
        const Record f = a.findingWithName(QStringLiteral("File Attributes"));
        EXPECT_EQ(bool(f), !c.rows.isEmpty()) << c.name;
        // Without expected rows the indexing below would run past the end of an empty list.
        if (!f || c.rows.isEmpty())
            continue;
        EXPECT_FLOAT_EQ(f.value(FindingRelevanceKey).toFloat(), 1.5f);
        const TableRows expected = {{QStringLiteral("Creator code"), c.rows[0]},
                                    {QStringLiteral("Type code"), c.rows[1]},
                                    {QStringLiteral("Resource Fork"), c.rows[2]}};
        EXPECT_EQ(f.string(FindingTemplateKey),
                  corpusPage(a, {QStringLiteral("FileAttributes")},
                             tableMarkup({QStringLiteral("Attribute"), QStringLiteral("Value")}, expected)))
            << c.name;
    }
}

TEST_F(FileInspection, PreparingTheRepairFolderEmptiesTmpAndImagesWithoutFollowingLinks)
{
    Analyzer& a = analyzerFor(makeFile(QStringLiteral("clip.mov"), 10));
    const QString repair = a.repairFolder();
    const QString outside = path("outside");
    QDir().mkpath(outside);
    // Lost if either link below were followed while emptying, so its survival is the proof.
    writeTestFile(fsutil::join(outside, QStringLiteral("keep.txt")), "keep");
    QDir().mkpath(fsutil::join(repair, QStringLiteral("tmp/sub")));
    writeTestFile(fsutil::join(repair, QStringLiteral("tmp/sub/old.txt")), "old");
    QFile::link(outside, fsutil::join(repair, QStringLiteral("tmp/link")));
    QFile::link(outside, fsutil::join(repair, QStringLiteral("images")));  // a link at the top
    a.prepareRepairFolder();
    EXPECT_TRUE(QDir(fsutil::join(repair, QStringLiteral("tmp"))).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(fsutil::join(repair, QStringLiteral("images"))));
    // exists follows links and would also be false for a dangling one; this checks that the link
    // itself is gone.
    EXPECT_FALSE(QFileInfo(fsutil::join(repair, QStringLiteral("images"))).isSymLink());
    EXPECT_TRUE(QFile::exists(fsutil::join(outside, QStringLiteral("keep.txt"))));
}

TEST_F(FileInspection, FolderSizeSumsEveryFileBelow)
{
    QDir().mkpath(path("disk/a/b"));
    writeTestFile(path("disk/one"), QByteArray(100, 'x'));
    writeTestFile(path("disk/a/two"), QByteArray(20, 'x'));
    writeTestFile(path("disk/a/b/.three"), QByteArray(3, 'x'));
    QFile::link(path("disk"), path("disk/a/loop"));  // never followed
    // 100 + 20 + 3: the hidden file counts, and the link back to the top adds nothing. A plain
    // file gives its own size, a missing path 0.
    EXPECT_EQ(Analyzer::folderSize(path("disk")), 123u);
    EXPECT_EQ(Analyzer::folderSize(path("disk/one")), 100u);
    EXPECT_EQ(Analyzer::folderSize(path("nothing")), 0u);
}

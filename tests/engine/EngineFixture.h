#pragma once
// A Kestrova Folder in a temporary place, a damaged file in it, and the headless
// window and application that an analyzer talks to.
#include "app/HeadlessApplication.h"
#include "engine/Analyzer.h"
#include "engine/HeadlessController.h"
#include "tests/common/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

// A finding page as its pieces make it, written out here rather than by the page
// builder: the corpus head, the named pieces in order (each must exist), then
// `table` as literal markup.
inline QString corpusPage(const Analyzer& a, const QStringList& pieces, const QString& table = {})
{
    QString page = a.corpus().value(QStringLiteral("HTMLStyle"));
    for (const QString& piece : pieces) {
        EXPECT_TRUE(a.corpus().contains(piece)) << piece.toStdString();
        page += a.corpus().value(piece);
    }
    return page + table;
}

// The markup of a page's table as a reader's page shows it: headings, then one
// row per entry; the table ends with "</tr></table>".
inline QString tableMarkup(const QStringList& headings, const TableRows& rows)
{
    QString table = QStringLiteral("<table cellpadding=6 border=0 class='types-table'><tr>");
    for (const QString& h : headings)
        table += QStringLiteral("<th>%1</th>").arg(h);
    for (const QStringList& row : rows) {
        table += QStringLiteral("<tr>");
        for (const QString& cell : row)
            table += QStringLiteral("<td>%1</td>").arg(cell);
        table += QStringLiteral("</tr>");
    }
    return table + QStringLiteral("</tr></table>");
}

class EngineTest : public ::testing::Test {
protected:
    QString folder() const { return dir_.path(); }
    QString path(const QString& name) const { return QDir(dir_.path()).filePath(name); }

    // A file of `size` bytes (sparse: big sizes cost nothing).
    QString makeFile(const QString& name, qint64 size)
    {
        const QString p = path(name);
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_TRUE(f.resize(size));
        return p;
    }

    HeadlessController& controllerFor(const QString& brokenFile)
    {
        controller_ = std::make_unique<HeadlessController>(brokenFile, kestrova_.path());
        return *controller_;
    }

    // An analyzer whose window diagnoses `brokenFile` (not run).
    Analyzer& analyzerFor(const QString& brokenFile)
    {
        controllerFor(brokenFile);
        analyzer_ = std::make_unique<Analyzer>(controller_.get());
        return *analyzer_;
    }

    static void processEvents() { QCoreApplication::processEvents(); }

    QTemporaryDir dir_;
    QTemporaryDir kestrova_;
    HeadlessApplication app_;
    std::unique_ptr<HeadlessController> controller_;
    std::unique_ptr<Analyzer> analyzer_;
};

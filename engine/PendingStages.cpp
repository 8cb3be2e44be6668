// Stages whose engines are not built yet. Each answers as a stage that found
// nothing would, so that the driver runs its whole sequence: no movie opens, no
// media is recognised, and no integrity, container or summary finding is made.
#include "Analyzer.h"

bool Analyzer::performExtremitiesInspection()
{
    return true;
}

TableRows Analyzer::analyzeMovieWithPath(const QString&)
{
    return {};
}

void Analyzer::performExtensiveMediaTestFrom(int, int)
{
}

bool Analyzer::performMediaTest(bool)
{
    return false;
}

bool Analyzer::performZipTest()
{
    return true;
}

bool Analyzer::performPlainExtract()
{
    return true;
}

bool Analyzer::performContainerTest()
{
    return true;
}

void Analyzer::addSummary()
{
}

QString Analyzer::mediaFound()
{
    return QStringLiteral("NotIdentified");
}

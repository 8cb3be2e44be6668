// Whether the file opens as a movie, and what its own movie structure declares.
#include "Analyzer.h"

// No movie reader yet: no file opens, and its extremities tell nothing.
bool Analyzer::performExtremitiesInspection()
{
    return true;
}

TableRows Analyzer::analyzeMovieWithPath(const QString&)
{
    return {};
}

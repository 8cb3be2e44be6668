// The container test: movie structures in the file's head and body.
#include "Analyzer.h"

// Not built yet: no container finding.
bool Analyzer::performContainerTest()
{
    return true;
}
